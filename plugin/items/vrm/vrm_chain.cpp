// Group 0x0E, the voltage regulator options. Built after the CPU tuning
// group, whose graphics checks decide whether the graphics load-line item is
// offered.
#include "plugin/core/item_chains.h"
#include "plugin/core/setup_variables.h"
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

// The firmware setting bytes of "VARSTORE_OCMR_SETTINGS_NAME"; setting n
// stands for option n - 1.
constexpr uint32_t kByte = 1;
constexpr uint32_t kOneBased = 1;
constexpr uint32_t kCpuLoadLineOffset = 0x48F;
constexpr uint32_t kPowerPhaseOffset = 0x498;
constexpr uint32_t kGraphicsLoadLineOffset = 0x49C;

template <const ITEM_DESCRIPTOR& Descriptor, uint32_t Offset>
void BuildVrmOption()
{
    SetupVariable const& settings = SetupVariableOf(SetupVariableId::OcmrSettings);
    BuildRegisteredItem<Descriptor, C_VRM_OPTION_ITEM>(settings.name, settings.guid, kByte, Offset, kOneBased);
}

} // namespace

constinit const ItemBuilder kVrmChain[] = {
    &RegisteredBuilder<kVrmHeader, C_HEADER_ITEM>,
    &BuildVrmOption<kCpuLoadLine, kCpuLoadLineOffset>,
    &BuildVrmOption<kPowerPhase, kPowerPhaseOffset>,
    &BuildVrmOption<kGraphicsLoadLine, kGraphicsLoadLineOffset>,
    nullptr,
};
