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
    kRsdpRevision = 15,
    kRsdpXsdtAddress = 24,
    kFadtXDsdt = 140, // 64-bit X_DSDT
};

// A DSDT is scanned only when its Length lies within these bounds; anything
// else is not a table (a false address on a real machine could otherwise
// make a mapping of gigabytes).
constexpr uint32_t kMaxScannedTableLength = 8u << 20;

// AML bytes around a Name object: NameOp, an optional root prefix, the
// four-character name, then the data prefix of the value.
enum AmlByte : uint8_t {
    kAmlNameOp = 0x08,
    kAmlRootPrefix = 0x5C, // '\'
    kAmlDwordPrefix = 0x0C,
    kAmlQwordPrefix = 0x0E,
};

// Which integer constants a Name object scan accepts.
enum class NameValue : uint8_t {
    Dword,            // a DWord constant only
    DwordOrLowQword,  // a DWord, or a QWord whose value lies below 4 GiB
};

// The RSDT is mapped with room for its header and this many entries.
constexpr uint32_t kRsdtMaxEntries = 256;

// Size of the shared FADT copy.
constexpr uint32_t kFadtCopySize = 4096;

} // namespace acpi

// The physical address of the DSDT from a FADT's first size bytes: the
// 32-bit DSDT field, or when it is 0 the X_DSDT field if the FADT is long
// enough to hold it and the address lies below 4 GiB. 0 means no DSDT.
[[nodiscard]] uint32_t DsdtAddressOfFadt(const uint8_t* fadt, uint32_t size);
// The same for a FADT in physical memory.
[[nodiscard]] uint32_t DsdtAddressOfFadtAt(uintptr_t fadt);

// The value of the first Name object with the given name in the AML bytes,
// or 0 when there is none: NameOp (a root prefix allowed after it), the
// name, and a value of the kinds accepted. Any other occurrence of the four
// characters (a string, a reference, a field, a method, a Name with another
// kind of value) is passed over.
[[nodiscard]] uint32_t FindNameInteger(const uint8_t* aml, uint32_t length, const char name[4], acpi::NameValue kinds);

// Maps the DSDT at physical and looks the Name object up in it; 0 when
// there is no such name or the table is not a DSDT of sane length.
[[nodiscard]] uint32_t FindDsdtNameInteger(uintptr_t dsdt, const char name[4], acpi::NameValue kinds);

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
