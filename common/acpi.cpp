#include "common/acpi.h"

#include "common/bytes.h"
#include "common/io.h"
#include "common/platform.h"

uint8_t g_FadtCopy[acpi::kFadtCopySize];

namespace {

// Both read once and kept; 0 means not found (or not read) yet. The root
// table is the RSDT (4-byte entries) or, on a firmware that offers only an
// XSDT, the XSDT (8-byte entries).
constinit uint32_t g_rsdtAddress = 0;
constinit uint32_t g_rootEntryWidth = 4;
constinit uint16_t g_pm1aEventPort = 0;
// Each reason for finding no root table is traced once.
constinit bool g_tracedNoRsdp = false;
constinit bool g_tracedNoRoot = false;
constinit bool g_tracedXsdt = false;

constexpr uint64_t kFourGiB = 1ull << 32;

void TraceOnce(bool& done, const char* text)
{
    if (done)
        return;
    done = true;
    OutputDebugStringA(text);
}

uint64_t LoadLe64(const uint8_t* at) { return LoadLe32(at) | (static_cast<uint64_t>(LoadLe32(at + 4)) << 32); }

// Finds the RSDP in the legacy BIOS area and returns the root table address
// it holds, or 0. The match may sit at any byte; its checksum is not checked.
// An RSDP without an RSDT leads to its XSDT when that lies below 4 GiB.
uint32_t LocateRsdt()
{
    ScopedMapping bios(acpi::kRsdpSearchBase, acpi::kRsdpSearchLength);
    if (!bios)
        return 0;
    int32_t const at = FindWideInBytes(bios.Data(), bios.Length(), u"RSD PTR");
    // NOTE: a signature in the last bytes of the area has no room for its
    // RSDT address inside the mapping, so it does not count as found.
    if (at < 0 || static_cast<uint32_t>(at) + acpi::kRsdpRsdtAddress + 4 > bios.Length()) {
        // UEFI firmware need not keep the RSDP in this area.
        TraceOnce(g_tracedNoRsdp, "ACPI: no RSDP in 0xE0000-0xFFFFF; tables only through the firmware-table service\n");
        return 0;
    }
    const uint8_t* const rsdp = bios.Data() + at;
    uint32_t const rsdt = LoadLe32(rsdp + acpi::kRsdpRsdtAddress);
    if (rsdt != 0) {
        g_rootEntryWidth = 4;
        return rsdt;
    }
    bool const hasXsdt = static_cast<uint32_t>(at) + acpi::kRsdpXsdtAddress + 8 <= bios.Length()
        && rsdp[acpi::kRsdpRevision] >= 2;
    uint64_t const xsdt = hasXsdt ? LoadLe64(rsdp + acpi::kRsdpXsdtAddress) : 0;
    if (xsdt == 0 || xsdt >= kFourGiB) {
        TraceOnce(g_tracedNoRoot, "ACPI: the RSDP names no RSDT and no XSDT below 4 GiB; no tables found\n");
        return 0;
    }
    TraceOnce(g_tracedXsdt, "ACPI: the RSDP names no RSDT; the XSDT is walked\n");
    g_rootEntryWidth = 8;
    return static_cast<uint32_t>(xsdt);
}

// Whether the table at physical carries the signature; a table that cannot
// be mapped does not.
bool TableHasSignature(uint32_t physical, uint32_t signature)
{
    ScopedMapping header(physical, acpi::kHeaderSize);
    return header && LoadLe32(header.Data()) == signature;
}

} // namespace

uint32_t FindAcpiTable(uint32_t signature)
{
    if (g_rsdtAddress == 0) {
        g_rsdtAddress = LocateRsdt();
        if (g_rsdtAddress == 0)
            return 0;
    }

    uint32_t const width = g_rootEntryWidth;
    ScopedMapping rsdt(g_rsdtAddress, acpi::kHeaderSize + width * acpi::kRsdtMaxEntries);
    if (!rsdt)
        return 0;
    uint32_t const length = LoadLe32(rsdt.Data() + acpi::kHeaderLength);
    // A Length below the header's size leaves no entries.
    uint32_t count = length < acpi::kHeaderSize ? 0 : (length - acpi::kHeaderSize) / width;
    if (count > acpi::kRsdtMaxEntries)
        count = acpi::kRsdtMaxEntries;
    // An XSDT entry at or above 4 GiB cannot be reached with 32-bit
    // addresses; it reads as 0, which no table matches.
    auto entry = [&](uint32_t n) -> uint32_t {
        const uint8_t* at = rsdt.Data() + acpi::kHeaderSize + width * n;
        if (width == 4)
            return LoadLe32(at);
        uint64_t const wide = LoadLe64(at);
        return wide < kFourGiB ? static_cast<uint32_t>(wide) : 0;
    };

    for (uint32_t n = 0; n < count; ++n) {
        if (entry(n) == 0)
            continue;
        ScopedMapping header(entry(n), acpi::kHeaderSize);
        if (!header)
            return 0;
        if (LoadLe32(header.Data()) == signature)
            return entry(n);
    }

    if (signature != acpi::kSignatureFacp)
        return 0;
    // A FADT without its signature is recognised by its DSDT field, which
    // lies past the common header: map enough of the table to read it.
    for (uint32_t n = 0; n < count; ++n) {
        if (entry(n) == 0)
            continue;
        ScopedMapping header(entry(n), acpi::kFadtDsdt + 4);
        if (!header)
            return 0;
        // A DSDT field of 0 names no DSDT: physical 0 is not looked at.
        uint32_t const dsdt = LoadLe32(header.Data() + acpi::kFadtDsdt);
        if (dsdt != 0 && TableHasSignature(dsdt, acpi::kSignatureDsdt))
            return entry(n);
    }
    return 0;
}

uint32_t ReadAcpiTable(uint32_t signature, void* buffer, uint32_t size)
{
    void* const kernel32 = LoadLibraryA("kernel32.dll");
    auto const firmwareTable = kernel32
        ? reinterpret_cast<GetSystemFirmwareTableFn>(GetProcAddress(kernel32, "GetSystemFirmwareTable"))
        : nullptr;
    if (firmwareTable) {
        uint32_t const length = firmwareTable(acpi::kFirmwareTableProviderAcpi, signature, buffer, size);
        return length >= 1 && length <= size ? 1 : 0;
    }

    uint32_t const physical = FindAcpiTable(signature);
    if (physical == 0)
        return 0;
    // The mapping always covers the signature and Length, even for a tiny buffer.
    uint32_t const minimum = acpi::kHeaderLength + 4;
    ScopedMapping table(physical, size < minimum ? minimum : size);
    if (!table)
        return 0;
    uint32_t length = LoadLe32(table.Data() + acpi::kHeaderLength);
    if (length > size)
        length = size;
    CopyBytes(buffer, table.Data(), length);
    return 1;
}

uint16_t GetPm1aEventPort()
{
    if (g_pm1aEventPort == 0 && ReadAcpiTable(acpi::kSignatureFacp, g_FadtCopy, sizeof g_FadtCopy))
        g_pm1aEventPort = LoadLe16(g_FadtCopy + acpi::kFadtPm1aEventBlock);
    return g_pm1aEventPort;
}

uint32_t DsdtAddressOfFadt(const uint8_t* fadt, uint32_t size)
{
    if (!fadt || size < acpi::kFadtDsdt + 4)
        return 0;
    uint32_t const dsdt = LoadLe32(fadt + acpi::kFadtDsdt);
    if (dsdt != 0)
        return dsdt;
    // ACPI 6 hardware-reduced firmware fills only X_DSDT. The field counts
    // only inside the FADT's own Length.
    uint32_t length = LoadLe32(fadt + acpi::kHeaderLength);
    if (length > size)
        length = size;
    if (length < acpi::kFadtXDsdt + 8)
        return 0;
    uint64_t const wide = LoadLe64(fadt + acpi::kFadtXDsdt);
    return wide < kFourGiB ? static_cast<uint32_t>(wide) : 0;
}

uint32_t DsdtAddressOfFadtAt(uintptr_t fadt)
{
    if (fadt == 0)
        return 0;
    ScopedMapping table(fadt, acpi::kFadtXDsdt + 8);
    return table ? DsdtAddressOfFadt(table.Data(), table.Length()) : 0;
}

uint32_t FindNameInteger(const uint8_t* aml, uint32_t length, const char name[4], acpi::NameValue kinds)
{
    if (!aml || !name)
        return 0;
    for (uint32_t i = 0; i + 1 + 4 + 1 <= length; ++i) {
        if (aml[i] != acpi::kAmlNameOp)
            continue;
        uint32_t at = i + 1;
        if (aml[at] == acpi::kAmlRootPrefix)
            ++at;
        if (static_cast<uint64_t>(at) + 5 > length || CompareBytes(aml + at, name, 4) != 0)
            continue;
        uint8_t const prefix = aml[at + 4];
        uint64_t const value = static_cast<uint64_t>(at) + 5;
        if (prefix == acpi::kAmlDwordPrefix && value + 4 <= length) {
            uint32_t const v = LoadLe32(aml + value);
            if (v != 0)
                return v;
        } else if (prefix == acpi::kAmlQwordPrefix && kinds == acpi::NameValue::DwordOrLowQword && value + 8 <= length) {
            uint64_t const v = LoadLe64(aml + value);
            if (v != 0 && v < kFourGiB)
                return static_cast<uint32_t>(v);
        }
        // Anything else is not the Name object: the scan goes on.
    }
    return 0;
}

uint32_t FindDsdtNameInteger(uintptr_t dsdt, const char name[4], acpi::NameValue kinds)
{
    if (dsdt == 0)
        return 0;
    uint32_t length = 0;
    {
        ScopedMapping header(dsdt, acpi::kHeaderSize);
        if (!header || LoadLe32(header.Data()) != acpi::kSignatureDsdt)
            return 0;
        length = LoadLe32(header.Data() + acpi::kHeaderLength);
    }
    if (length < acpi::kHeaderSize || length > acpi::kMaxScannedTableLength)
        return 0;
    ScopedMapping table(dsdt, length);
    if (!table)
        return 0;
    return FindNameInteger(table.Data() + acpi::kHeaderSize, length - acpi::kHeaderSize, name, kinds);
}
