/*
 * Copies a small firmware table into the caller's buffer by following addresses from the FADT to
 * the DSDT, from there to the named integer and on to the table itself, giving up with 0 at the
 * first step that fails.
 */
#include "fwupdate/name_object.h"

#include "common/acpi.h"
#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/phys_buffer.h"

namespace fwupdate {
namespace {

constexpr uint32_t kFadtSignature = acpi::kSignatureFacp;
constexpr uint32_t kFadtBufferSize = 4096;

} // namespace

uintptr_t DiscoverNameObject(const char name[4], uint32_t tableSize, uint8_t* tableCopy)
{
    if (tableSize > kMaxNameTableSize)
        return 0;
    PhysBuffer fadt;
    if (!AllocateAndMap(fadt, kFadtBufferSize))
        return 0;
    uintptr_t table = 0;
    // A DWord value, or a QWord one below 4 GiB, of a Name object only.
    if (ReadAcpiTable(kFadtSignature, fadt.linear, kFadtBufferSize))
        table = FindDsdtNameInteger(
            DsdtAddressOfFadt(fadt.linear, kFadtBufferSize), name, acpi::NameValue::DwordOrLowQword);
    // The FADT copy is no longer needed: table holds a physical address, not a pointer into this
    // buffer.
    Release(fadt);
    if (table == 0)
        return 0;

    void* handle = nullptr;
    auto* mapped = static_cast<const uint8_t*>(MapPhysToLin(table, tableSize, &handle));
    if (!mapped)
        return 0;
    CopyBytes(tableCopy, mapped, tableSize);
    UnmapPhysicalMemory(handle, const_cast<uint8_t*>(mapped));
    return table;
}

} // namespace fwupdate
