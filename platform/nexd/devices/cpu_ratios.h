// The processor's ratio registers:
//
//   0xCE   PLATFORM_INFO (read-only): bits 8-15 maximum non-turbo ratio, bit
//          28 turbo ratio limits programmable, bits 40-47 maximum efficiency
//          ratio
//   0x194  FLEX_RATIO: bits 8-15 flex ratio, bit 16 flex enable (writable
//          until the overclocking lock is set), bits 17-19 overclocking bins
//          (7 = fully unlocked) and bit 20 the overclocking lock, both
//          read-only from the overclocking mailbox's description
//   0x1A0  MISC_ENABLE: plain; bit 38 turbo disabled
//   0x1AD  performance-core turbo ratio limits, entry i in bits 8i-8i+7
//   0x650  efficient-core turbo ratio limits, the same layout (absent on a
//          processor without efficient cores)
//   0x620  ring ratio limits: bits 0-6 maximum, bits 8-14 minimum
//
// Writes to the ratio limit registers fault when bit 28 of 0xCE is clear.
// The processor caps each ratio written at what the part allows: its fused
// ratio without ratio overclocking in the domain (core for both core types,
// ring for 0x620), else the domain's maximum overclocking ratio when fully
// unlocked, else the fused ratio plus the overclocking bins. CPUID leaf 6
// EAX bit 1 (turbo available) is set from the description, and clear when
// turbo is disabled at power-on. The registers are volatile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/oc_mailbox.h"

namespace vboard {

enum class RatioMsr : uint32_t {
    PlatformInfo = 0xCE,
    FlexRatio = 0x194,
    MiscEnable = 0x1A0,
    TurboRatioLimit = 0x1AD,
    RingRatioLimit = 0x620,
    EcoreTurboRatioLimit = 0x650,
};

class PLATFORM_IMPORT CpuRatios final : public Device {
public:
    static constexpr uint64_t kTurboDisable = uint64_t(1) << 38;

    // description (cpu.ratios): {"max_non_turbo": 36, "max_efficiency": 8,
    //   "programmable_turbo": true, "flex_ratio": 0, "turbo_available": true,
    //   "turbo_disabled": false, "misc_enable": "0x850089",
    //   "pcore_turbo": [8 ratios], "ecore_turbo": [8 ratios] ([] for none),
    //   "ring_max": 47, "ring_min": 8}
    CpuRatios(Board& board, const nlohmann::json& description, const OcMailbox& mailbox);

    [[nodiscard]] uint64_t Value(RatioMsr msr) const;
    [[nodiscard]] bool HasEfficientCores() const { return ecoreFused_.has_value(); }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint64_t flexRatio;
        uint64_t miscEnable;
        uint64_t turbo;
        uint64_t ecoreTurbo;
        uint64_t ring;
        uint32_t faultedWrites;
        uint32_t reserved;
    };
    static_assert(sizeof(Registers) == 48);

    [[nodiscard]] bool Write(RatioMsr msr, uint64_t value);
    [[nodiscard]] uint64_t CapTurbo(uint64_t value, const std::array<uint8_t, 8>& fused) const;
    [[nodiscard]] uint8_t CoreLimit(uint8_t fused) const;

    const OcMailbox& mailbox_;
    uint8_t maxNonTurbo_;
    uint8_t maxEfficiency_;
    bool programmable_;
    bool turboAvailable_;
    uint8_t flexReset_;
    uint64_t miscReset_;
    std::array<uint8_t, 8> pcoreFused_ {};
    std::optional<std::array<uint8_t, 8>> ecoreFused_;
    uint8_t ringMax_;
    uint8_t ringMin_;
    Registers& regs_;
};

} // namespace vboard
