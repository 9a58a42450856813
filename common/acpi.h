// ACPI table look-up in physical memory (RSDP, RSDT, FADT) and through the
// firmware-table service, and the FADT values the access layer needs.
#pragma once

#include <stdint.h>

namespace acpi {

// Table signatures as 32-bit values: the four characters in memory order.
enum Signature : uint32_t {
    kSignatureFacp = 0x50434146u, // "FACP", the FADT
    kSignatureDsdt = 0x54445344u, // "DSDT"
    kSignatureFacs = 0x53434146u, // "FACS"
};

// Provider code of GetSystemFirmwareTable for ACPI tables ("ACPI").
constexpr uint32_t kFirmwareTableProviderAcpi = 0x41435049u;

// The legacy BIOS area searched for the RSDP.
constexpr uintptr_t kRsdpSearchBase = 0xE0000u;
constexpr uint32_t kRsdpSearchLength = 0x20000u;

// Byte offsets of the fields read.
enum Offset : uint32_t {
    kRsdpRsdtAddress = 16,
    kHeaderLength = 4,
    kHeaderSize = 36, // also the first RSDT entry
    kFadtFirmwareCtrl = 36,
    kFadtDsdt = 40,
    kFadtSmiCmd = 48,
    kFadtPm1aEventBlock = 56,
};

// The RSDT is mapped with room for its header and this many entries.
constexpr uint32_t kRsdtMaxEntries = 256;

// Size of the shared FADT copy.
constexpr uint32_t kFadtCopySize = 4096;

} // namespace acpi

// Physical address of the table with the given signature, or 0. For "FACP"
// a table whose DSDT field (offset 40) leads to the DSDT is taken when no
// table carries the signature.
[[nodiscard]] uint32_t FindAcpiTable(uint32_t signature);

// Copies the table into buffer (at most size bytes); 1 on success, 0 on failure.
[[nodiscard]] uint32_t ReadAcpiTable(uint32_t signature, void* buffer, uint32_t size);

// The PM1a event block port from the FADT, 0 when the FADT cannot be read.
[[nodiscard]] uint16_t GetPm1aEventPort();

// The FADT copy shared by GetPm1aEventPort and the global lock, filled by
// ReadAcpiTable for "FACP".
extern uint8_t g_FadtCopy[acpi::kFadtCopySize];
