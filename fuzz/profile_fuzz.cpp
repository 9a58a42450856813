// Profile files as boardctl profile load reads them: the JSON text, then the
// checks against the board's items (MatchProfile) up to the point where the
// settings would be written, on a catalogue of the item shapes the plug-in
// registers.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/tool_items.h"
#include "tools/boardctl/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto profile = nlohmann::json::parse(data, data + size, nullptr, false);
    if (profile.is_discarded())
        return 0;
    const auto match = boardctl::MatchProfile(profile, fuzz::ToolCatalogue());
    for (const auto& setting : match.settings) {
        // A setting that passed the checks lies inside its item's range.
        const auto& item = *setting.item;
        if (!item.IsList() && item.range.count && (setting.value < 0 || uint32_t(setting.value) >= item.range.count))
            __builtin_trap();
        (void)boardctl::SettingText(setting);
    }
    return 0;
}
