#include "platform/nexd/firmware/saved_settings.h"

#include <cstdlib>
#include <iterator>
#include <optional>

#include "platform/nexd/devices/fan_headers.h"
#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "platform/nexd/firmware/nvram.h"

namespace vboard {
namespace {

constexpr const char* kOcmrSettings = "VARSTORE_OCMR_SETTINGS_NAME";
constexpr const char* kOcmrGuid = "a3a3b874-7636-4182-ba1e-f52c584494e3";
constexpr uint32_t kGraphicsRatio = 0x33;

// The fan setup records of "OrvoVentoSetupData" (setup GUID), one of 24
// bytes per header in the order of the board's header table; byte 0 is the
// header's control setting.
constexpr const char* kFanSetup = "OrvoVentoSetupData";
constexpr const char* kSetupGuid = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
constexpr uint32_t kFanRecordSize = 24;
constexpr uint32_t kFanRecords = 5;
enum FanControl : uint32_t {
    kFollowFanType = 0, // the header keeps the mode of the fan it has
    kFixedPwm = 1,
    kFixedDc = 2,
};

// A rail the setup screen sets by index: the field, and the voltage of index 0
// and of each step.
struct SavedRail {
    uint32_t offset;
    RailRegister reg;
    int32_t firstMv;
    int32_t stepMv;
};
constexpr SavedRail kSavedRails[] = {
    { 0x170, RailRegister::CpuInput, 1500, 10 },
    { 0x17C, RailRegister::PllTermination, 800, 10 },
    { 0x184, RailRegister::Dram, 1000, 5 },
};

// The rail controller's register for a voltage: steps from nominal,
// sign-magnitude (bit 7 = below).
uint8_t RailCode(int32_t mv, int32_t nominalMv, int32_t stepMv)
{
    const int32_t steps = std::abs(mv - nominalMv) / (stepMv > 0 ? stepMv : 1);
    const uint8_t magnitude = uint8_t(steps > 0x7F ? 0x7F : steps);
    return mv < nominalMv ? uint8_t(0x80 | magnitude) : magnitude;
}

// Per-core ratios committed by the setup screen: the mode byte reads 2.
struct SavedRatios {
    uint32_t modeOffset;
    uint32_t msr;
};
constexpr SavedRatios kSavedRatios[] = {
    { 0x35, 0x1AD },
    { 0x47, 0x650 },
};
constexpr uint32_t kRatiosCommitted = 2;

// The regulator options, each a byte holding the option index + 1 (0 = not
// set): the core load-line level, the power phase mode and the graphics
// load-line level.
constexpr uint32_t kCoreLoadLine = 1167;
constexpr uint32_t kPowerPhase = 1176;
constexpr uint32_t kGtLoadLine = 1180;
// Load-line register value per level.
constexpr uint8_t kLoadLines[] = { 0xEE, 0xCC, 0x99, 0x88, 0x66, 0x44, 0x22, 0x00 };

// A power phase mode: the bits it owns in the two mode registers, and the
// phase registers it sets whole (bits 6-4 of 0x05 only).
struct PhaseMode {
    uint8_t mode1Bit, mode2Bit;
    uint8_t phase1, phase2, phase3, phase4, phase5Bits, phase6, phase7, phase8;
};
constexpr PhaseMode kPhaseModes[] = {
    { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x33 }, // Standard
    { 0x20, 0x10, 0x33, 0x33, 0x19, 0x00, 0x00, 0x00, 0x33, 0x33 }, // Extreme
};

void ApplyPhaseMode(VrmController& vrm, const PhaseMode& mode)
{
    auto merge = [&](VrmRegister reg, uint8_t keep, uint8_t bits) {
        vrm.SetRegister(reg, uint8_t((vrm.Register(reg) & keep) | bits));
    };
    merge(VrmRegister::CoreMode1, 0xDF, mode.mode1Bit);
    merge(VrmRegister::CoreMode2, 0xEF, mode.mode2Bit);
    vrm.SetRegister(VrmRegister::Phase1, mode.phase1);
    vrm.SetRegister(VrmRegister::Phase2, mode.phase2);
    vrm.SetRegister(VrmRegister::Phase3, mode.phase3);
    vrm.SetRegister(VrmRegister::Phase4, mode.phase4);
    merge(VrmRegister::Phase5, 0x8F, mode.phase5Bits);
    vrm.SetRegister(VrmRegister::Phase6, mode.phase6);
    vrm.SetRegister(VrmRegister::Phase7, mode.phase7);
    vrm.SetRegister(VrmRegister::Phase8, mode.phase8);
}

} // namespace

SavedSettings::SavedSettings(Board& board, const nlohmann::json&)
    : Device(board, "saved_settings")
{
}

void SavedSettings::Reset()
{
    applied_ = 0;
    auto* nvram = board_.Find<NvramStore>();
    const auto guid = ParseGuid(kOcmrGuid);
    const auto setupGuid = ParseGuid(kSetupGuid);
    if (!nvram || !guid || !setupGuid)
        return;
    auto field = [&](uint32_t offset, uint32_t size) -> uint32_t {
        uint32_t value = 0;
        return nvram->ReadField(kOcmrSettings, *guid, offset, size, &value) == FieldStatus::Ok ? value : 0;
    };

    if (auto* fans = board_.Find<FanHeaders>()) {
        for (size_t n = 0; n < fans->Headers().size() && n < kFanRecords; ++n) {
            uint32_t control = kFollowFanType;
            if (nvram->ReadField(kFanSetup, *setupGuid, kFanRecordSize * uint32_t(n), 1, &control) != FieldStatus::Ok)
                continue;
            if ((control == kFixedPwm || control == kFixedDc) && fans->Headers()[n].levelPin) {
                fans->DriveMode(n, control == kFixedPwm);
                ++applied_;
            }
        }
    }

    if (const uint32_t ratio = field(kGraphicsRatio, 1)) {
        if (auto* mailbox = board_.Find<OcMailbox>(); mailbox && mailbox->Domain(OcDomain::Gt)) {
            OcMailbox::VfSettings vf = mailbox->Vf(OcDomain::Gt);
            vf.maxRatio = uint8_t(ratio);
            mailbox->SetVf(OcDomain::Gt, vf);
        }
        if (auto* gt = board_.Find<GtRatioRegisters>())
            gt->SetLimit(uint8_t(ratio));
        ++applied_;
    }
    for (const SavedRatios& saved : kSavedRatios) {
        if (field(saved.modeOffset, 1) != kRatiosCommitted)
            continue;
        uint64_t limits = 0;
        if (!board_.Msrs().Read(saved.msr, &limits))
            continue;
        for (uint32_t core = 0; core < 8; ++core) {
            if (const uint32_t ratio = field(saved.modeOffset + 1 + core, 1)) {
                limits &= ~(uint64_t(0xFF) << (8 * core));
                limits |= uint64_t(ratio & 0xFF) << (8 * core);
            }
        }
        if (board_.Msrs().Write(saved.msr, limits))
            ++applied_;
    }
    if (auto* rails = board_.Find<RailController>()) {
        for (const SavedRail& saved : kSavedRails) {
            const uint32_t value = field(saved.offset, 2);
            const RailController::Rail* rail = rails->RailOf(saved.reg);
            if (value == 0 || !rail)
                continue;
            const int32_t mv = saved.firstMv + saved.stepMv * int32_t(value - 1);
            rails->SetRegister(saved.reg, RailCode(mv, rail->nominalMv, rail->stepMv));
            ++applied_;
        }
    }
    if (auto* vrm = board_.Find<VrmController>()) {
        // One-based option bytes; a byte beyond the table is left alone.
        auto option = [&](uint32_t offset, size_t count) -> std::optional<size_t> {
            const uint32_t value = field(offset, 1);
            if (value == 0 || value > count)
                return std::nullopt;
            return value - 1;
        };
        if (const auto level = option(kCoreLoadLine, std::size(kLoadLines))) {
            vrm->SetRegister(VrmRegister::CoreLoadLine, kLoadLines[*level]);
            vrm->SetRegister(VrmRegister::CoreLoadLine2, kLoadLines[*level]);
            ++applied_;
        }
        if (const auto level = option(kGtLoadLine, std::size(kLoadLines))) {
            vrm->SetRegister(VrmRegister::GtLoadLine, kLoadLines[*level]);
            ++applied_;
        }
        if (const auto mode = option(kPowerPhase, std::size(kPhaseModes))) {
            ApplyPhaseMode(*vrm, kPhaseModes[*mode]);
            ++applied_;
        }
    }
}

nlohmann::json SavedSettings::Status() const { return { { "applied_at_power_on", applied_ } }; }

} // namespace vboard
