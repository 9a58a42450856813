/*
 * Models a board's physical memory as non-overlapping ranges below 4 GiB, each backed by anonymous
 * host pages, so a physical address becomes a host pointer by adding its offset in the range.
 * Lookups for reads, writes and mappings go through Find. Mappings and pool buffers are tracked by
 * handles that are the addresses of their own records. Ranges have to be added first, then a RAM
 * range chosen as the pool, before Allocate can succeed.
 */
#include "platform/nexd/address_space.h"

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

#include "platform/nexd/faults.h"

namespace vboard {
namespace {

constexpr uint64_t kPage = 4096;

uint8_t* MapZeroPages(uint8_t* at, uint64_t size)
{
    // With an address given, MAP_FIXED replaces the pages there by fresh zero ones, so pointers
    // into the range stay valid. MAP_NORESERVE lets large ranges be set up without committing swap
    // for them.
    const int fixed = at ? MAP_FIXED : 0;
    void* p = ::mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | fixed, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("cannot reserve " + std::to_string(size) + " bytes of board memory");
    return static_cast<uint8_t*>(p);
}

} // namespace

AddressSpace::AddressSpace(Faults& faults)
    : faults_(faults)
{
}

AddressSpace::~AddressSpace()
{
    for (auto& range : ranges_)
        ::munmap(range->host, (range->size + kPage - 1) & ~(kPage - 1));
}

MemoryRange& AddressSpace::AddRange(const std::string& name, uint64_t base, uint64_t size, bool ram, MemoryOps ops)
{
    // A range may end exactly at 4 GiB: base 0xFFFF0000 with size 0x10000 passes. The last test
    // catches a sum that wraps past 64 bits.
    if (size == 0 || base + size > (uint64_t(1) << 32) + 0 || base + size < base)
        throw std::runtime_error("memory range " + name + " must be non-empty and below 4 GiB");
    for (auto& other : ranges_) {
        if (base < other->End() && other->base < base + size)
            throw std::runtime_error("memory range " + name + " overlaps " + other->name);
    }
    auto range = std::make_unique<MemoryRange>();
    range->name = name;
    range->base = base;
    range->size = size;
    range->ram = ram;
    range->ops = std::move(ops);
    // The backing is rounded up to whole pages while size stays exact, so bounds checks still stop
    // at the requested end. The destructor has to round the same way.
    range->host = MapZeroPages(nullptr, (size + kPage - 1) & ~(kPage - 1));
    ranges_.push_back(std::move(range));
    return *ranges_.back();
}

void AddressSpace::AddRam(const std::string& name, uint64_t base, uint64_t size)
{
    AddRange(name, base, size, true, {});
}

uint8_t* AddressSpace::AddDevice(const std::string& name, uint64_t base, uint64_t size, MemoryOps ops)
{
    return AddRange(name, base, size, false, std::move(ops)).host;
}

void AddressSpace::SetAllocationPool(const std::string& ramName, uint8_t fill)
{
    for (auto& range : ranges_) {
        if (range->ram && range->name == ramName) {
            pool_ = range.get();
            poolFill_ = fill;
            return;
        }
    }
    throw std::runtime_error("allocation pool " + ramName + " is not a RAM range");
}

const MemoryRange* AddressSpace::Find(uint64_t physical, uint64_t length) const
{
    for (auto& range : ranges_) {
        // Comparing against the space left avoids overflow in physical + length. With base 0x1000
        // and size 0x1000, address 0x1FFC leaves 4 bytes: length 4 fits, length 8 does not. An
        // access that spans two adjacent ranges fails.
        if (physical >= range->base && physical - range->base <= range->size && length <= range->size - (physical - range->base))
            return range.get();
    }
    return nullptr;
}

uint8_t* AddressSpace::Host(uint64_t physical, uint64_t length) const
{
    const MemoryRange* range = Find(physical, length);
    return range ? range->host + (physical - range->base) : nullptr;
}

// Copies straight from the backing without running the range's hooks; on failure out is left
// untouched.
bool AddressSpace::Read(uint64_t physical, void* out, uint64_t length) const
{
    const uint8_t* host = Host(physical, length);
    if (!host)
        return false;
    std::memcpy(out, host, length);
    return true;
}

bool AddressSpace::Write(uint64_t physical, const void* in, uint64_t length)
{
    uint8_t* host = Host(physical, length);
    if (!host)
        return false;
    std::memcpy(host, in, length);
    return true;
}

void* AddressSpace::Map(uint64_t physical, uint64_t length, void** handle)
{
    if (!handle || length == 0 || faults_.MapFails(physical, length))
        return nullptr;
    const MemoryRange* range = Find(physical, length);
    if (!range)
        return nullptr;
    const uint64_t offset = physical - range->base;
    // The hook runs before the caller gets the pointer, so a device can bring its bytes up to date
    // first.
    if (range->ops.beforeMap)
        range->ops.beforeMap(offset, length);
    auto record = std::make_unique<MappingRecord>(MappingRecord { physical, length, range->host + offset, range });
    void* key = record.get();
    uint8_t* linear = record->linear;
    mappings_.emplace(key, std::move(record));
    ++mappingsMade_;
    *handle = key;
    return linear;
}

bool AddressSpace::Unmap(void* handle, void* linear)
{
    auto it = mappings_.find(handle);
    // Handle and pointer must both match; otherwise the attempt is counted and the mapping stays
    // open.
    if (it == mappings_.end() || it->second->linear != linear) {
        ++badUnmaps_;
        return false;
    }
    // Copied because the erase destroys the record, which afterUnmap still needs.
    const MappingRecord record = *it->second;
    mappings_.erase(it);
    if (record.range->ops.afterUnmap)
        record.range->ops.afterUnmap(record.physical - record.range->base, record.length);
    return true;
}

std::vector<MappingRecord> AddressSpace::Mappings() const
{
    std::vector<MappingRecord> out;
    for (auto& [key, record] : mappings_)
        out.push_back(*record);
    return out;
}

uint64_t AddressSpace::Allocate(uint64_t size, void** handle)
{
    if (!handle || size == 0 || !pool_)
        return 0;
    // A limit of 2 lets two allocations succeed and fails the third, counting from zero; failed
    // attempts do not advance the counter.
    if (faults_.allocFailAfter && faults_.allocationsSinceSet >= *faults_.allocFailAfter)
        return 0;
    const uint64_t rounded = (size + kPage - 1) & ~(kPage - 1);
    // First fit over the gaps between the buffers in use.
    uint64_t offset = 0;
    // Needs used_ in ascending offset order. With pages at 0 and 8192 taken, a 100-byte request
    // rounds to 4096 and lands at 4096, while a 5000-byte one needs 8192 and goes to 12288.
    for (auto& [start, length] : used_) {
        if (start - offset >= rounded)
            break;
        offset = start + length;
    }
    if (offset + rounded > pool_->size)
        return 0;
    used_.emplace(offset, rounded);
    std::memset(pool_->host + offset, poolFill_, rounded);
    auto record = std::make_unique<AllocationRecord>(AllocationRecord { pool_->base + offset, size });
    void* key = record.get();
    allocations_.emplace(key, std::move(record));
    ++allocationsMade_;
    faults_.allocationsSinceSet++;
    *handle = key;
    return pool_->base + offset;
}

bool AddressSpace::Free(void* handle)
{
    auto it = allocations_.find(handle);
    if (it == allocations_.end())
        return false;
    // used_ is keyed by offset in the pool, so the pool must not change while buffers are out.
    // This comes before the record holding the address is erased.
    used_.erase(it->second->physical - pool_->base);
    allocations_.erase(it);
    return true;
}

std::vector<AllocationRecord> AddressSpace::Allocations() const
{
    std::vector<AllocationRecord> out;
    for (auto& [key, record] : allocations_)
        out.push_back(*record);
    return out;
}

void AddressSpace::ClearRam()
{
    // Device ranges keep their contents, and open mappings and allocations stay registered; pool
    // buffers then read as zero, not as the fill byte.
    for (auto& range : ranges_) {
        if (range->ram)
            MapZeroPages(range->host, (range->size + kPage - 1) & ~(kPage - 1));
    }
}

} // namespace vboard
