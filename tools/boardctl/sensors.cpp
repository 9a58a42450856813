#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/sensors.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/nexd/control.h"

namespace boardctl {
namespace {

// What the monitor chip is called in the listing, as lm-sensors names an
// ISA chip by its address (the sensor window).
constexpr std::string_view kChipName = "hwmon-isa-0a00";
constexpr std::string_view kAdapter = "ISA adapter";

// Kinds of value (bits 23-16 of the id) of the readings.
std::string_view KindName(uint32_t id)
{
    // The empty name marks kinds that are not listed; ReadSensors drops items that get it.
    switch (KindOf(id)) {
    case 0x03: return "temperature";
    case 0x04: return "fan";
    case 0x02: return "voltage";
    default: return "";
    }
}

// A reading or a limit in the reading's own unit (tenths of a degree, RPM,
// mV) as a number in the shown unit: degrees (Celsius or Fahrenheit), RPM, V.
double Shown(std::string_view kind, double value, bool fahrenheit)
{
    // The value is a double, so the divisions keep their fractions: 450 tenths become 45.0 °C, or
    // 45 * 9 / 5 + 32 = 113.0 °F.
    if (kind == "temperature")
        return fahrenheit ? value / 10 * 9 / 5 + 32 : value / 10;
    return kind == "fan" ? value : value / 1000;
}

// Temperatures and voltages carry a sign even when positive: 450 gives "+45.0°C" and 1200 mV gives
// "+1.20 V". Fan speeds have none.
std::string ReadingText(std::string_view kind, double value, bool fahrenheit)
{
    if (kind == "temperature")
        return fmt::format("{:+.1f}°{}", Shown(kind, value, fahrenheit), fahrenheit ? 'F' : 'C');
    if (kind == "fan")
        return fmt::format("{:.0f} RPM", value);
    return fmt::format("{:+.2f} V", Shown(kind, value, fahrenheit));
}

// Counts the bytes that start a UTF-8 character by leaving out continuation bytes, whose top two
// bits are 10. The degree sign takes two bytes but one column, so "+45.0°C" is 8 bytes long and 7
// wide; padding by bytes would put the columns out of line.
size_t DisplayWidth(std::string_view text)
{
    size_t width = 0;
    for (unsigned char c : text)
        width += (c & 0xC0) != 0x80;
    return width;
}

// Text that is already wide enough comes back whole; nothing is cut. PadLeft does the same.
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

// A value equal to a limit is still inside. Both sides are in the reading's own unit, so callers
// pass limits from LimitsOf before Shown converts them. The answer must have succeeded, which the
// callers check first.
bool OutsideLimits(const SensorLine& line, const SensorLimits& limits)
{
    const double value = line.answer.value;
    return value < limits.low || value > limits.high;
}

std::string_view RawPrefix(std::string_view kind)
{
    return kind == "temperature" ? "temp" : kind == "fan" ? "fan" : "in";
}

} // namespace

std::vector<SensorLine> ReadSensors(const Catalogue& catalogue, const MonitorChip& chip)
{
    std::vector<SensorLine> lines;
    for (const Item& item : catalogue.Items()) {
        const std::string_view kind = KindName(item.id);
        if (!item.IsReading() || kind.empty())
            continue;
        if (chip.identified)
            lines.push_back({ &item, Get(item), std::string(kind) });
        else
            lines.push_back({ &item, Answer {}, std::string(kind), true });
    }
    return lines;
}

std::vector<SensorLine> ReadSensors(const Catalogue& catalogue) { return ReadSensors(catalogue, IdentifyMonitorChip()); }

Json MonitorChipJson(const MonitorChip& chip)
{
    Json json = { { "identified", chip.identified } };
    json["chipId"] = chip.idRead ? Json(fmt::format("0x{:04X}", chip.chipId)) : Json(nullptr);
    if (!chip.identified)
        json["problem"] = chip.problem;
    return json;
}

// The range comes first if it has a grid; otherwise the display limits are used. Display limits
// that are equal or reversed count as absent, and the reading is then shown without limits or
// alarm.
std::optional<SensorLimits> LimitsOf(const Item& item)
{
    if (item.range.HasGrid())
        return SensorLimits { double(item.range.first), double(item.range.LastRaw()) };
    if (item.displayMax > item.displayMin)
        return SensorLimits { double(item.displayMin), double(item.displayMax) };
    return std::nullopt;
}

std::string SensorsText(const std::vector<SensorLine>& lines, bool fahrenheit)
{
    size_t labelWidth = 0;
    // The added 1 is for the colon and the 2 after the loop for the gap: a longest label of 8
    // columns gives a label column of 11.
    for (const SensorLine& line : lines)
        labelWidth = std::max(labelWidth, DisplayWidth(line.item->Label()) + 1);
    labelWidth += 2;

    std::string text = fmt::format("{}\nAdapter: {}\n", kChipName, kAdapter);
    for (const SensorLine& line : lines) {
        text += PadRight(line.item->Label() + ":", labelWidth);
        // A failed reading keeps its place in the listing but shows neither limits nor an alarm.
        if (!line.answer.Ok()) {
            text += PadLeft("N/A", 10) + "\n";
            continue;
        }
        text += PadLeft(ReadingText(line.kind, line.answer.value, fahrenheit), 10);
        if (auto limits = LimitsOf(*line.item)) {
            const bool temperature = line.kind == "temperature";
            text += fmt::format("  ({} = {}, {} = {})", temperature ? "low" : "min",
                ReadingText(line.kind, limits->low, fahrenheit), temperature ? "high" : "max",
                ReadingText(line.kind, limits->high, fahrenheit));
            if (OutsideLimits(line, *limits))
                text += "  ALARM";
        }
        text += "\n";
    }
    return text + "\n";
}

std::string SensorsRawText(const std::vector<SensorLine>& lines, bool fahrenheit)
{
    std::string text = fmt::format("{}\nAdapter: {}\n", kChipName, kAdapter);
    // One counter for each kind, starting from zero on first use, so the names run temp1, temp2,
    // fan1, in1.
    std::map<std::string, unsigned> numbers;
    for (const SensorLine& line : lines) {
        // The number is taken before the answer is checked, so a failed reading uses up its number
        // and those after it keep their names from one refresh to the next.
        const std::string name = fmt::format("{}{}", RawPrefix(line.kind), ++numbers[line.kind]);
        text += line.item->Label() + ":\n";
        if (!line.answer.Ok())
            continue; // sensors -u leaves out what it cannot read
        text += fmt::format("  {}_input: {:.3f}\n", name, Shown(line.kind, line.answer.value, fahrenheit));
        if (auto limits = LimitsOf(*line.item)) {
            text += fmt::format("  {}_min: {:.3f}\n", name, Shown(line.kind, limits->low, fahrenheit));
            text += fmt::format("  {}_max: {:.3f}\n", name, Shown(line.kind, limits->high, fahrenheit));
            text += fmt::format("  {}_alarm: {:.3f}\n", name, OutsideLimits(line, *limits) ? 1.0 : 0.0);
        }
    }
    return text + "\n";
}

Json SensorsJson(const std::vector<SensorLine>& lines, bool fahrenheit)
{
    Json sensors = Json::array();
    for (const SensorLine& line : lines) {
        Json entry = {
            { "id", fmt::format("0x{:08X}", line.item->id) },
            { "label", line.item->Label() },
            { "kind", line.kind },
            { "unit", line.kind == "temperature" ? (fahrenheit ? "°F" : "°C") : line.kind == "fan" ? "RPM" : "V" },
            { "status", line.noChip ? std::string("NO_MONITOR_CHIP") : std::string(StatusName(line.answer.status)) },
        };
        entry["value"] = line.answer.Ok() ? Json(Shown(line.kind, line.answer.value, fahrenheit)) : Json(nullptr);
        entry["raw"] = line.answer.Ok() ? Json(line.answer.value) : Json(nullptr);
        if (auto limits = LimitsOf(*line.item)) {
            entry["low"] = Shown(line.kind, limits->low, fahrenheit);
            entry["high"] = Shown(line.kind, limits->high, fahrenheit);
            entry["alarm"] = line.answer.Ok() && OutsideLimits(line, *limits);
        }
        sensors.push_back(std::move(entry));
    }
    return { { "chip", kChipName }, { "adapter", kAdapter }, { "sensors", sensors } };
}

// The parser writes into options while parsing, so the object must outlive it.
CLI::App* AddSensorsCommand(CLI::App& app, SensorsOptions& options)
{
    auto* sensors = app.add_subcommand("sensors", "every hardware-monitor reading with its limits, as lm-sensors prints them");
    sensors->add_flag("-w,--watch", options.watch, "refresh until interrupted; board time moves with the clock");
    sensors->add_option("-n,--interval", options.intervalSeconds, "seconds between refreshes of --watch (default 2)")
        ->check(CLI::PositiveNumber);
    auto* count = sensors->add_option("--count", options.count, "stop --watch after this many refreshes");
    // The --watch option is looked up by name, so it must be added before this line. A --count
    // without --watch is rejected by the parser.
    count->needs(sensors->get_option("--watch"));
    sensors->add_flag("-j", options.json, "print JSON (as --json)");
    sensors->add_flag("-u", options.raw, "raw output: one value a line, named as the kernel's hwmon files");
    sensors->add_flag("-f,--fahrenheit", options.fahrenheit, "temperatures in degrees Fahrenheit");
    return sensors;
}

int RunSensors(const SessionOptions& sessionOptions, bool jsonFlag, const SensorsOptions& options)
{
    const bool json = jsonFlag || options.json;
    std::string error;
    auto session = Session::Open(sessionOptions, &error);
    if (!session) {
        fmt::print(stderr, "boardctl: {}\n", error);
        if (json)
            fmt::print("{}\n", Json({ { "ok", false }, { "error", error } }).dump(2));
        return kNoBoard;
    }
    const bool clear = options.watch && !json && ::isatty(STDOUT_FILENO);
    // Once: the chip does not change while the tool runs.
    const MonitorChip chip = IdentifyMonitorChip();
    if (!chip.identified)
        fmt::print(stderr, "boardctl: no readings: {}\n", chip.problem);
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(options.intervalSeconds * 1000));
    bool ok = true;
    for (unsigned n = 0; !options.watch || options.count == 0 || n < options.count; ++n) {
        if (n > 0) {
            std::this_thread::sleep_for(interval);
            vboard::AdvanceBoardTime(static_cast<uint64_t>(interval.count()));
        }
        const auto lines = ReadSensors(session->catalogue(), chip);
        ok = true;
        for (const SensorLine& line : lines)
            ok = ok && line.answer.Ok();
        if (json) {
            Json out = { { "ok", ok }, { "board", session->boardDir() }, { "boardTimeMs", vboard::BoardTimeMs() },
                { "monitor", MonitorChipJson(chip) } };
            const Json readings = SensorsJson(lines, options.fahrenheit);
            for (auto& [key, value] : readings.items())
                out[key] = value;
            // One document per refresh, one line each while watching.
            fmt::print("{}\n", options.watch ? out.dump() : out.dump(2));
        } else {
            if (clear)
                fmt::print("\033[H\033[2J{}", fmt::format("Every {:.1f}s: boardctl sensors    board time {:.1f} s\n\n",
                                                   options.intervalSeconds, vboard::BoardTimeMs() / 1000.0));
            fmt::print("{}", options.raw ? SensorsRawText(lines, options.fahrenheit) : SensorsText(lines, options.fahrenheit));
        }
        std::fflush(stdout);
        if (!options.watch)
            break;
    }
    return ok ? kOk : kItemFailed;
}

} // namespace boardctl
