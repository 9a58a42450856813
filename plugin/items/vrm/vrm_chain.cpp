// Group 0x0E, the voltage regulator options. Built after the CPU tuning
// group, whose graphics checks decide whether the graphics load-line item is
// offered.
#include "plugin/core/item_chains.h"
#include "plugin/items/vrm/vrm_option_item.h"

namespace {

// Option labels, by index.
constinit const char* const kLoadLineOptions[] = {
    "Level 1", "Level 2", "Level 3", "Level 4", "Level 5", "Level 6", "Level 7",
};
constinit const char* const kPhaseOptions[] = { "Standard", "Extreme" };

// clang-format off
constexpr ITEM_DESCRIPTOR kVrmHeader       = { .id = 0x0E0600A0, .flags = ITEM_FLAG_READ_ONLY, .defaultValue = 3 };
constexpr ITEM_DESCRIPTOR kCpuLoadLine     = { .id = 0x0E080020, .name = "CPU Load-line Calibration",
                                               .rangeCount = 7, .optionNames = kLoadLineOptions };
constexpr ITEM_DESCRIPTOR kPowerPhase      = { .id = 0x0E080026, .name = "CPU Power Phase Control",
                                               .rangeCount = 2, .optionNames = kPhaseOptions };
constexpr ITEM_DESCRIPTOR kGraphicsLoadLine = { .id = 0x0E08002A, .name = "CPU Graphics Load-line Calibration",
                                               .rangeCount = 7, .optionNames = kLoadLineOptions };
// clang-format on

} // namespace

constinit const ItemBuilder kVrmChain[] = {
#define ITEM_ROWS_VRM
#include "plugin/core/item_chain_view.h"
    nullptr,
};
