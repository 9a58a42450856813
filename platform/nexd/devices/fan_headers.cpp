/*
 * Turns Super I/O GPIO line states into a PWM or DC mode for each fan header, and mirrors that
 * mode on the header's sense pad. The constructor parses and checks the description, then hooks
 * Follow to Super I/O register writes. Follow compares the lines with the switching rule and hands
 * a decided mode to SetMode, which updates the shared registers and the pad. DriveMode goes the
 * other way: it sets the lines and lets Follow draw the conclusion, so a stuck header resists it
 * too. Reset stores the power-on modes directly.
 */
#include "platform/nexd/devices/fan_headers.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"
#include "platform/nexd/devices/pch_gpio.h"
#include "platform/nexd/devices/super_io.h"

namespace vboard {
namespace {

constexpr uint8_t kFanControlLdn = 0x0D;
constexpr uint8_t kFanSwitchReg = 0xE1;
// A sense pad as the firmware leaves it: GPIO mode, output buffer off, input on.
constexpr uint32_t kSensePadDw0 = 0x44000200;

// Reads a pin written as group * 10 + bit; a missing or null key means the header has no such
// line. 52 is group 5, bit 2, while 58 is refused because a group has only bits 0 to 7.
std::optional<uint8_t> OptionalPin(const nlohmann::json& header, const char* key)
{
    if (!header.contains(key) || header.at(key).is_null())
        return std::nullopt;
    const uint64_t pin = ParseU64(header.at(key));
    if (pin / 10 >= SuperIo::kGpioGroups || pin % 10 > 7)
        throw std::runtime_error(fmt::format("fan_headers: {} {} is no Super I/O pin", key, pin));
    return static_cast<uint8_t>(pin);
}

} // namespace

FanHeaders::FanHeaders(Board& board, const nlohmann::json& description, SuperIo& superIo, PchGpio& gpio)
    : Device(board, "fan_headers")
    , superIo_(superIo)
    , gpio_(gpio)
    , regs_(Shared<Registers>())
{
    if (!description.is_array())
        throw std::runtime_error("fan_headers: a list of headers is expected");
    // The shared register block has fixed arrays of kMaxHeaders entries, indexed by header
    // position.
    if (description.size() > kMaxHeaders)
        throw std::runtime_error(fmt::format("fan_headers: at most {} headers", kMaxHeaders));
    for (const auto& h : description) {
        Header header;
        header.name = h.at("name").get<std::string>();
        header.controlBank = static_cast<uint8_t>(ParseU64(h, "control_bank", kNoControlBank));
        header.levelPin = OptionalPin(h, "level_pin");
        header.clampPin = OptionalPin(h, "clamp_pin");
        if (h.contains("sense_pad") && !h.at("sense_pad").is_null())
            header.sensePad = static_cast<uint32_t>(ParseU64(h.at("sense_pad")));
        header.switchMask = static_cast<uint8_t>(ParseU64(h, "switch_mask", 0));
        const std::string mode = h.value("mode", "pwm");
        if (mode != "pwm" && mode != "dc")
            throw std::runtime_error("fan_headers: " + header.name + ": mode is \"pwm\" or \"dc\"");
        header.powerOnPwm = mode == "pwm";
        // Follow skips headers without a level line, so a clamp line alone could never change the
        // mode.
        if (header.clampPin && !header.levelPin)
            throw std::runtime_error("fan_headers: " + header.name + ": a clamp line needs a level line");
        if (header.sensePad)
            gpio_.DefinePad(*header.sensePad, header.name + " mode sense", kSensePadDw0, header.powerOnPwm);
        headers_.push_back(std::move(header));
    }
    // Hooked last, since Follow walks headers_ and needs the finished list.
    superIo_.OnRegisterWrite([this] { Follow(); });
}

// With duplicate names the first one wins. A -1 passed on as size_t becomes a huge index, which
// the range checks in Pwm, LowSpeed, Switches and DriveMode turn away.
int FanHeaders::Find(const std::string& name) const
{
    for (size_t i = 0; i < headers_.size(); ++i) {
        if (headers_[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

bool FanHeaders::Pwm(size_t header) const { return header < headers_.size() && regs_.pwm[header]; }

bool FanHeaders::LowSpeed(size_t header) const
{
    if (header >= headers_.size() || !headers_[header].switchMask)
        return false;
    return superIo_.Reg(kFanControlLdn, kFanSwitchReg) & headers_[header].switchMask;
}

uint32_t FanHeaders::Switches(size_t header) const { return header < headers_.size() ? regs_.switches[header] : 0; }

// Looked up afresh on each call, so a changed fault counts from the next Follow. A value that is
// not a boolean, string or array holds no header.
bool FanHeaders::Stuck(const Header& header) const
{
    const nlohmann::json* fault = board_.Faults().Named(Fault::FanHeadersStuck);
    if (!fault)
        return false;
    if (fault->is_boolean())
        return fault->get<bool>();
    if (fault->is_string())
        return fault->get<std::string>() == header.name;
    if (fault->is_array()) {
        for (const auto& name : *fault) {
            if (name.is_string() && name.get<std::string>() == header.name)
                return true;
        }
    }
    return false;
}

void FanHeaders::Follow()
{
    for (size_t i = 0; i < headers_.size(); ++i) {
        const Header& h = headers_[i];
        if (!h.levelPin || Stuck(h))
            continue;
        const SioPin level = superIo_.Pin(*h.levelPin);
        // A missing clamp line counts as released, which satisfies the PWM test; the DC test below
        // therefore has to check for its absence separately.
        const SioPin clamp = h.clampPin ? superIo_.Pin(*h.clampPin) : SioPin::Released;
        // Level high with clamp low matches neither branch, so the mode holds while DriveLines is
        // halfway through changing both lines.
        if (level == SioPin::DrivesHigh && clamp == SioPin::Released)
            SetMode(i, true);
        else if (level == SioPin::DrivesLow && (!h.clampPin || clamp == SioPin::DrivesLow))
            SetMode(i, false);
    }
}

void FanHeaders::SetMode(size_t header, bool pwm)
{
    // Only a real change is counted, so repeated register writes that leave the lines as they were
    // do not raise the switch count.
    if (bool(regs_.pwm[header]) != pwm) {
        regs_.pwm[header] = pwm;
        regs_.switches[header]++;
    }
    if (headers_[header].sensePad)
        gpio_.SetInputLevel(*headers_[header].sensePad, pwm);
}

void FanHeaders::DriveLines(const Header& h, bool pwm)
{
    if (h.levelPin)
        superIo_.ConfigurePin(*h.levelPin, pwm ? SioPin::DrivesHigh : SioPin::DrivesLow);
    if (h.clampPin)
        superIo_.ConfigurePin(*h.clampPin, pwm ? SioPin::Released : SioPin::DrivesLow);
}

void FanHeaders::DriveMode(size_t header, bool pwm)
{
    if (header >= headers_.size())
        return;
    DriveLines(headers_[header], pwm);
    // Settles the mode from the lines just driven; if it is already right, SetMode counts nothing
    // more.
    Follow();
}

void FanHeaders::Reset()
{
    regs_ = Registers {};
    for (size_t i = 0; i < headers_.size(); ++i) {
        const Header& h = headers_[i];
        // Stored without SetMode, so this is not counted as a switch and also reaches headers
        // without a level line, which Follow would skip.
        regs_.pwm[i] = h.powerOnPwm;
        // The firmware drives the lines to the power-on mode.
        DriveLines(h, h.powerOnPwm);
        if (h.sensePad)
            gpio_.SetInputLevel(*h.sensePad, h.powerOnPwm);
    }
}

nlohmann::json FanHeaders::Status() const
{
    nlohmann::json headers = nlohmann::json::array();
    for (size_t i = 0; i < headers_.size(); ++i) {
        const Header& h = headers_[i];
        nlohmann::json entry = {
            { "name", h.name },
            { "mode", Pwm(i) ? "pwm" : "dc" },
            { "switches", Switches(i) },
            { "control_bank", fmt::format("{:#04x}", h.controlBank) },
        };
        if (h.switchMask)
            entry["low_speed"] = LowSpeed(i);
        if (Stuck(h))
            entry["stuck"] = true;
        headers.push_back(std::move(entry));
    }
    return { { "headers", headers } };
}

} // namespace vboard
