// The firmware's ACPI tables, written into board RAM at power-on: an RSDP in
// the BIOS area 0xE0000-0xFFFFF, an RSDT, a FADT (SMI_CMD = the SMI command
// port, PM1a_EVT_BLK = the chipset's PM block), a FACS with the global lock
// word, an HPET table, and the DSDT compiled from acpi/dsdt.asl with its
// RAMB/KVBR/KTSB values set from the description. Every table carries a valid
// checksum. Also answers GetSystemFirmwareTable for provider "ACPI".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fwupdate/smi_records.h"
#include "platform/nexd/board.h"

namespace vboard {

#pragma pack(push, 1)
struct AcpiHeader {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oemId[6];
    char oemTableId[8];
    uint32_t oemRevision;
    char creatorId[4];
    uint32_t creatorRevision;
};
static_assert(sizeof(AcpiHeader) == 36);

struct AcpiRsdp {
    char signature[8]; // "RSD PTR "
    uint8_t checksum;  // over these 20 bytes
    char oemId[6];
    uint8_t revision; // 0: ACPI 1.0, no XSDT
    uint32_t rsdtAddress;
};
static_assert(sizeof(AcpiRsdp) == 20);

struct AcpiGas {
    uint8_t spaceId;
    uint8_t bitWidth;
    uint8_t bitOffset;
    uint8_t accessSize;
    uint64_t address;
};
static_assert(sizeof(AcpiGas) == 12);

struct AcpiFadt {
    AcpiHeader header;
    uint32_t firmwareCtrl;
    uint32_t dsdt;
    uint8_t reserved0;
    uint8_t preferredPmProfile;
    uint16_t sciInterrupt;
    uint32_t smiCommand;
    uint8_t acpiEnable;
    uint8_t acpiDisable;
    uint8_t s4BiosRequest;
    uint8_t pstateControl;
    uint32_t pm1aEventBlock;
    uint32_t pm1bEventBlock;
    uint32_t pm1aControlBlock;
    uint32_t pm1bControlBlock;
    uint32_t pm2ControlBlock;
    uint32_t pmTimerBlock;
    uint32_t gpe0Block;
    uint32_t gpe1Block;
    uint8_t pm1EventLength;
    uint8_t pm1ControlLength;
    uint8_t pm2ControlLength;
    uint8_t pmTimerLength;
    uint8_t gpe0BlockLength;
    uint8_t gpe1BlockLength;
    uint8_t gpe1Base;
    uint8_t cstControl;
    uint16_t c2Latency;
    uint16_t c3Latency;
    uint16_t flushSize;
    uint16_t flushStride;
    uint8_t dutyOffset;
    uint8_t dutyWidth;
    uint8_t dayAlarm;
    uint8_t monthAlarm;
    uint8_t century;
    uint16_t bootArchitecture;
    uint8_t reserved1;
    uint32_t flags;
    AcpiGas resetRegister;
    uint8_t resetValue;
    uint8_t reserved2[3];
    uint64_t xFirmwareCtrl;
    uint64_t xDsdt;
    AcpiGas xPm1aEventBlock;
    AcpiGas xPm1bEventBlock;
    AcpiGas xPm1aControlBlock;
    AcpiGas xPm1bControlBlock;
    AcpiGas xPm2ControlBlock;
    AcpiGas xPmTimerBlock;
    AcpiGas xGpe0Block;
    AcpiGas xGpe1Block;
};
static_assert(sizeof(AcpiFadt) == 244);
static_assert(offsetof(AcpiFadt, firmwareCtrl) == 36 && offsetof(AcpiFadt, dsdt) == 40);
static_assert(offsetof(AcpiFadt, smiCommand) == 48 && offsetof(AcpiFadt, pm1aEventBlock) == 56);

struct AcpiFacs {
    char signature[4];
    uint32_t length;
    uint32_t hardwareSignature;
    uint32_t firmwareWakingVector;
    uint32_t globalLock; // bit 0 pending, bit 1 owned
    uint32_t flags;
    uint64_t xFirmwareWakingVector;
    uint8_t version;
    uint8_t reserved0[3];
    uint32_t ospmFlags;
    uint8_t reserved1[24];
};
static_assert(sizeof(AcpiFacs) == 64 && offsetof(AcpiFacs, globalLock) == 16);

struct AcpiHpet {
    AcpiHeader header;
    uint32_t eventTimerBlockId;
    AcpiGas baseAddress;
    uint8_t hpetNumber;
    uint16_t minimumTick;
    uint8_t pageProtection;
};
static_assert(sizeof(AcpiHpet) == 56);
#pragma pack(pop)

// The AML compiled from acpi/dsdt.asl.
[[nodiscard]] PLATFORM_IMPORT std::span<const uint8_t> BoardDsdtAml();
// The offset of the DWord value of Name(name, <dword>) in an AML table, if the
// table declares it that way.
[[nodiscard]] PLATFORM_IMPORT std::optional<size_t> FindDwordName(std::span<const uint8_t> aml, const char name[4]);
// The byte that makes an ACPI checksum come out 0.
[[nodiscard]] PLATFORM_IMPORT uint8_t AcpiChecksum(std::span<const uint8_t> bytes);

struct AcpiLayout {
    uint64_t rsdp, rsdt, fadt, facs, dsdt, hpet;
};

class PLATFORM_IMPORT AcpiTables final : public Device {
public:
    // Published names, in DSDT order.
    static constexpr const char* kNames[] = { "RAMB", "KVBR", "KTSB" };

    // description: the "acpi" object (addresses, OEM ids, "fadt_signature",
    // "rsdt_extra_entries", "names": {"RAMB": addr or null, ...},
    // "dsdt_cut_name": a published name whose Name object is placed last in
    // the DSDT with its DWord value crossing the table's end).
    AcpiTables(Board& board, const nlohmann::json& description);

    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

    [[nodiscard]] const AcpiLayout& Layout() const { return layout_; }
    // The address a DSDT name publishes, or none when the board leaves it out.
    [[nodiscard]] std::optional<uint32_t> NameValue(const std::string& name) const;
    // Writes or clears the RSDP as faults().rsdp says.
    void PlaceRsdp();

    // GetSystemFirmwareTable("ACPI", signature): the table's length, copied
    // into buffer when it fits; 0 when there is no such table.
    [[nodiscard]] uint32_t FirmwareTable(uint32_t provider, uint32_t signature, void* buffer, uint32_t size) const;

private:
    void WriteTable(uint64_t at, std::vector<uint8_t> bytes);
    void FillHeader(AcpiHeader& header, const char signature[4], uint32_t length, uint8_t revision) const;

    AcpiLayout layout_ {};
    std::string oemId_;
    std::string oemTableId_;
    std::string fadtSignature_;
    uint32_t extraEntries_ = 0;
    std::optional<uint32_t> names_[3];
    // Index into kNames of the name placed across the DSDT's end, if any.
    std::optional<size_t> cutName_;
};

// A firmware buffer table of a service: its buffers carved out of firmware
// memory when the service is made, and their addresses written into the
// table its DSDT name points at when the board powers on.
class PLATFORM_IMPORT FirmwareBufferTable {
public:
    FirmwareBufferTable(Board& board, const fwupdate::BufferTable& layout);
    // Writes the table where its name points; nothing when the board leaves
    // the name out. Throws when the table lies outside board memory.
    void Publish(Board& board) const;

private:
    static constexpr uint32_t kMaxBuffers = 8;
    static_assert(fwupdate::kFlashBufferTable.count <= kMaxBuffers && fwupdate::kVariableBufferTable.count <= kMaxBuffers);

    const fwupdate::BufferTable& layout_;
    uint64_t addresses_[kMaxBuffers] {};
};

} // namespace vboard
