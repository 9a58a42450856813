// `boardctl sensors`: every reading of the hardware monitor, the way
// lm-sensors' `sensors` prints them (label, value with its unit, the sensor
// table's limits, ALARM outside them), or as JSON; --watch refreshes it,
// moving board time along with the wall clock.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardctl/host.h"
#include "tools/boardctl/render.h"

namespace boardctl {

struct SensorsOptions {
    bool watch = false;
    double intervalSeconds = 2.0;
    unsigned count = 0; // refreshes of --watch; 0: until interrupted
};

// One reading as `sensors` shows it.
struct SensorLine {
    const Item* item = nullptr;
    Answer answer;
    std::string kind; // "temperature", "fan", "voltage"
};

// The readings of the catalogue's sensor items, in catalogue order.
[[nodiscard]] std::vector<SensorLine> ReadSensors(const Catalogue& catalogue);
// The text `sensors` prints for them.
[[nodiscard]] std::string SensorsText(const std::vector<SensorLine>& lines);
[[nodiscard]] Json SensorsJson(const std::vector<SensorLine>& lines);

// Adds the subcommand; RunSensors runs it when it was parsed.
CLI::App* AddSensorsCommand(CLI::App& app, SensorsOptions& options);
[[nodiscard]] int RunSensors(const SessionOptions& session, bool json, const SensorsOptions& options);

} // namespace boardctl
