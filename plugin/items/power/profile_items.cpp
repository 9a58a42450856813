#include "plugin/items/power/profile_items.h"

#include "plugin/core/item_table.h"
#include "plugin/core/trace.h"
#include "plugin/hw/register_access.h"
#include "plugin/items/cpu/cpu_flags.h"

namespace {

// MSR_PLATFORM_INFO, bit 28: the turbo ratio limits are programmable.
constexpr uint32_t kPlatformInfoMsr = 0xCE;
constexpr uint64_t kProgrammableRatioLimits = 1ull << 28;

// The CPU core voltage mode of the CPU tuning group; 0 lets the mode field
// of "Zephyr Overclocking" speak for itself.
constexpr uint32_t kCoreVoltageModeId = 0x03FF0090;
// TURBO_PROFILE_SETTINGS: the profile number and its zero marker.
constexpr uint32_t kTurboProfileNumberId = 0x0B24FF00;
constexpr uint32_t kTurboProfileMarkerId = 0x0B24FF16;
constexpr int32_t kProfileNumberMask = 0xF;

[[nodiscard]] bool Succeeded(int32_t status) { return (status & ~STS_IS_DEFAULT) == STS_SUCCESS; }

// The value of a consulted item; 0 when it is absent or does not answer.
[[nodiscard]] int32_t ConsultValue(C_ITEM* item)
{
    if (!item)
        return 0;
    ITEM_STATUS status = {};
    status.status = STS_UNSET;
    item->GetItem(&status);
    return Succeeded(status.status) ? status.value : 0;
}

// Passes the caller's record to a consulted item's set; false when the item
// is absent or did not take it.
[[nodiscard]] bool PassSet(C_ITEM* item, ITEM_STATUS* status)
{
    if (!item)
        return false;
    status->status = STS_UNSET;
    item->SetItem(status);
    return Succeeded(status->status);
}

} // namespace

// ---- C_CUSTOM_RATIO_ITEM ----

C_CUSTOM_RATIO_ITEM::C_CUSTOM_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
{
    if ((ReadMsr(kPlatformInfoMsr) & kProgrammableRatioLimits) == 0)
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
}

void C_CUSTOM_RATIO_ITEM::GetItem(ITEM_STATUS* status)
{
    // The field is read (and cached) all the same; the answer does not depend on it.
    C_OCMR_SETTINGS_ITEM::GetItem(status);
    status->value = kReported;
    status->status = STS_SUCCESS;
}

void C_CUSTOM_RATIO_ITEM::SetItem(ITEM_STATUS* status)
{
    if (status->value == kIgnored) {
        status->status = STS_SUCCESS;
        return;
    }
    C_OCMR_SETTINGS_ITEM::SetItem(status);
}

// ---- C_OC_MODE_ITEM ----

void C_OC_MODE_ITEM::GetItem(ITEM_STATUS* status)
{
    int32_t const coreVoltageMode = ConsultValue(ItemAt<kCoreVoltageModeId>());
    C_OCMR_SETTINGS_ITEM::GetItem(status);
    if (!Succeeded(status->status))
        return; // the mode field did not reach us
    if (coreVoltageMode != 0)
        status->value = kManual;
    status->status = STS_SUCCESS;
}

void C_OC_MODE_ITEM::SetItem(ITEM_STATUS* status) { C_OCMR_SETTINGS_ITEM::SetItem(status); }

// ---- C_SYSTEM_PERFORMANCE_ITEM ----

void C_SYSTEM_PERFORMANCE_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = value_;
    status->status = STS_SUCCESS;
}

void C_SYSTEM_PERFORMANCE_ITEM::SetItem(ITEM_STATUS* status)
{
    value_ = static_cast<uint8_t>(status->value);
    status->status = STS_SUCCESS;
}

// ---- C_TURBO_PROFILE ----

C_TURBO_PROFILE::C_TURBO_PROFILE(const ITEM_DESCRIPTOR& descriptor)
    : C_ITEM(descriptor)
{
    Trace("C_TURBO_PROFILE::C_TURBO_PROFILE\n");
    if (GtRatioLocked == 1)
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
}

void C_TURBO_PROFILE::GetItem(ITEM_STATUS* status)
{
    Trace("C_TURBO_PROFILE::GetItem\n");
    status->value = 1;
    status->status = STS_SUCCESS;
}

void C_TURBO_PROFILE::SetItem(ITEM_STATUS* status)
{
    Trace("C_TURBO_PROFILE::SetItem\n");
    bool stored = true;
    if (status->setFlags & SET_SAVE) {
        int32_t const profile = status->value & kProfileNumberMask;
        status->value = profile;
        stored = PassSet(ItemAt<kTurboProfileNumberId>(), status);
        // The marker describes the number: it is not written when the number was not.
        if (stored) {
            status->value = profile == 0 ? 1 : 0;
            stored = PassSet(ItemAt<kTurboProfileMarkerId>(), status);
        }
    }
    Trace("apply TURBO_PROFILE_SETTINGS Done\n");
    status->status = stored ? STS_SUCCESS : STS_NOT_SUPPORT;
}
