#include "common/acpi.h"

#include "common/bytes.h"
#include "common/io.h"
#include "common/platform.h"

uint8_t g_FadtCopy[acpi::kFadtCopySize];

namespace {

// Both read once and kept; 0 means not found (or not read) yet.
constinit uint32_t g_rsdtAddress = 0;
constinit uint16_t g_pm1aEventPort = 0;

// Finds the RSDP in the legacy BIOS area and returns the RSDT address it
// holds, or 0. The match may sit at any byte; its checksum is not checked.
uint32_t LocateRsdt()
{
    ScopedMapping bios(acpi::kRsdpSearchBase, acpi::kRsdpSearchLength);
    if (!bios)
        return 0;
    int32_t const at = FindWideInBytes(bios.Data(), bios.Length(), u"RSD PTR");
    // NOTE: a signature in the last bytes of the area has no room for its
    // RSDT address inside the mapping, so it does not count as found.
    if (at < 0 || static_cast<uint32_t>(at) + acpi::kRsdpRsdtAddress + 4 > bios.Length())
        return 0;
    return LoadLe32(bios.Data() + at + acpi::kRsdpRsdtAddress);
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

    ScopedMapping rsdt(g_rsdtAddress, acpi::kHeaderSize + 4 * acpi::kRsdtMaxEntries);
    if (!rsdt)
        return 0;
    uint32_t const length = LoadLe32(rsdt.Data() + acpi::kHeaderLength);
    // A Length below the header's size leaves no entries.
    uint32_t count = length < acpi::kHeaderSize ? 0 : (length - acpi::kHeaderSize) / 4;
    if (count > acpi::kRsdtMaxEntries)
        count = acpi::kRsdtMaxEntries;
    auto entry = [&](uint32_t n) { return LoadLe32(rsdt.Data() + acpi::kHeaderSize + 4 * n); };

    for (uint32_t n = 0; n < count; ++n) {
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
        ScopedMapping header(entry(n), acpi::kFadtDsdt + 4);
        if (!header)
            return 0;
        if (TableHasSignature(LoadLe32(header.Data() + acpi::kFadtDsdt), acpi::kSignatureDsdt))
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
