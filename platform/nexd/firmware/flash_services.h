// The firmware's flash services on the SMI port: 0x20 enable, 0x21 clear NV,
// 0x22 erase a block, 0x23 write a block, 0x24 disable, each on the flash
// control record whose address the caller passes in EBX. Also the flash
// command port 0xE0 (the host announces each erase and write there) and the
// flash buffer table published as the DSDT name KVBR.
//
// The services drive the flash as a firmware flash driver does: an erase is
// checked and answered at once but carried out only when the block's fate is
// known. A write of the whole block that follows it erases and programs it
// as one operation, or, when the data equals what the block holds, leaves it
// alone (no erase, no program, no flash time); so does a write of data the
// flash already holds. Erases still outstanding are carried out before any
// other write of their block, and when the flash is enabled or disabled.
// NOTE: a host that reads an erased block through the flash window before it
// writes or disables the flash still reads the old bytes; a power cycle
// forgets outstanding erases, as the driver's memory goes with it.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "fwupdate/smi_records.h"
#include "platform/nexd/board.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/acpi_tables.h"

namespace vboard {

class SpiFlash;

class PLATFORM_IMPORT FlashServices final : public Device {
public:
    enum Command : uint8_t {
        kEnable = fwupdate::kSmiFlashEnable,
        kClearNv = fwupdate::kSmiFlashClearNv,
        kErase = fwupdate::kSmiFlashErase,
        kWrite = fwupdate::kSmiFlashWrite,
        kDisable = fwupdate::kSmiFlashDisable,
    };
    // Status byte of the control record besides the flash's own results.
    static constexpr uint8_t kStatusNotEnabled = 0x10;
    static constexpr uint8_t kStatusBadRecord = 0x11;
    static constexpr uint32_t kRecordAreaAttribute = fwupdate::kRecordAreaAttribute;
    static constexpr uint32_t kMaxBlock = 0x1000;

    // description: {} (the table's address comes from the ACPI name KVBR)
    FlashServices(Board& board, const nlohmann::json& description);

    [[nodiscard]] bool Enabled() const { return regs_.enabled != 0; }
    // Whether the last clear-NV request is still to be carried out at reset.
    [[nodiscard]] bool ClearNvPending() const { return regs_.clearNvPending != 0; }
    void ClearClearNvPending() { regs_.clearNvPending = 0; }
    [[nodiscard]] uint8_t LastCommandPortByte() const { return regs_.lastCommandPort; }

    // Carries out every outstanding erase.
    void CommitErases();

    void Populate() override;
    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    // The request and status record, as the update library lays it out.
    using ControlRecord = fwupdate::FlashControlRecord;

    struct Registers {
        uint8_t enabled;
        uint8_t clearNvPending;
        uint8_t lastCommandPort; // port 0xE0
        uint8_t reserved;
        uint32_t commandPortWrites;
        uint32_t recordAreaWrites; // writes with the record-area attribute
        uint32_t refused;
        uint32_t blocksUnchanged; // block writes left alone: the flash held the data already
        uint32_t reserved2;
    };
    static_assert(sizeof(Registers) == 24);

    static constexpr uint32_t kBlocks = 0x01000000 / kMaxBlock;

    void Handle(SmiContext& context);
    [[nodiscard]] SpiFlash& Flash();
    [[nodiscard]] uint8_t Erase(uint32_t offset, uint32_t length);
    [[nodiscard]] uint8_t Write(uint32_t offset, std::span<const uint8_t> data);
    [[nodiscard]] uint8_t CommitErase(uint32_t block);
    // Whether the flash holds data at offset already (read as the chip
    // answers, not through the memory window).
    [[nodiscard]] bool Holds(uint32_t offset, std::span<const uint8_t> data);

    Registers& regs_;
    FirmwareBufferTable buffers_;
    // Blocks erased by a host and not yet carried out (this process's driver state).
    std::bitset<kBlocks> pendingErases_;
    // What a read of the flash brought, reused.
    std::vector<uint8_t> held_;
};

} // namespace vboard
