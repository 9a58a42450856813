// What the hardware monitor measures: the board's temperatures, fan speeds
// and voltages as functions of board time, described by the board's
// description. The monitor chip (hw_monitor.h) turns them into its sensor
// registers.
//
//   temperature  celsius + swing * (a slow wave of period_ms, with a faster
//                ripple), whole degrees as the chip reports them
//   fan          follows its header's fan controller: the hottest of the
//                controller's temperature sources sets the duty on the fan
//                curve (no usable source: full speed); the speed runs from
//                min_rpm (halved while the header's low-speed switch is on) to
//                max_rpm. A 3-pin "dc" fan on a header in PWM mode cannot be
//                slowed and runs at max_rpm. Speeds waver by well under 1%.
//   voltage      mv + ripple_mv * a wave; the chip sees it through the divider
//                [upper, lower] (none: directly)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

class PLATFORM_IMPORT SensorModel {
public:
    struct Temperature {
        std::string name;
        uint8_t reg;
        uint8_t selector; // the fan controllers' code for this source
        double celsius;
        double swing;
        uint64_t periodMs;
    };
    struct Fan {
        std::string name;
        uint8_t reg; // high byte; the low byte follows
        int header;  // index into the fan headers; -1: none (full speed)
        bool present;
        bool dcOnly; // a 3-pin fan
        double minRpm;
        double maxRpm;
    };
    struct Voltage {
        std::string name;
        uint8_t reg;
        double mv;
        double rippleMv;
        double upper; // divider; 0 and 0: none
        double lower;
    };

    // How a fan's header drives it at the moment.
    struct Drive {
        std::vector<uint8_t> selectors; // the controller's temperature sources
        bool pwm = true;
        bool lowSpeed = false;
    };
    // The rest of the board as the model sees it.
    struct Inputs {
        std::function<Drive(int header)> drive;
        std::function<std::optional<double>(uint8_t selector)> externalCelsius; // sources fed from outside (GPU)
    };

    // description: {"temperatures": [...], "fans": [...], "voltages": [...],
    //   "fan_curve": {"low_c": 30, "high_c": 70}}
    explicit SensorModel(const nlohmann::json& description);

    [[nodiscard]] const std::vector<Temperature>& Temperatures() const { return temperatures_; }
    [[nodiscard]] const std::vector<Fan>& Fans() const { return fans_; }
    [[nodiscard]] const std::vector<Voltage>& Voltages() const { return voltages_; }

    [[nodiscard]] int CelsiusAt(const Temperature& t, uint64_t nowMs) const;
    [[nodiscard]] uint32_t RpmAt(const Fan& fan, uint64_t nowMs, const Inputs& inputs) const;
    [[nodiscard]] double MvAt(const Voltage& v, uint64_t nowMs) const;
    // The count the chip reports for a voltage: its input in steps of 8 mV, or
    // 16 mV on registers 0x02, 0x03, 0x07-0x0B and 0x10.
    [[nodiscard]] static uint8_t VoltageCount(const Voltage& v, double mv);

    // The byte of sensor register reg at board time nowMs; registers without
    // a sensor read 0.
    [[nodiscard]] uint8_t Register(uint8_t reg, uint64_t nowMs, const Inputs& inputs) const;
    // Every reading, for `vboard show`.
    [[nodiscard]] nlohmann::json Readings(uint64_t nowMs, const Inputs& inputs) const;

private:
    [[nodiscard]] std::optional<double> SourceCelsius(uint8_t selector, uint64_t nowMs, const Inputs& inputs) const;

    std::vector<Temperature> temperatures_;
    std::vector<Fan> fans_;
    std::vector<Voltage> voltages_;
    double curveLowC_ = 30;
    double curveHighC_ = 70;
};

} // namespace vboard
