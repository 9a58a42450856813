/*
 * Serves the power-management port window byte by byte: the claimed handlers split an access into
 * ReadByte or WriteByte calls, and those hold the rules of each register. Read and Write go
 * through the board's port bus instead of touching the registers, so they follow the same path as
 * other port accesses. Register bytes and release counters live in the shared block, while the
 * write log belongs to this process. Reset stores bytes directly, bypassing the write rules.
 */
#include "platform/nexd/devices/acpi_pm.h"

#include <cstring>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

struct ResetValue {
    PmRegister reg;
    unsigned size;
    uint32_t value;
};

// Power-on values; PM1_EN comes from the description.
constexpr ResetValue kResetValues[] = {
    { PmRegister::Pm1Status, 2, PM1_WAK_STS },               // woken from S5
    { PmRegister::Pm1Control, 4, PM1_SCI_EN },               // the firmware switched to ACPI mode
    { PmRegister::SmiEnable, 4, SMI_GBL_SMI_EN | SMI_APMC_EN }, // software SMIs on port 0xB2
};

// Ticks per second; board time is in milliseconds, hence the division by 1000 where it is used.
constexpr uint64_t kPmTimerHz = 3579545;

bool Within(uint16_t offset, PmRegister reg, unsigned size)
{
    return offset >= uint16_t(reg) && offset < uint16_t(reg) + size;
}

} // namespace

AcpiPm::AcpiPm(Board& board, const nlohmann::json& description)
    : Device(board, "acpi_pm")
    , base_(static_cast<uint16_t>(ParseU64(description, "pm1a_evt_blk", 0x1800)))
    , pm1EnableReset_(static_cast<uint16_t>(ParseU64(description, "pm1_enable", PM1_GBL_EN)))
    , regs_(Shared<Registers>())
{
    PortOps ops;
    ops.read = [this](uint16_t offset, unsigned size) {
        uint32_t value = 0;
        // Little-endian: in a 4-byte read at 0x30, the byte at 0x33 lands in bits 24-31.
        for (unsigned i = 0; i < size; ++i)
            value |= uint32_t(ReadByte(uint16_t(offset + i))) << (8 * i);
        return value;
    };
    ops.write = [this](uint16_t offset, uint32_t value, unsigned size) {
        // Logged as one access with its original size and value, before it is split into bytes.
        writes_.push_back({ offset, uint8_t(size), value, board_.Clock().Now() });
        for (unsigned i = 0; i < size; ++i)
            WriteByte(uint16_t(offset + i), uint8_t(value >> (8 * i)));
    };
    board.Ports().Claim("acpi_pm", base_, kWindowSize, std::move(ops));
}

uint8_t AcpiPm::ReadByte(uint16_t offset) const
{
    if (Within(offset, PmRegister::Pm1Timer, 4)) {
        // Derived from the clock, never stored. At 1000 ms the count is 3579545 (0x369E99), so
        // offset 0x08 reads 0x99. The mask makes it wrap after 2^24 ticks, about 4.7 seconds.
        const uint32_t ticks = static_cast<uint32_t>(board_.Clock().Now() * kPmTimerHz / 1000) & 0xFFFFFF;
        return uint8_t(ticks >> (8 * (offset - uint16_t(PmRegister::Pm1Timer))));
    }
    return regs_.bytes[offset];
}

void AcpiPm::WriteByte(uint16_t offset, uint8_t value)
{
    uint8_t& reg = regs_.bytes[offset];
    if (Within(offset, PmRegister::Pm1Status, 2) || Within(offset, PmRegister::SmiStatus, 4)) {
        // A one clears its bit and a zero leaves it, so writing 0x20 drops only bit 5.
        reg &= uint8_t(~value);
    } else if (Within(offset, PmRegister::Pm1Timer, 4)) {
        // read-only
    } else if (offset == uint16_t(PmRegister::Pm1Control)) {
        // The release bit lies in the lowest byte of the register, so testing this one offset is
        // enough. It is counted per write and masked out before storing.
        if (value & PM1_GBL_RLS)
            regs_.gblReleases++;
        reg = uint8_t(value & ~PM1_GBL_RLS);
    } else if (offset == uint16_t(PmRegister::SmiEnable)) {
        // NOTE: BIOS_RLS raises an SCI with GBL_STS set; the bit reads 0.
        if (value & SMI_BIOS_RLS) {
            regs_.biosReleases++;
            regs_.bytes[uint16_t(PmRegister::Pm1Status)] |= PM1_GBL_STS;
        }
        reg = uint8_t(value & ~SMI_BIOS_RLS);
    } else {
        reg = value;
    }
}

uint32_t AcpiPm::Read(PmRegister reg, unsigned size) { return board_.Ports().Read(uint16_t(base_ + uint16_t(reg)), size); }

void AcpiPm::Write(PmRegister reg, uint32_t value, unsigned size) { board_.Ports().Write(uint16_t(base_ + uint16_t(reg)), value, size); }

void AcpiPm::Reset()
{
    regs_ = Registers {};
    // Goes straight to the bytes, because WriteByte would clear status bits where a power-on value
    // has to set them.
    auto put = [this](PmRegister reg, unsigned size, uint32_t value) {
        for (unsigned i = 0; i < size; ++i)
            regs_.bytes[uint16_t(reg) + i] = uint8_t(value >> (8 * i));
    };
    for (const ResetValue& r : kResetValues)
        put(r.reg, r.size, r.value);
    put(PmRegister::Pm1Enable, 2, pm1EnableReset_);
}

nlohmann::json AcpiPm::Status() const
{
    auto word = [this](PmRegister reg) { return regs_.bytes[uint16_t(reg)] | (regs_.bytes[uint16_t(reg) + 1] << 8); };
    return { { "base", base_ }, { "pm1_sts", word(PmRegister::Pm1Status) }, { "pm1_en", word(PmRegister::Pm1Enable) },
        { "gbl_rls_count", regs_.gblReleases }, { "bios_rls_count", regs_.biosReleases } };
}

} // namespace vboard
