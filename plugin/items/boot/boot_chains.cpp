// Group 0x10 (boot options) and group 0x13 (RGB LED switches). Group 0x13
// has no header item.
#include "plugin/core/item_chains.h"
#include "plugin/core/variable_item.h"
#include "plugin/items/boot/enter_setup_item.h"

namespace {

// Option labels, by value.
constinit const char* const kFastBootOptions[] = { "Disabled", "Auto" };
// Two labels, matching the rangeCount of 2 in kBootModeAfterG3; another option needs both changed.
constinit const char* const kAfterG3Options[] = { "Normal Boot", "Fast Boot" };

// clang-format off
constexpr ITEM_DESCRIPTOR kBootHeader      = { .id = 0x100600A0, .flags = ITEM_FLAG_READ_ONLY };
// Both values of the range do the same thing, because C_ENTER_SETUP_ITEM::SetItem raises its
// request without looking at the value.
constexpr ITEM_DESCRIPTOR kEnterBiosSetting = { .id = 0x10070002, .name = "Enter Bios Setting", .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kFastBoot        = { .id = 0x10080003, .name = "Fast Boot",          .rangeCount = 2,
                                               .optionNames = kFastBootOptions };
constexpr ITEM_DESCRIPTOR kBootModeAfterG3 = { .id = 0x10080004, .name = "Boot mode afer G3",  .rangeCount = 2,
                                               .optionNames = kAfterG3Options };

// With rangeStart left at 0, step 1 and count 2 offer the values 0 and 1, and the default is the
// upper one.
constexpr ITEM_DESCRIPTOR kLedS0Switch     = { .id = 0x13060040, .name = "RGB LED S0 Switch", .defaultValue = 1,
                                               .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kLedS5Switch     = { .id = 0x13060044, .name = "RGB LED S5 Switch", .defaultValue = 1,
                                               .rangeStep = 1, .rangeCount = 2 };
// clang-format on

} // namespace

constinit const ItemBuilder kBootChain[] = {
#define ITEM_ROWS_BOOT
#include "plugin/core/item_chain_view.h"
    nullptr,
};

constinit const ItemBuilder kLedChain[] = {
#define ITEM_ROWS_LED
#include "plugin/core/item_chain_view.h"
    nullptr,
};
