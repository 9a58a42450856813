// Group 0x09 (overclocking profile) and group 0x0B (power options). Both run
// after the CPU tuning group: "Zephyr Overclocking" consults its core
// voltage mode, "Set Turbo Profile" its graphics ratio lock.
#include "plugin/core/item_chains.h"
#include "plugin/core/variable_item.h"
#include "plugin/items/power/power_save_item.h"
#include "plugin/items/power/profile_items.h"

namespace {

// Option labels of "Zephyr Overclocking", by value; 2 and 4 have none.
constinit const char* const kOcModeOptions[] = { "Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP" };

// clang-format off
constexpr ITEM_DESCRIPTOR kProfileHeader   = { .id = 0x090600A0, .flags = ITEM_FLAG_READ_ONLY, .defaultValue = 1 };
// C_CUSTOM_RATIO_ITEM's constructor adds ITEM_FLAG_INTERNAL to its own descriptor when bit 28 of
// MSR 0xCE is clear, so the flags given here are only the starting point.
constexpr ITEM_DESCRIPTOR kCustomRatio     = { .id = 0x09060001, .name = "Customized ratio setting",
                                               .flags = ITEM_FLAG_READ_ONLY, .rangeCount = 4 };
// The count takes in the two unlabelled values, because a value is also its index into
// kOcModeOptions: 5 picks "Memory EPP". Dropping the null entries would shift the labels.
constexpr ITEM_DESCRIPTOR kOcMode          = { .id = 0x09080000, .name = "Zephyr Overclocking",
                                               .rangeCount = 6, .optionNames = kOcModeOptions };

constexpr ITEM_DESCRIPTOR kPowerHeader     = { .id = 0x0B0600A0, .flags = ITEM_FLAG_READ_ONLY, .defaultValue = 3 };
// Bound to no variable: a set keeps the low byte of the value in the item itself, so 256 reads
// back as 0.
constexpr ITEM_DESCRIPTOR kSystemPerformance = { .id = 0x0B060001, .name = "System Performance", .flags = ITEM_FLAG_RUNTIME };
// A set with SET_SAVE keeps the low four bits of the value, so 18 is stored as profile 2. A get
// answers 1 whatever was stored.
constexpr ITEM_DESCRIPTOR kTurboProfile    = { .id = 0x0B060024, .name = "Set Turbo Profile", .rangeStep = 1, .rangeCount = 3 };

// The ids from here to kHotPlug6 are repeated in kCombinations of power_save_item.cpp, which
// writes these sixteen items by slot; an id has to change in both places.
constexpr ITEM_DESCRIPTOR kSpeedStep       = { .id = 0x0B070060, .name = "Intel(R) SpeedStep(tm)" };
// "Set Power Save C-state" writes 1 here to save power and 255 for off. It reads as 1 only while
// this item is 1 and kPackageCLimit is 6.
constexpr ITEM_DESCRIPTOR kCStates         = { .id = 0x0B070061, .name = "CPU C states" };
constexpr ITEM_DESCRIPTOR kPackageCLimit   = { .id = 0x0B070062, .name = "Package C State Limit" };
constexpr ITEM_DESCRIPTOR kPcieNativePm    = { .id = 0x0B070063, .name = "PCI Express Native Power Management" };
constexpr ITEM_DESCRIPTOR kNativeAspm      = { .id = 0x0B070064, .name = "Native ASPM" };
constexpr ITEM_DESCRIPTOR kPchDmiAspm      = { .id = 0x0B070065, .name = "PCH DMI ASPM" };
// The off combination writes 4 here, where the other ASPM items get 0.
constexpr ITEM_DESCRIPTOR kAspm            = { .id = 0x0B070066, .name = "ASPM" };
constexpr ITEM_DESCRIPTOR kDmiAspm         = { .id = 0x0B070067, .name = "DMI ASPM" };
constexpr ITEM_DESCRIPTOR kDmiGen3Aspm     = { .id = 0x0B070068, .name = "DMI Gen3 ASPM" };
// The power-saving combination writes 3 here, not the 2 that the DMI items and "ASPM" get.
constexpr ITEM_DESCRIPTOR kPegAspm         = { .id = 0x0B070069, .name = "PEG - ASPM" };
// Both combinations write 0 to all six switches, so going back to the off one does not restore an
// earlier hot plug setting.
constexpr ITEM_DESCRIPTOR kHotPlug1        = { .id = 0x0B070070, .name = "Hot Plug 1" };
constexpr ITEM_DESCRIPTOR kHotPlug2        = { .id = 0x0B070071, .name = "Hot Plug 2" };
constexpr ITEM_DESCRIPTOR kHotPlug3        = { .id = 0x0B070072, .name = "Hot Plug 3" };
constexpr ITEM_DESCRIPTOR kHotPlug4        = { .id = 0x0B070073, .name = "Hot Plug 4" };
constexpr ITEM_DESCRIPTOR kHotPlug5        = { .id = 0x0B070074, .name = "Hot Plug 5" };
constexpr ITEM_DESCRIPTOR kHotPlug6        = { .id = 0x0B070075, .name = "Hot Plug 6" };
// Has no field of its own: it finds the other items in the item table at each get or set. If one
// of the sixteen is absent, a set still writes the rest but answers STS_NOT_SUPPORT.
constexpr ITEM_DESCRIPTOR kPowerSaveCState = { .id = 0x0B060055, .name = "Set Power Save C-state", .flags = ITEM_FLAG_RUNTIME };
// clang-format on

} // namespace

constinit const ItemBuilder kProfileChain[] = {
#define ITEM_ROWS_PROFILE
#include "plugin/core/item_chain_view.h"
    nullptr,
};

constinit const ItemBuilder kPowerChain[] = {
#define ITEM_ROWS_POWER
#include "plugin/core/item_chain_view.h"
    nullptr,
};
