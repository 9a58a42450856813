#include "platform/nexd/firmware/saved_settings.h"

#include <cstdlib>

#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/firmware/nvram.h"

namespace vboard {
namespace {

constexpr const char* kOcmrSettings = "VARSTORE_OCMR_SETTINGS_NAME";
constexpr const char* kOcmrGuid = "a3a3b874-7636-4182-ba1e-f52c584494e3";
constexpr uint32_t kGraphicsRatio = 0x33;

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
    if (!nvram || !guid)
        return;
    auto field = [&](uint32_t offset, uint32_t size) -> uint32_t {
        uint32_t value = 0;
        return nvram->ReadField(kOcmrSettings, *guid, offset, size, &value) == FieldStatus::Ok ? value : 0;
    };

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
}

nlohmann::json SavedSettings::Status() const { return { { "applied_at_power_on", applied_ } }; }

} // namespace vboard
