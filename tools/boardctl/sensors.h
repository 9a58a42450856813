// `boardctl sensors`: every reading of the hardware monitor, the way
// lm-sensors' `sensors` prints them (label, value with its unit, the item's
// range as its limits, ALARM outside them), raw (-u), in Fahrenheit (-f) or
// as JSON (-j); --watch refreshes it, moving board time along with the wall
// clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardctl/host.h"
#include "tools/boardctl/monitor_chip.h"
#include "tools/boardctl/render.h"

namespace boardctl {

struct SensorsOptions {
    bool json = false;       // -j
    bool raw = false;        // -u
    bool fahrenheit = false; // -f
    bool watch = false;
    double intervalSeconds = 2.0;
    unsigned count = 0; // refreshes of --watch; 0: until interrupted
};

// One reading as `sensors` shows it.
struct SensorLine {
    const Item* item = nullptr;
    Answer answer;
    std::string kind; // "temperature", "fan", "voltage"
    bool noChip = false; // not read: the monitor chip was not identified
};

// The readings of the catalogue's sensor items, in catalogue order. None is
// read unless the chip was identified: each is then N/A. The form without a
// chip identifies it first.
[[nodiscard]] std::vector<SensorLine> ReadSensors(const Catalogue& catalogue, const MonitorChip& chip);
[[nodiscard]] std::vector<SensorLine> ReadSensors(const Catalogue& catalogue);
// The limits of a reading: the item's range, in the reading's own units.
struct SensorLimits {
    double low = 0;
    double high = 0;
};
[[nodiscard]] std::optional<SensorLimits> LimitsOf(const Item& item);
// The text `sensors` prints for them: readings with limits, or raw (-u).
[[nodiscard]] std::string SensorsText(const std::vector<SensorLine>& lines, bool fahrenheit = false);
[[nodiscard]] std::string SensorsRawText(const std::vector<SensorLine>& lines, bool fahrenheit = false);
[[nodiscard]] Json SensorsJson(const std::vector<SensorLine>& lines, bool fahrenheit = false);
// {"identified", "chipId", "problem"} of the chip, for --json.
[[nodiscard]] Json MonitorChipJson(const MonitorChip& chip);

// Adds the subcommand; RunSensors runs it when it was parsed.
CLI::App* AddSensorsCommand(CLI::App& app, SensorsOptions& options);
[[nodiscard]] int RunSensors(const SessionOptions& session, bool json, const SensorsOptions& options);

} // namespace boardctl
