// The board's fan headers and their PWM/DC switching circuits.
//
// A header drives its fan with a PWM signal or with a variable DC voltage.
// Which one is selected by up to two Super I/O GPIO lines:
//   level line   driven high selects PWM, driven low DC
//   clamp line   released (an input) for PWM, driven low for DC
// The header switches to PWM when the level line drives high and the clamp
// line (if it has one) is released, to DC when both drive low; any other
// combination leaves it in the mode it had. Its sense pad, a PCH GPIO pad,
// reports the mode as its input level (1 = PWM, 0 = DC). A header's
// low-speed switch is its bit in Super I/O LDN 0x0D register 0xE1.
//
// At power-on the firmware drives the lines to each header's power-on mode.
// The mode lives in the shared registers, so every process sees a switch.
//
// Named fault "fan_headers.stuck": a header name, a list of names, or true
// for every header -- those headers stay in their mode whatever the lines do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

class PchGpio;
class SuperIo;

class PLATFORM_IMPORT FanHeaders final : public Device {
public:
    static constexpr uint8_t kNoControlBank = 0xFF;
    static constexpr size_t kMaxHeaders = 8;

    struct Header {
        std::string name;
        uint8_t controlBank;                // monitor-chip bank of its fan controller
        std::optional<uint8_t> levelPin;    // Super I/O pin group * 10 + bit
        std::optional<uint8_t> clampPin;
        std::optional<uint32_t> sensePad;   // PCH pad identifier
        uint8_t switchMask;                 // bit in LDN 0x0D register 0xE1; 0: none
        bool powerOnPwm;
    };

    // description: [{"name": "Chassis Fan 1", "control_bank": "0x01", "level_pin": 50,
    //   "clamp_pin": 52, "sense_pad": "0x080B000D", "switch_mask": "0x01", "mode": "dc"}, ...]
    // Built after the Super I/O chip and the PCH GPIO pads.
    FanHeaders(Board& board, const nlohmann::json& description, SuperIo& superIo, PchGpio& gpio);

    [[nodiscard]] const std::vector<Header>& Headers() const { return headers_; }
    // The header's index, or -1.
    [[nodiscard]] int Find(const std::string& name) const;
    [[nodiscard]] bool Pwm(size_t header) const;
    [[nodiscard]] bool LowSpeed(size_t header) const;
    // Mode changes of the header since power-on (board-wide).
    [[nodiscard]] uint32_t Switches(size_t header) const;

    // Drives the header's lines to a mode, as the firmware does at power-on
    // for a mode its setup fixes; the header follows its lines as it always
    // does (one without lines, or stuck, keeps its mode).
    void DriveMode(size_t header, bool pwm);

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    void DriveLines(const Header& header, bool pwm);
    struct Registers {
        uint8_t pwm[kMaxHeaders];
        uint32_t switches[kMaxHeaders];
    };
    static_assert(sizeof(Registers) == 8 + 4 * 8);

    [[nodiscard]] bool Stuck(const Header& header) const;
    // Follows the lines after a Super I/O register write.
    void Follow();
    void SetMode(size_t header, bool pwm);

    SuperIo& superIo_;
    PchGpio& gpio_;
    std::vector<Header> headers_;
    Registers& regs_;
};

} // namespace vboard
