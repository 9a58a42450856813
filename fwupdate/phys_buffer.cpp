#include "fwupdate/phys_buffer.h"

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/smi_records.h"

namespace fwupdate {

bool AllocateAndMap(PhysBuffer& buffer, uint32_t size)
{
    // Old handles are overwritten, not released, so the caller must pass a buffer that is empty or
    // already released.
    buffer = {};
    void* allocHandle = nullptr;
    uintptr_t physical = AllocatePhysMemory(size, &allocHandle);
    if (physical == 0)
        return false;
    void* mapHandle = nullptr;
    void* linear = MapPhysToLin(physical, size, &mapHandle);
    if (!linear) {
        FreePhysMemory(allocHandle);
        return false;
    }
    buffer = {physical, static_cast<uint8_t*>(linear), mapHandle, allocHandle, true};
    return true;
}

bool MapExisting(PhysBuffer& buffer, uintptr_t physical, uint32_t size)
{
    buffer = {};
    if (physical == 0)
        return false;
    void* mapHandle = nullptr;
    void* linear = MapPhysToLin(physical, size, &mapHandle);
    if (!linear)
        return false;
    buffer = {physical, static_cast<uint8_t*>(linear), mapHandle, nullptr, false};
    return true;
}

bool AcquireBuffer(PhysBuffer& buffer, bool fromTable, uintptr_t tableAddress, uint32_t size)
{
    return fromTable ? MapExisting(buffer, tableAddress, size) : AllocateAndMap(buffer, size);
}

bool AcquireTableBuffer(PhysBuffer& buffer, const uint8_t* table, const TableBuffer& entry)
{
    return AcquireBuffer(buffer, table != nullptr, table ? LoadLe32(table + entry.tableOffset) : 0, entry.size);
}

void Release(PhysBuffer& buffer)
{
    // Unmapping comes first, while the memory behind the mapping is still allocated.
    if (buffer.linear)
        UnmapPhysicalMemory(buffer.mapHandle, buffer.linear);
    if (buffer.allocated)
        FreePhysMemory(buffer.allocHandle);
    // Emptying the handles makes a second Release do nothing.
    buffer = {};
}

} // namespace fwupdate
