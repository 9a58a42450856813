// The graphics ratio registers of the processor's memory-mapped system agent
// window, in the page at 0xFEDC5000:
//
//   +0x994  graphics ratio limit (read-write); 0xFF = no limit
//   +0x998  highest graphics ratio the part supports (read-only)
//
// Every other byte of the page reads 0 and ignores writes. Writes through a
// mapping take effect when it is released. The limit is volatile: a power
// cycle brings back the description's value.
#pragma once

#include <cstdint>

#include "platform/nexd/board.h"

namespace vboard {

class PLATFORM_IMPORT GtRatioRegisters final : public Device {
public:
    static constexpr uint64_t kPage = 0xFEDC5000;
    static constexpr uint16_t kLimitOffset = 0x994;
    static constexpr uint16_t kCapabilityOffset = 0x998;

    // description: {"max_ratio": 22, "limit": "0xFF"}
    GtRatioRegisters(Board& board, const nlohmann::json& description);

    [[nodiscard]] uint8_t Limit() const { return regs_.limit; }
    void SetLimit(uint8_t ratio);
    [[nodiscard]] uint8_t MaxRatio() const { return maxRatio_; }
    // The ratio the graphics runs at most: the limit, or the part's highest
    // ratio without one.
    [[nodiscard]] uint8_t EffectiveRatio() const;

    void Reset() override;
    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint8_t limit;
        uint8_t reserved[3];
        uint32_t limitWrites;
    };
    static_assert(sizeof(Registers) == 8);

    void Render();
    void Commit();

    uint8_t maxRatio_;
    uint8_t resetLimit_;
    Registers& regs_;
    uint8_t* page_ = nullptr;
    uint8_t shownLimit_ = 0; // the limit as this process last rendered it
};

} // namespace vboard
