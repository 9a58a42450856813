// A physical buffer as the library holds it: the physical address handed to
// the firmware and the mapping through which the library fills and reads it.
#pragma once

#include <stdint.h>

namespace fwupdate {

struct TableBuffer; // fwupdate/smi_records.h

struct PhysBuffer {
    uintptr_t physical;
    uint8_t* linear;
    void* mapHandle;
    void* allocHandle;
    bool allocated; // the library allocated it and frees it on release
};

// Allocates size bytes of physical memory below 4 GiB and maps them.
// On failure nothing stays allocated or mapped.
[[nodiscard]] bool AllocateAndMap(PhysBuffer& buffer, uint32_t size);
// Maps size bytes at a physical address the firmware named; 0 fails.
[[nodiscard]] bool MapExisting(PhysBuffer& buffer, uintptr_t physical, uint32_t size);
// Either of the above, as the buffer's source says: a non-zero table address
// is mapped, otherwise the buffer is allocated. fromTable with address 0 fails.
[[nodiscard]] bool AcquireBuffer(PhysBuffer& buffer, bool fromTable, uintptr_t tableAddress, uint32_t size);
// AcquireBuffer for one buffer of a firmware buffer table read whole (table:
// its bytes, null when the firmware publishes none).
[[nodiscard]] bool AcquireTableBuffer(PhysBuffer& buffer, const uint8_t* table, const TableBuffer& entry);
// Unmaps, and frees what the library allocated; the buffer reads empty after.
void Release(PhysBuffer& buffer);

} // namespace fwupdate
