// The board's physical address space: RAM ranges and memory-mapped device
// windows, the mappings handed out by MapPhysToLin, and the physical buffers
// handed out by AllocatePhysMemory.
//
// Every range is backed by host memory, so a mapping is a real pointer into
// the board. A device window is memory owned by its device: the device keeps
// its registers there, is told before a mapping of it is handed out (to bring
// the bytes up to date, e.g. a sensor reading) and after the mapping is
// released (to act on what the caller wrote). NOTE: a device therefore sees a
// store through a mapping at unmap time, not at the store itself.
//
// Board RAM belongs to the process: every process that opens the board starts
// from the power-on content (the firmware's tables). What must outlive the
// process lives in device registers and persistent stores.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform.h"

namespace vboard {

class Faults;

// Hooks of a memory-mapped device window; offsets are relative to the window.
struct MemoryOps {
    std::function<void(uint64_t offset, uint64_t length)> beforeMap;
    std::function<void(uint64_t offset, uint64_t length)> afterUnmap;
};

struct MemoryRange {
    std::string name;
    uint64_t base = 0;
    uint64_t size = 0;
    uint8_t* host = nullptr;
    bool ram = true;
    MemoryOps ops;

    [[nodiscard]] uint64_t End() const { return base + size; }
};

struct MappingRecord {
    uint64_t physical;
    uint64_t length;
    uint8_t* linear;
    const MemoryRange* range;
};

struct AllocationRecord {
    uint64_t physical;
    uint64_t size;
};

class PLATFORM_IMPORT AddressSpace {
public:
    explicit AddressSpace(Faults& faults);
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Adds a zero-filled RAM range; throws on overlap.
    void AddRam(const std::string& name, uint64_t base, uint64_t size);
    // Adds a device window and returns its backing memory (zero-filled).
    uint8_t* AddDevice(const std::string& name, uint64_t base, uint64_t size, MemoryOps ops);
    // Names the RAM range that AllocatePhysMemory carves from and the byte
    // fresh buffers are filled with (no zeroing, as with a real driver).
    void SetAllocationPool(const std::string& ramName, uint8_t fill);

    [[nodiscard]] const std::vector<std::unique_ptr<MemoryRange>>& Ranges() const { return ranges_; }
    // The range that wholly contains [physical, physical + length), or null.
    [[nodiscard]] const MemoryRange* Find(uint64_t physical, uint64_t length) const;

    // Board-side access (firmware handlers, devices, tests): no mapping, no
    // faults, no device hooks.
    [[nodiscard]] uint8_t* Host(uint64_t physical, uint64_t length) const;
    bool Read(uint64_t physical, void* out, uint64_t length) const;
    bool Write(uint64_t physical, const void* in, uint64_t length);
    template <typename T>
    [[nodiscard]] T Load(uint64_t physical) const
    {
        T value {};
        Read(physical, &value, sizeof value);
        return value;
    }
    template <typename T>
    bool Store(uint64_t physical, T value) { return Write(physical, &value, sizeof value); }

    // MapPhysToLin / UnmapPhysicalMemory.
    void* Map(uint64_t physical, uint64_t length, void** handle);
    bool Unmap(void* handle, void* linear);
    [[nodiscard]] size_t OpenMappings() const { return mappings_.size(); }
    [[nodiscard]] uint64_t MappingsMade() const { return mappingsMade_; }
    [[nodiscard]] uint64_t BadUnmaps() const { return badUnmaps_; }
    [[nodiscard]] std::vector<MappingRecord> Mappings() const;

    // AllocatePhysMemory / FreePhysMemory.
    uint64_t Allocate(uint64_t size, void** handle);
    bool Free(void* handle);
    [[nodiscard]] size_t OpenAllocations() const { return allocations_.size(); }
    [[nodiscard]] uint64_t AllocationsMade() const { return allocationsMade_; }
    [[nodiscard]] std::vector<AllocationRecord> Allocations() const;

    // Power cycle: RAM back to zero (mappings stay valid pointers).
    void ClearRam();

private:
    MemoryRange& AddRange(const std::string& name, uint64_t base, uint64_t size, bool ram, MemoryOps ops);

    Faults& faults_;
    std::vector<std::unique_ptr<MemoryRange>> ranges_;
    std::unordered_map<void*, std::unique_ptr<MappingRecord>> mappings_;
    std::unordered_map<void*, std::unique_ptr<AllocationRecord>> allocations_;
    std::map<uint64_t, uint64_t> used_; // pool offset -> size
    const MemoryRange* pool_ = nullptr;
    uint8_t poolFill_ = 0;
    uint64_t mappingsMade_ = 0;
    uint64_t allocationsMade_ = 0;
    uint64_t badUnmaps_ = 0;
};

} // namespace vboard
