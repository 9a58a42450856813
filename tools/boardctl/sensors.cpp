#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/sensors.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/nexd/control.h"
#include "plugin/items/monitor/sensor_table.h"

namespace boardctl {
namespace {

// What the monitor chip is called in the listing, as lm-sensors names an
// ISA chip by its address (the sensor window).
constexpr std::string_view kChipName = "hwmon-isa-0a00";
constexpr std::string_view kAdapter = "ISA adapter";

// Kinds of value (bits 23-16 of the id) of the readings.
std::string_view KindName(uint32_t id)
{
    switch (KindOf(id)) {
    case 0x03: return "temperature";
    case 0x04: return "fan";
    case 0x02: return "voltage";
    default: return "";
    }
}

// A reading or a limit in the reading's own unit: tenths of a degree, RPM, mV.
std::string ReadingText(std::string_view kind, double value)
{
    if (kind == "temperature")
        return fmt::format("{:+.1f}°C", value / 10);
    if (kind == "fan")
        return fmt::format("{:.0f} RPM", value);
    return fmt::format("{:+.2f} V", value / 1000);
}

// The sensor table keeps temperature limits in whole degrees.
double LimitInReadingUnits(std::string_view kind, int64_t limit)
{
    return kind == "temperature" ? double(limit) * 10 : double(limit);
}

size_t DisplayWidth(std::string_view text)
{
    size_t width = 0;
    for (unsigned char c : text)
        width += (c & 0xC0) != 0x80;
    return width;
}

std::string PadRight(std::string text, size_t width)
{
    const size_t w = DisplayWidth(text);
    return w < width ? text + std::string(width - w, ' ') : text;
}

std::string PadLeft(std::string text, size_t width)
{
    const size_t w = DisplayWidth(text);
    return w < width ? std::string(width - w, ' ') + text : text;
}

bool OutsideLimits(const SensorLine& line, const SENSOR_RECORD& record)
{
    const double value = line.answer.value;
    return value < LimitInReadingUnits(line.kind, record.lowLimit) || value > LimitInReadingUnits(line.kind, record.highLimit);
}

} // namespace

std::vector<SensorLine> ReadSensors(const Catalogue& catalogue)
{
    std::vector<SensorLine> lines;
    for (const Item& item : catalogue.Items()) {
        const std::string_view kind = KindName(item.id);
        if (!item.IsReading() || kind.empty())
            continue;
        lines.push_back({ &item, Get(item), std::string(kind) });
    }
    return lines;
}

std::string SensorsText(const std::vector<SensorLine>& lines)
{
    size_t labelWidth = 0;
    for (const SensorLine& line : lines)
        labelWidth = std::max(labelWidth, DisplayWidth(line.item->Label()) + 1);
    labelWidth += 2;

    std::string text = fmt::format("{}\nAdapter: {}\n", kChipName, kAdapter);
    for (const SensorLine& line : lines) {
        text += PadRight(line.item->Label() + ":", labelWidth);
        if (!line.answer.Ok()) {
            text += PadLeft("N/A", 10) + "\n";
            continue;
        }
        text += PadLeft(ReadingText(line.kind, line.answer.value), 10);
        if (const SENSOR_RECORD* record = FindSensorRecord(line.item->id)) {
            const bool temperature = line.kind == "temperature";
            text += fmt::format("  ({} = {}, {} = {})", temperature ? "low" : "min",
                ReadingText(line.kind, LimitInReadingUnits(line.kind, record->lowLimit)), temperature ? "high" : "max",
                ReadingText(line.kind, LimitInReadingUnits(line.kind, record->highLimit)));
            if (OutsideLimits(line, *record))
                text += "  ALARM";
        }
        text += "\n";
    }
    return text + "\n";
}

Json SensorsJson(const std::vector<SensorLine>& lines)
{
    Json sensors = Json::array();
    for (const SensorLine& line : lines) {
        Json entry = {
            { "id", fmt::format("0x{:08X}", line.item->id) },
            { "label", line.item->Label() },
            { "kind", line.kind },
            { "unit", line.kind == "temperature" ? "°C" : line.kind == "fan" ? "RPM" : "V" },
            { "status", StatusName(line.answer.status) },
        };
        const double scale = line.kind == "fan" ? 1 : line.kind == "temperature" ? 10 : 1000;
        entry["value"] = line.answer.Ok() ? Json(line.answer.value / scale) : Json(nullptr);
        entry["raw"] = line.answer.Ok() ? Json(line.answer.value) : Json(nullptr);
        if (const SENSOR_RECORD* record = FindSensorRecord(line.item->id)) {
            entry["low"] = LimitInReadingUnits(line.kind, record->lowLimit) / scale;
            entry["high"] = LimitInReadingUnits(line.kind, record->highLimit) / scale;
            entry["alarm"] = line.answer.Ok() && OutsideLimits(line, *record);
        }
        sensors.push_back(std::move(entry));
    }
    return { { "chip", kChipName }, { "adapter", kAdapter }, { "sensors", sensors } };
}

CLI::App* AddSensorsCommand(CLI::App& app, SensorsOptions& options)
{
    auto* sensors = app.add_subcommand("sensors", "every hardware-monitor reading with its limits, as lm-sensors prints them");
    sensors->add_flag("-w,--watch", options.watch, "refresh until interrupted; board time moves with the clock");
    sensors->add_option("-n,--interval", options.intervalSeconds, "seconds between refreshes of --watch (default 2)")
        ->check(CLI::PositiveNumber);
    sensors->add_option("--count", options.count, "stop --watch after this many refreshes");
    return sensors;
}

int RunSensors(const SessionOptions& sessionOptions, bool json, const SensorsOptions& options)
{
    std::string error;
    auto session = Session::Open(sessionOptions, &error);
    if (!session) {
        fmt::print(stderr, "boardctl: {}\n", error);
        if (json)
            fmt::print("{}\n", Json({ { "ok", false }, { "error", error } }).dump(2));
        return kNoBoard;
    }
    const bool clear = options.watch && !json && ::isatty(STDOUT_FILENO);
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(options.intervalSeconds * 1000));
    bool ok = true;
    for (unsigned n = 0; !options.watch || options.count == 0 || n < options.count; ++n) {
        if (n > 0) {
            std::this_thread::sleep_for(interval);
            vboard::AdvanceBoardTime(static_cast<uint64_t>(interval.count()));
        }
        const auto lines = ReadSensors(session->catalogue());
        ok = true;
        for (const SensorLine& line : lines)
            ok = ok && line.answer.Ok();
        if (json) {
            Json out = { { "ok", ok }, { "board", session->boardDir() }, { "boardTimeMs", vboard::BoardTimeMs() } };
            const Json readings = SensorsJson(lines);
            for (auto& [key, value] : readings.items())
                out[key] = value;
            // One document per refresh, one line each while watching.
            fmt::print("{}\n", options.watch ? out.dump() : out.dump(2));
        } else {
            if (clear)
                fmt::print("\033[H\033[2J{}", fmt::format("Every {:.1f}s: boardctl sensors    board time {:.1f} s\n\n",
                                                   options.intervalSeconds, vboard::BoardTimeMs() / 1000.0));
            fmt::print("{}", SensorsText(lines));
        }
        std::fflush(stdout);
        if (!options.watch)
            break;
    }
    return ok ? kOk : kItemFailed;
}

} // namespace boardctl
