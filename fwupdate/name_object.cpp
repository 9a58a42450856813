#include "fwupdate/name_object.h"

#include "common/acpi.h"
#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/phys_buffer.h"

namespace fwupdate {
namespace {

constexpr uint32_t kFadtSignature = acpi::kSignatureFacp;
constexpr uint32_t kFadtBufferSize = 4096;
constexpr uint32_t kFadtDsdtOffset = 40;
constexpr uint32_t kTableHeaderSize = 36;
constexpr uint32_t kTableLengthOffset = 4;
constexpr uint8_t kAmlNameOp = 0x08;
// NameOp, four name bytes, one data prefix byte, then the value.
constexpr uint32_t kNameValueOffset = 6;

// Scans the mapped DSDT for the name; returns the table address or 0.
uintptr_t ScanDsdt(const uint8_t* dsdt, uint32_t length, const char name[4])
{
    for (uint32_t i = 0; i + 5 < length; ++i) {
        if (dsdt[i] != kAmlNameOp || dsdt[i + 1] != uint8_t(name[0]) || dsdt[i + 2] != uint8_t(name[1])
            || dsdt[i + 3] != uint8_t(name[2]) || dsdt[i + 4] != uint8_t(name[3]))
            continue;
        // A value that would reach beyond the DSDT is not taken.
        if (uint64_t(i) + kNameValueOffset + 4 > length)
            return 0;
        return LoadLe32(dsdt + i + kNameValueOffset);
    }
    return 0;
}

uintptr_t FindInDsdt(uintptr_t dsdtAddress, const char name[4])
{
    void* handle = nullptr;
    auto* header = static_cast<const uint8_t*>(MapPhysToLin(dsdtAddress, kTableHeaderSize, &handle));
    if (!header)
        return 0;
    uint32_t length = LoadLe32(header + kTableLengthOffset);
    UnmapPhysicalMemory(handle, const_cast<uint8_t*>(header));
    if (length < kTableHeaderSize)
        return 0;

    auto* dsdt = static_cast<const uint8_t*>(MapPhysToLin(dsdtAddress, length, &handle));
    if (!dsdt)
        return 0;
    uintptr_t table = ScanDsdt(dsdt, length, name);
    UnmapPhysicalMemory(handle, const_cast<uint8_t*>(dsdt));
    return table;
}

} // namespace

uintptr_t DiscoverNameObject(const char name[4], uint32_t tableSize, uint8_t* tableCopy)
{
    if (tableSize > kMaxNameTableSize)
        return 0;
    PhysBuffer fadt;
    if (!AllocateAndMap(fadt, kFadtBufferSize))
        return 0;
    uintptr_t table = 0;
    if (ReadAcpiTable(kFadtSignature, fadt.linear, kFadtBufferSize))
        table = FindInDsdt(LoadLe32(fadt.linear + kFadtDsdtOffset), name);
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
