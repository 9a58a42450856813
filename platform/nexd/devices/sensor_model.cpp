/*
 * Computes sensor readings purely from the description, the given time and the caller's inputs, so
 * the same arguments give the same result if the input callbacks do. The constructor validates and
 * stores the sensors; Register and Readings then share the same calculations for temperatures,
 * fans and voltages. Fan speeds depend on temperatures through SourceCelsius, which looks at the
 * model's own sensors before asking the outside source.
 */
#include "platform/nexd/devices/sensor_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// A sine between -1 and 1. Taking the remainder first keeps the angle small and precise however
// long the board has run. periodMs must not be 0.
double Wave(uint64_t nowMs, uint64_t periodMs, double phase)
{
    return std::sin(kTwoPi * double(nowMs % periodMs) / double(periodMs) + phase);
}

uint8_t RegisterOf(const nlohmann::json& entry, const std::string& what)
{
    const uint64_t reg = ParseU64(entry.at("register"));
    if (reg > 0xFF)
        throw std::runtime_error("hw_monitor: " + what + ": register is not a byte");
    return static_cast<uint8_t>(reg);
}

// Plain JSON numbers keep their fraction and sign; other values go through ParseU64. A key set to
// null counts as missing.
double Number(const nlohmann::json& entry, const char* key, double fallback)
{
    if (!entry.contains(key) || entry.at(key).is_null())
        return fallback;
    const auto& v = entry.at(key);
    return v.is_number() ? v.get<double>() : double(ParseU64(v));
}

} // namespace

SensorModel::SensorModel(const nlohmann::json& description)
{
    for (const auto& t : description.value("temperatures", nlohmann::json::array())) {
        const std::string name = t.at("name").get<std::string>();
        // The period is raised to at least 1 because Wave divides by it.
        temperatures_.push_back({ name, RegisterOf(t, name), static_cast<uint8_t>(ParseU64(t, "selector", 0xFF)),
            Number(t, "celsius", 40), Number(t, "swing", 0), std::max<uint64_t>(1, ParseU64(t, "period_ms", 60000)) });
    }
    for (const auto& f : description.value("fans", nlohmann::json::array())) {
        const std::string name = f.at("name").get<std::string>();
        const std::string type = f.value("type", "pwm");
        if (type != "pwm" && type != "dc")
            throw std::runtime_error("hw_monitor: " + name + ": type is \"pwm\" or \"dc\"");
        // A missing or null header becomes -1, which RpmAt takes as a fan that no controller
        // drives.
        const int header = f.contains("header") && !f.at("header").is_null() ? int(ParseU64(f.at("header"))) : -1;
        fans_.push_back({ name, RegisterOf(f, name), header, f.value("present", true), type == "dc",
            Number(f, "min_rpm", 600), Number(f, "max_rpm", 1800) });
    }
    for (const auto& v : description.value("voltages", nlohmann::json::array())) {
        const std::string name = v.at("name").get<std::string>();
        double upper = 0, lower = 0;
        if (v.contains("divider")) {
            upper = Number(v.at("divider"), "upper", 0);
            lower = Number(v.at("divider"), "lower", 0);
            // A zero lower resistor would turn every voltage into an input of 0. Both at 0 is
            // allowed and means no divider.
            if (upper != 0 && lower == 0)
                throw std::runtime_error("hw_monitor: " + name + ": the divider needs a lower resistor");
        }
        voltages_.push_back({ name, RegisterOf(v, name), Number(v, "mv", 0), Number(v, "ripple_mv", 0), upper, lower });
    }
    const auto curve = description.value("fan_curve", nlohmann::json::object());
    curveLowC_ = Number(curve, "low_c", 30);
    curveHighC_ = Number(curve, "high_c", 70);
    // RpmAt divides by the difference of the two, so equal values must be refused too.
    if (curveHighC_ <= curveLowC_)
        throw std::runtime_error("hw_monitor: fan_curve.high_c must lie above low_c");
}

int SensorModel::CelsiusAt(const Temperature& t, uint64_t nowMs) const
{
    // Deriving the phase from the register number keeps sensors with the same period from moving
    // in step.
    const double phase = t.reg * 0.37;
    // The weights 0.8 and 0.2 add up to 1, so the reading stays within swing of celsius before
    // rounding. The + 1 keeps the faster period above 0 when periodMs is under 4.
    const double c = t.celsius + t.swing * (0.8 * Wave(nowMs, t.periodMs, phase) + 0.2 * Wave(nowMs, t.periodMs / 4 + 1, 2 * phase));
    return std::clamp(int(std::lround(c)), -128, 127);
}

// The first temperature with a matching selector wins. Nullopt means the source gives no reading,
// and RpmAt then leaves it out of the comparison.
std::optional<double> SensorModel::SourceCelsius(uint8_t selector, uint64_t nowMs, const Inputs& inputs) const
{
    for (const Temperature& t : temperatures_) {
        if (t.selector == selector)
            return CelsiusAt(t, nowMs);
    }
    if (inputs.externalCelsius)
        return inputs.externalCelsius(selector);
    return std::nullopt;
}

uint32_t SensorModel::RpmAt(const Fan& fan, uint64_t nowMs, const Inputs& inputs) const
{
    if (!fan.present)
        return 0;
    Drive drive;
    if (fan.header >= 0 && inputs.drive)
        drive = inputs.drive(fan.header);
    // Full speed is the starting point and is lowered only if the fan can be controlled and at
    // least one source has a reading.
    double rpm = fan.maxRpm;
    // Drive defaults to PWM, so a dc fan also stays at full speed when no drive callback is
    // supplied.
    if (fan.header >= 0 && !(drive.pwm && fan.dcOnly)) {
        std::optional<double> hottest;
        for (uint8_t selector : drive.selectors) {
            if (auto c = SourceCelsius(selector, nowMs, inputs); c && (!hottest || *c > *hottest))
                hottest = c;
        }
        if (hottest) {
            // At 50 degrees on a 30 to 70 curve the duty is 0.5, so a 600 to 1800 rpm fan runs at
            // 1200, or at 1050 with the low-speed floor of 300. Outside the curve the duty stays
            // at 0 or 1.
            const double duty = std::clamp((*hottest - curveLowC_) / (curveHighC_ - curveLowC_), 0.0, 1.0);
            const double floor = drive.lowSpeed ? fan.minRpm / 2 : fan.minRpm;
            rpm = floor + (fan.maxRpm - floor) * duty;
        }
    }
    rpm *= 1 + 0.006 * Wave(nowMs, 2300, fan.reg * 0.91);
    // The speed must fit the two register bytes that Register splits it into.
    return static_cast<uint32_t>(std::clamp(std::lround(rpm), 0L, 0xFFFFL));
}

double SensorModel::MvAt(const Voltage& v, uint64_t nowMs) const { return v.mv + v.rippleMv * Wave(nowMs, 7700, v.reg * 1.3); }

uint8_t SensorModel::VoltageCount(const Voltage& v, double mv)
{
    static constexpr uint8_t kWideRegs[] = { 0x02, 0x03, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x10 };
    const bool wide = std::find(std::begin(kWideRegs), std::end(kWideRegs), v.reg) != std::end(kWideRegs);
    // The divider scales the voltage before counting: 12000 mV through 10 and 1 gives about 1091
    // mV, which is 136 in 8 mV steps or 68 in 16 mV steps.
    const double input = v.upper == 0 && v.lower == 0 ? mv : mv * v.lower / (v.upper + v.lower);
    return static_cast<uint8_t>(std::clamp(std::lround(input / (wide ? 16 : 8)), 0L, 255L));
}

// Searches temperatures, then fans, then voltages, so the earlier kind wins if two sensors claim
// one register. A negative temperature comes out in two's complement: -5 reads as 0xFB.
uint8_t SensorModel::Register(uint8_t reg, uint64_t nowMs, const Inputs& inputs) const
{
    for (const Temperature& t : temperatures_) {
        if (t.reg == reg)
            return static_cast<uint8_t>(CelsiusAt(t, nowMs));
    }
    for (const Fan& f : fans_) {
        if (f.reg == reg || f.reg + 1 == reg) {
            const uint32_t rpm = RpmAt(f, nowMs, inputs);
            // 1200 rpm is 0x04B0, read as 0x04 and then 0xB0. Each byte computes the speed anew,
            // so the two belong together only if nowMs and the inputs are the same.
            return static_cast<uint8_t>(f.reg == reg ? rpm >> 8 : rpm);
        }
    }
    for (const Voltage& v : voltages_) {
        if (v.reg == reg)
            return VoltageCount(v, MvAt(v, nowMs));
    }
    return 0;
}

nlohmann::json SensorModel::Readings(uint64_t nowMs, const Inputs& inputs) const
{
    nlohmann::json out = nlohmann::json::object();
    for (const Temperature& t : temperatures_)
        out[t.name] = { { "celsius", CelsiusAt(t, nowMs) } };
    for (const Fan& f : fans_)
        out[f.name] = { { "rpm", RpmAt(f, nowMs, inputs) } };
    for (const Voltage& v : voltages_)
        out[v.name] = { { "mv", std::lround(MvAt(v, nowMs)) } };
    return out;
}

} // namespace vboard
