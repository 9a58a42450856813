// Setting profiles: every settable item's value on a board, kept as JSON so
// that users can keep and share their settings, and loaded back onto a board
// whose items and ranges match.
//
//   { "format": "boardctl-profile-1",
//     "items": [ { "id": "0x0E080020", "name": "CPU Load-line Calibration",
//                  "value": 3, "text": "Level 4",
//                  "range": { "rangeStart": "0x00000000", "rangeStep": 0, "rangeCount": 7,
//                             "options": [ "Level 1", ... ] } },
//                { "id": "0x030D0022", "name": "CPU System Agent Voltage(Adaptive)",
//                  "subItems": [ { "key": 0, "value": 0, "text": "0 mV",
//                                  "range": { "rangeStart": ..., "rangeStep": 1, "rangeCount": 1000 } }, ... ] } ] }
//
// "value" is the index the item takes; "text" is the same value as a user
// reads it (label or units) and is not read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/boardctl/host.h"
#include "tools/boardctl/render.h"

namespace boardctl {

inline constexpr std::string_view kProfileFormat = "boardctl-profile-1";

// Why the item has no place in a profile (a header, read-only, a live
// reading), or nullopt for a setting.
[[nodiscard]] std::optional<std::string> WhyNotSetting(const Item& item);

struct SubSetting {
    int32_t key = 0;
    int32_t value = 0;
    Range range; // the sub-item's range on this board
};

// The value a profile gives one item of this board.
struct Setting {
    const Item* item = nullptr;
    int32_t value = 0;                // plain items
    std::vector<SubSetting> subItems; // list-valued items, by key
};

// The setting as a user reads it: "Level 4", "1.200 V", "offset: -10 mV, target: ...".
[[nodiscard]] std::string SettingText(const Setting& setting);
// What an answer of the setting's item shows, in the same form.
[[nodiscard]] std::string AnsweredText(const Setting& setting, const Answer& answer);
// Whether a successful answer of the item shows the setting's value.
[[nodiscard]] bool Holds(const Setting& setting, const Answer& answer);

// Writes the setting through the item's set callback. A list-valued item gets
// its sub-items as (key, value) pairs ended by a key of -1.
[[nodiscard]] Answer Apply(const Setting& setting, uint32_t setFlags);

struct Skipped {
    const Item* item;
    std::string reason;
};

struct Capture {
    Json profile;
    size_t kept = 0;
    std::vector<Skipped> skipped;                       // settings a profile cannot keep
    std::vector<std::pair<const Item*, Answer>> failed; // settings whose read failed
};

// Reads every setting of the catalogue into a profile.
[[nodiscard]] Capture CaptureProfile(const Catalogue& catalogue);

struct Match {
    std::vector<Setting> settings;          // in catalogue order
    std::vector<std::string> problems;      // why the profile does not fit this board
    std::vector<const Item*> notInProfile;  // settings of the board the profile leaves alone
};

// Checks a profile against the board's catalogue: every item must exist with
// the same name and range, be a setting, and take the profile's value. List
// items are read to learn their sub-items' ranges.
[[nodiscard]] Match MatchProfile(const nlohmann::json& profile, const Catalogue& catalogue);

} // namespace boardctl
