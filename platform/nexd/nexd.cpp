// The driver library's entry points, on the virtual board, and the board
// services the kernel32 stand-in offers (board time, firmware tables).
#include <atomic>
#include <optional>

#include "common/platform.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/services.h"
#include "platform/nexd/session.h"

namespace vboard::services {

uint32_t GetTickCount()
{
    // Without a board, a clock of the process keeps busy waits finite.
    static std::atomic<uint32_t> fallback { 0 };
    // The optional tells a missing board from a board whose clock reads 0. Without a board each
    // call returns one more than the last, starting at 1, so a loop waiting for a later tick still
    // ends.
    const auto now = WithBoard(std::optional<uint32_t>(), [](Board& b) { return std::optional<uint32_t>(b.Clock().Tick()); });
    return now ? *now : (fallback += 1);
}

void Sleep(uint32_t milliseconds)
{
    // The wait is passed to the board's clock, the same one GetTickCount reads, so a caller that
    // sleeps and then compares ticks sees the time pass. The comma expression only gives WithBoard
    // a value to return.
    WithBoard(0, [=](Board& b) { return (b.Clock().Advance(milliseconds), 0); });
}

bool HasSystemFirmwareTable()
{
    // Only Absent hides the function. In any mode other than Absent and Present it is reported as
    // there, yet the call below returns 0.
    return WithBoard(false, [](Board& b) { return b.Faults().firmwareTable != FirmwareTableMode::Absent; });
}

uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return WithBoard(uint32_t(0), [&](Board& b) -> uint32_t {
        if (b.Faults().firmwareTable != FirmwareTableMode::Present)
            return 0;
        auto* acpi = b.Find<AcpiTables>();
        return acpi ? acpi->FirmwareTable(provider, tableId, buffer, size) : 0;
    });
}

} // namespace vboard::services

namespace {

bool ValidSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }

// Finds the hold through the owner of the access's first port. Null means that nobody claims the
// port or that its window has no hold.
vboard::Hold* PortHold(vboard::Board& b, uint16_t port)
{
    const vboard::PortWindow* w = b.Ports().Owner(port);
    return w ? w->hold : nullptr;
}

} // namespace

using vboard::Board;
using vboard::WithBoard;

#if defined(_WIN32)
namespace {

// Board time in the system's own convention, for the imports of the DLLs
// that call the board (BindCallerClock).
uint32_t __stdcall BoardTickCount() { return vboard::services::GetTickCount(); }
void __stdcall BoardSleep(uint32_t milliseconds) { vboard::services::Sleep(milliseconds); }

} // namespace
#    define BIND_CALLER_CLOCK()                                                                                        \
        BindCallerClock(__builtin_return_address(0), reinterpret_cast<void*>(&BoardTickCount),                         \
            reinterpret_cast<void*>(&BoardSleep))
#else
// The deliverables on Linux take board time from the board's own kernel32.
#    define BIND_CALLER_CLOCK()
#endif

extern "C" {

PLATFORM_IMPORT int PLATFORM_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size)
{
    BIND_CALLER_CLOCK();
    if (!value || !ValidSize(size))
        return 0;
    *value = vboard::SizeMask(size);
    return WithBoard(0, [&](Board& b) {
        *value = b.Exclusive(PortHold(b, port), [&] { return b.Ports().Read(port, size); });
        return 1;
    });
}

PLATFORM_IMPORT int PLATFORM_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    BIND_CALLER_CLOCK();
    if (!ValidSize(size))
        return 0;
    return WithBoard(0, [&](Board& b) {
        b.Exclusive(PortHold(b, port), [&] { b.Ports().Write(port, value, size); });
        return 1;
    });
}

// regs: EAX, EBX, ECX, EDX, ESI, EDI, EBP, loaded before the port write (see
// CpuRegisters). The registers are not copied back: SMI services answer in
// memory.
PLATFORM_IMPORT int PLATFORM_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7])
{
    BIND_CALLER_CLOCK();
    if (!ValidSize(size))
        return 0;
    return WithBoard(0, [&](Board& b) {
        b.Exclusive(PortHold(b, port), [&] {
            if (regs) {
                auto& cpu = b.Registers();
                cpu = vboard::CpuRegisters { regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6] };
            }
            b.Ports().Write(port, value, size);
        });
        return 1;
    });
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_ReadMSR(uint32_t index, uint32_t value[2])
{
    BIND_CALLER_CLOCK();
    if (!value)
        return 0;
    value[0] = value[1] = 0;
    return WithBoard(0, [&](Board& b) {
        uint64_t v = 0;
        const bool ok = b.Exclusive(b.Msrs().HoldOf(index), [&] { return b.Msrs().Read(index, &v); });
        value[0] = static_cast<uint32_t>(v);
        value[1] = static_cast<uint32_t>(v >> 32);
        return ok ? 1 : 0;
    });
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_WriteMSR(uint32_t index, uint32_t value[2])
{
    BIND_CALLER_CLOCK();
    if (!value)
        return 0;
    return WithBoard(0, [&](Board& b) {
        return b.Exclusive(b.Msrs().HoldOf(index), [&] { return b.Msrs().Write(index, value[0] | (uint64_t(value[1]) << 32)); }) ? 1 : 0;
    });
}

PLATFORM_IMPORT void* PLATFORM_CALL MapPhysToLin(uintptr_t physical, uint32_t length, void** handle)
{
    BIND_CALLER_CLOCK();
    return WithBoard(static_cast<void*>(nullptr), [&](Board& b) { return b.Exclusive(nullptr, [&] { return b.Memory().Map(physical, length, handle); }); });
}

PLATFORM_IMPORT int PLATFORM_CALL UnmapPhysicalMemory(void* handle, void* linear)
{
    BIND_CALLER_CLOCK();
    return WithBoard(0, [&](Board& b) { return b.Exclusive(nullptr, [&] { return b.Memory().Unmap(handle, linear); }) ? 1 : 0; });
}

PLATFORM_IMPORT uintptr_t PLATFORM_CALL AllocatePhysMemory(uint32_t size, void** handle)
{
    BIND_CALLER_CLOCK();
    return WithBoard(uintptr_t(0), [&](Board& b) { return static_cast<uintptr_t>(b.Memory().Allocate(size, handle)); });
}

PLATFORM_IMPORT int PLATFORM_CALL FreePhysMemory(void* handle)
{
    BIND_CALLER_CLOCK();
    return WithBoard(0, [&](Board& b) { return b.Memory().Free(handle) ? 1 : 0; });
}

// callback: the host's progress callback, a function pointer void(*)(void* record)
// carried in 64 bits; 0 means none. Called on the caller's thread, outside the
// board lock, with the caller's record.
PLATFORM_IMPORT void PLATFORM_CALL SEG32_CALLBACK(uint64_t callback, void* record)
{
    if (!callback)
        return;
    using Progress = void (*)(void*);
    // Going through uintptr_t narrows the 64-bit value to the pointer width of this process before
    // it becomes a function pointer.
    reinterpret_cast<Progress>(static_cast<uintptr_t>(callback))(record);
}

PLATFORM_IMPORT void PLATFORM_CALL NEXD_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    if (!regs)
        return;
    // Cleared first, so that without a board every leaf reads as an unknown one does.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    WithBoard(0, [&](Board& b) { return (b.Cpuid().Query(leaf, subleaf, regs), 0); });
}

} // extern "C"
