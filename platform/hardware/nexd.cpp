// libNEXD.so for real machines: the contract's calls on the running machine,
// the hardware library's own status calls, and the few board-control calls
// the tools link against, answered as a machine without a virtual board.
#include <cstdlib>
#include <memory>
#include <string>

#include "common/platform.h"
#include "platform/hardware/exports.h"
#include "platform/hardware/machine.h"
#include "platform/nexd/flash_writer_lock.h"

namespace hardware {

// The machine of this process, made on the first call.
Machine& TheMachine()
{
    static Machine machine(Kernel::Real(), OptionsFromEnvironment());
    return machine;
}

} // namespace hardware

namespace vboard {

// The tools name a board directory in their help and select one unless they
// run on the hardware library; here there is none to select.
PLATFORM_IMPORT std::string DefaultBoardDir() { return "(none: the hardware library is loaded)"; }

PLATFORM_IMPORT bool UseBoard(const std::string& /*dir*/, std::string* error)
{
    if (error)
        *error = "the hardware library is loaded: there is no virtual board in this process";
    return false;
}

PLATFORM_IMPORT bool UseExistingBoard(const std::string& dir, std::string* error) { return UseBoard(dir, error); }

PLATFORM_IMPORT std::string ToolBoardDir(const std::string& dir) { return dir; }

PLATFORM_IMPORT std::string CurrentBoardDir() { return {}; }

PLATFORM_IMPORT void CloseBoard() { }

// No board directory holds a flash-writer lock here; the tools on hardware
// do not take one.
FlashWriterLock::Outcome FlashWriterLock::Take(const std::string& /*dir*/, const std::string& /*command*/,
    std::unique_ptr<FlashWriterLock>* /*lock*/, FlashWriter* /*holder*/, std::string* error)
{
    if (error)
        *error = "the hardware library is loaded: there is no virtual board's flash to lock";
    return Outcome::Failed;
}

std::optional<FlashWriter> FlashWriterLock::Holder(const std::string& /*dir*/) { return std::nullopt; }

FlashWriterLock::~FlashWriterLock() = default;

PLATFORM_IMPORT std::string DescribeFlashWriter(const FlashWriter& writer)
{
    return writer.pid ? "pid " + std::to_string(writer.pid) + " (" + writer.command + ")" : "another process";
}

PLATFORM_IMPORT uint64_t BoardTimeMs() { return hardware::TheMachine().MonotonicMs(); }

// Real time moves by itself.
PLATFORM_IMPORT void AdvanceBoardTime(uint64_t /*ms*/) { }

} // namespace vboard

using hardware::TheMachine;

extern "C" {

PLATFORM_IMPORT int PLATFORM_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size)
{
    return TheMachine().GetPortVal(port, value, size);
}

PLATFORM_IMPORT int PLATFORM_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    return TheMachine().SetPortVal(port, value, size);
}

PLATFORM_IMPORT int PLATFORM_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7])
{
    return TheMachine().SetPortValReg(port, value, size, regs);
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_ReadMSR(uint32_t index, uint32_t value[2])
{
    return TheMachine().ReadMsr(index, value);
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_WriteMSR(uint32_t index, uint32_t value[2])
{
    return TheMachine().WriteMsr(index, value);
}

PLATFORM_IMPORT void* PLATFORM_CALL MapPhysToLin(uintptr_t physical, uint32_t length, void** handle)
{
    return TheMachine().MapPhysToLin(physical, length, handle);
}

PLATFORM_IMPORT int PLATFORM_CALL UnmapPhysicalMemory(void* handle, void* linear)
{
    return TheMachine().UnmapPhysicalMemory(handle, linear);
}

PLATFORM_IMPORT uintptr_t PLATFORM_CALL AllocatePhysMemory(uint32_t size, void** handle)
{
    uint64_t const physical = TheMachine().AllocatePhysMemory(size, handle);
    return static_cast<uintptr_t>(physical);
}

PLATFORM_IMPORT int PLATFORM_CALL FreePhysMemory(void* handle) { return TheMachine().FreePhysMemory(handle); }

// The progress record goes to the host's callback, a function of the host's
// process: the value is its address.
PLATFORM_IMPORT void PLATFORM_CALL SEG32_CALLBACK(uint64_t callback, void* record)
{
    if (callback == 0)
        return;
    using Progress = void(PLATFORM_CALL*)(void*);
    reinterpret_cast<Progress>(static_cast<uintptr_t>(callback))(record);
}

PLATFORM_IMPORT void PLATFORM_CALL NEXD_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    TheMachine().Cpuid(leaf, subleaf, regs);
}

// ---- status of the hardware library ----

PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMachine(void)
{
    static const std::string text = TheMachine().Identity().Describe();
    return text.c_str();
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_HardwareSupportedBoard(void) { return TheMachine().IsSupportedBoard() ? 1 : 0; }

PLATFORM_IMPORT int PLATFORM_CALL NEXD_HardwareWritesEnabled(void) { return TheMachine().WritesEnabled() ? 1 : 0; }

PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareWriteLog(void) { return TheMachine().WriteLogPath().c_str(); }

PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMissingRights(void)
{
    static const std::string text = TheMachine().MissingRights();
    return text.c_str();
}

PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMsrProblem(void)
{
    static const std::string text = TheMachine().MsrProblem();
    return text.c_str();
}

PLATFORM_IMPORT uint64_t PLATFORM_CALL NEXD_HardwareRefusedWrites(void) { return TheMachine().RefusedWrites(); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL NEXD_HardwareFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer,
    uint32_t size)
{
    return TheMachine().FirmwareTable(provider, tableId, buffer, size);
}

PLATFORM_IMPORT uint64_t PLATFORM_CALL NEXD_HardwareMonotonicMs(void) { return TheMachine().MonotonicMs(); }

PLATFORM_IMPORT void PLATFORM_CALL NEXD_HardwareSleep(uint32_t milliseconds) { TheMachine().SleepMs(milliseconds); }

} // extern "C"
