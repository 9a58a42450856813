/*
 * Serves the platform calls from memory that a test fills in, so code built against them runs with
 * no driver or hardware. Handlers set beforehand answer the port, SMI and firmware-table calls,
 * while physical memory is made of read-only-in-effect chunks and of buffers the code under test
 * allocates. A mapping looks through the allocations first, then the chunks. Mappings and
 * allocations are recorded until released, and EndInput traps when more remain than the caller
 * says it keeps. Handlers, the clock and the next physical address carry over from one input to
 * the next.
 */
#include "fuzz/standin/standin.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace fuzz {
namespace {

struct Chunk {
    uintptr_t base;
    std::vector<uint8_t> bytes;
};

struct Allocation {
    uint32_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

// A copy handed out by MapPhysToLin; shared allocations are not copied.
struct Mapping {
    // Null when the mapping points straight into an allocation, so erasing the entry frees nothing
    // there.
    std::unique_ptr<uint8_t[]> copy;
};

std::vector<Chunk> g_chunks;
std::map<uintptr_t, Allocation> g_allocations; // by physical address
// A multimap, because mapping the same allocated address twice gives the same linear address and
// each mapping needs its own release.
std::multimap<void*, Mapping> g_mappings;      // by linear address
uintptr_t g_nextPhysical = 0xA0000000u;
PortReadHandler g_portRead = nullptr;
PortWriteHandler g_portWrite = nullptr;
SmiHandler g_smi = nullptr;
GetSystemFirmwareTableFn g_firmwareTable = nullptr;
char g_kernel32Module;
uint32_t g_ticks = 0;

// Subtracting the base first and adding in 64 bits keeps the sum from wrapping. With base 0x1000
// and size 0x100, a 0x10-byte range at 0x10F0 ends exactly at the limit and passes; 0x11 bytes
// fail.
bool Inside(uintptr_t base, uint64_t size, uintptr_t physical, uint32_t length)
{
    return physical >= base && uint64_t(physical - base) + length <= size;
}

Allocation* AllocationHolding(uintptr_t physical, uint32_t length, uintptr_t* base)
{
    // Finds the first allocation starting above the address; the one before it is the only
    // candidate. With buffers at 0xA0000000 and 0xA0010000, address 0xA0010004 gives the end, and
    // stepping back gives the second.
    auto it = g_allocations.upper_bound(physical);
    if (it == g_allocations.begin())
        return nullptr;
    --it;
    if (!Inside(it->first, it->second.size, physical, length))
        return nullptr;
    *base = it->first;
    return &it->second;
}

} // namespace

void AddChunk(uintptr_t base, std::vector<uint8_t> bytes) { g_chunks.push_back({ base, std::move(bytes) }); }

// The two counts are the baseline of buffers and mappings a caller holds on purpose across inputs;
// chunks are dropped before the check.
void EndInput(size_t keepAllocations, size_t keepMappings)
{
    g_chunks.clear();
    if (g_mappings.size() > keepMappings || g_allocations.size() > keepAllocations)
        __builtin_trap(); // a mapping or buffer outlived the call that took it
}

size_t AllocationCount() { return g_allocations.size(); }

size_t MappingCount() { return g_mappings.size(); }

uint8_t* AllocatedBytes(uintptr_t physical, uint32_t length)
{
    uintptr_t base = 0;
    Allocation* a = AllocationHolding(physical, length, &base);
    return a ? a->bytes.get() + (physical - base) : nullptr;
}

void SetPortHandlers(PortReadHandler read, PortWriteHandler write)
{
    g_portRead = read;
    g_portWrite = write;
}

void SetSmiHandler(SmiHandler handler) { g_smi = handler; }

void SetFirmwareTable(GetSystemFirmwareTableFn function) { g_firmwareTable = function; }

} // namespace fuzz

using namespace fuzz;

extern "C" {

PLATFORM_IMPORT int PLATFORM_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size)
{
    *value = g_portRead ? g_portRead(port, size) : 0;
    return 1;
}

PLATFORM_IMPORT int PLATFORM_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    if (g_portWrite)
        g_portWrite(port, value, size);
    return 1;
}

PLATFORM_IMPORT int PLATFORM_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7])
{
    // Only a one-byte write to port 0xB2 raises an SMI; without an SMI handler it falls through to
    // the port writer.
    if (port == 0xB2 && size == 1 && g_smi)
        g_smi(static_cast<uint8_t>(value), regs);
    else if (g_portWrite)
        g_portWrite(port, value, size);
    return 1;
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_ReadMSR(uint32_t, uint32_t value[2])
{
    value[0] = value[1] = 0;
    return 1;
}

PLATFORM_IMPORT int PLATFORM_CALL NEXD_WriteMSR(uint32_t, uint32_t*) { return 1; }

PLATFORM_IMPORT void* PLATFORM_CALL MapPhysToLin(uintptr_t physical, uint32_t length, void** handle)
{
    *handle = nullptr;
    uintptr_t base = 0;
    if (Allocation* a = AllocationHolding(physical, length, &base)) {
        uint8_t* linear = a->bytes.get() + (physical - base);
        g_mappings.emplace(linear, Mapping {});
        *handle = linear;
        return linear;
    }
    // Newest first, so where chunks overlap, the one added last answers. A range must fit in a
    // single chunk; adjoining chunks are not joined.
    for (auto it = g_chunks.rbegin(); it != g_chunks.rend(); ++it) {
        if (!Inside(it->base, it->bytes.size(), physical, length))
            continue;
        // Exactly the requested length, so an access past it leaves the heap block. Writes change
        // this copy, not the chunk.
        Mapping m { std::unique_ptr<uint8_t[]>(new uint8_t[length]) };
        if (length)
            std::memcpy(m.copy.get(), it->bytes.data() + (physical - it->base), length);
        // Moving the unique_ptr into the map keeps this address valid.
        void* linear = m.copy.get();
        g_mappings.emplace(linear, std::move(m));
        *handle = linear;
        return linear;
    }
    return nullptr;
}

PLATFORM_IMPORT int PLATFORM_CALL UnmapPhysicalMemory(void* handle, void* linear)
{
    auto it = g_mappings.find(linear);
    if (it == g_mappings.end() || handle != linear)
        __builtin_trap(); // unmapping what was not mapped
    g_mappings.erase(it);
    return 1;
}

PLATFORM_IMPORT uintptr_t PLATFORM_CALL AllocatePhysMemory(uint32_t size, void** handle)
{
    *handle = nullptr;
    if (size == 0 || size > 0x02000000u)
        return 0;
    uintptr_t const physical = g_nextPhysical;
    // Rounds up to 64 KiB steps: 0x1100 bytes advance by 0x10000, and 0x10001 bytes by 0x20000.
    // Addresses are not reused after a free.
    g_nextPhysical += (uintptr_t(size) + 0xFFFFu) & ~uintptr_t(0xFFFFu);
    Allocation a { size, std::unique_ptr<uint8_t[]>(new uint8_t[size]) };
    // A non-zero fill, so code that relies on fresh memory being zero shows up.
    std::memset(a.bytes.get(), 0xA5, size);
    g_allocations[physical] = std::move(a);
    *handle = reinterpret_cast<void*>(physical);
    return physical;
}

PLATFORM_IMPORT int PLATFORM_CALL FreePhysMemory(void* handle)
{
    if (g_allocations.erase(reinterpret_cast<uintptr_t>(handle)) != 1)
        __builtin_trap(); // freeing what was not allocated
    return 1;
}

PLATFORM_IMPORT void PLATFORM_CALL SEG32_CALLBACK(uint64_t, void*) { }

PLATFORM_IMPORT void PLATFORM_CALL NEXD_Cpuid(uint32_t, uint32_t, uint32_t regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

PLATFORM_KERNEL32_IMPORT void PLATFORM_KERNEL32_CALL OutputDebugStringA(const char* text)
{
    // The text must be terminated: its length is taken as a host would.
    (void)std::strlen(text);
}

// Moves the clock on without waiting.
PLATFORM_KERNEL32_IMPORT void PLATFORM_KERNEL32_CALL Sleep(uint32_t milliseconds) { g_ticks += milliseconds; }

// Time passes one millisecond per look at the clock, so busy waits end.
PLATFORM_KERNEL32_IMPORT uint32_t PLATFORM_KERNEL32_CALL GetTickCount(void) { return ++g_ticks; }

PLATFORM_KERNEL32_IMPORT void* PLATFORM_KERNEL32_CALL LoadLibraryA(const char* name)
{
    return name && strcasecmp(name, "kernel32.dll") == 0 ? &g_kernel32Module : nullptr;
}

PLATFORM_KERNEL32_IMPORT void* PLATFORM_KERNEL32_CALL GetProcAddress(void* module, const char* name)
{
    if (module != &g_kernel32Module || !name || std::strcmp(name, "GetSystemFirmwareTable") != 0)
        return nullptr;
    // Null when no function is set, which the caller sees as a missing export.
    return reinterpret_cast<void*>(g_firmwareTable);
}

} // extern "C"
