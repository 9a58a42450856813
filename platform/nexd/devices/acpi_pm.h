// The chipset's ACPI power-management block: the PM1a event block (status
// and enable registers) at the port the FADT publishes as PM1a_EVT_BLK, the
// PM1a control register, the PM timer and the SMI enable/status registers,
// in one window as the chipset decodes them.
//
//   +0x00  PM1_STS   16  write 1 to clear; GBL_STS bit 5
//   +0x02  PM1_EN    16  GBL_EN bit 5 (power-on value from the description)
//   +0x04  PM1_CNT   32  SCI_EN bit 0; GBL_RLS bit 2 (write-only, recorded)
//   +0x08  PM1_TMR   32  read-only 24-bit 3.579545 MHz count of board time
//   +0x30  SMI_EN    32  BIOS_RLS bit 7 (write-only: sets GBL_STS, recorded)
//   +0x34  SMI_STS   32  write 1 to clear
// Other bytes of the window are plain registers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

enum class PmRegister : uint16_t {
    Pm1Status = 0x00,
    Pm1Enable = 0x02,
    Pm1Control = 0x04,
    Pm1Timer = 0x08,
    SmiEnable = 0x30,
    SmiStatus = 0x34,
};

enum Pm1StatusBit : uint16_t {
    PM1_TMR_STS = 1u << 0,
    PM1_GBL_STS = 1u << 5,
    PM1_PWRBTN_STS = 1u << 8,
    PM1_WAK_STS = 1u << 15,
};

enum Pm1EnableBit : uint16_t {
    PM1_TMR_EN = 1u << 0,
    PM1_GBL_EN = 1u << 5,
    PM1_PWRBTN_EN = 1u << 8,
};

enum Pm1ControlBit : uint32_t {
    PM1_SCI_EN = 1u << 0,
    PM1_GBL_RLS = 1u << 2,
};

enum SmiEnableBit : uint32_t {
    SMI_GBL_SMI_EN = 1u << 0,
    SMI_APMC_EN = 1u << 5,
    SMI_BIOS_RLS = 1u << 7,
};

struct PmWrite {
    uint16_t offset; // relative to the window
    uint8_t size;
    uint32_t value;
    uint64_t boardTimeMs;
};

class PLATFORM_IMPORT AcpiPm final : public Device {
public:
    static constexpr uint16_t kWindowSize = 0x40;

    // description: {"pm1a_evt_blk": "0x1800", "pm1_enable": "0x0020"}
    AcpiPm(Board& board, const nlohmann::json& description);

    [[nodiscard]] uint16_t Base() const { return base_; }
    [[nodiscard]] uint32_t Read(PmRegister reg, unsigned size);
    void Write(PmRegister reg, uint32_t value, unsigned size);

    // Writes this process made to the window, in order.
    [[nodiscard]] const std::vector<PmWrite>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }
    // Release signals seen on the board (any process).
    [[nodiscard]] uint32_t GlobalReleaseCount() const { return regs_.gblReleases; }
    [[nodiscard]] uint32_t BiosReleaseCount() const { return regs_.biosReleases; }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint8_t bytes[kWindowSize];
        uint32_t gblReleases;
        uint32_t biosReleases;
    };
    static_assert(sizeof(Registers) == kWindowSize + 8);

    [[nodiscard]] uint8_t ReadByte(uint16_t offset) const;
    void WriteByte(uint16_t offset, uint8_t value);

    uint16_t base_;
    uint16_t pm1EnableReset_;
    Registers& regs_;
    std::vector<PmWrite> writes_;
};

} // namespace vboard
