// The controller of the processor's voltage regulators, on the SMBus at
// 7-bit address 0x20: the core rail and the graphics rail, each in manual
// (VID) mode or in offset mode, with load-line calibration and power phase
// registers. The registers below are the ones with a meaning; the others
// are plain bytes.
//
//   core  graphics
//   0x1D  0x39   mode 1: 40 manual (VID) mode, 10 set by manual writes;
//                0x1D also 20 phase control
//   0x1E  0x3A   mode 2: 20 offset enable; 0x1E also 10 phase control
//   0x14  0x32   VID: 5 mV codes, code c is 245 + 5 c mV (code 71 = 600 mV),
//                0 = output off
//   0x07  0x2B   offset, signed 5 mV steps (two's complement); 0x08-0x0A and
//                0x2C are the offsets of the lower power states
//   0x0D  0x2E   load-line calibration (0x0E is the core's second loop and
//                holds the same value)
//   0x01-0x06, 0x0B, 0x0C  power phase control
//   block 0x99 manufacturer, 0x9A model (identification strings)
//
// Output of a rail: manual mode gives the VID's voltage, offset mode the
// voltage the processor requests (the description's request_mv); either adds
// the offset register's steps when mode 2's offset enable is set. Registers
// are volatile: a power cycle brings back the power-on values, the mode
// from the description ("manual" or "offset").
#pragma once

#include <cstdint>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/smbus_device.h"

namespace vboard {

enum class VrmRegister : uint8_t {
    Phase1 = 0x01,
    Phase2 = 0x02,
    Phase3 = 0x03,
    Phase4 = 0x04,
    Phase5 = 0x05,
    Phase6 = 0x06,
    CoreOffset = 0x07,
    CoreOffsetPs1 = 0x08,
    CoreOffsetPs2 = 0x09,
    CoreOffsetPs3 = 0x0A,
    Phase7 = 0x0B,
    Phase8 = 0x0C,
    CoreLoadLine = 0x0D,
    CoreLoadLine2 = 0x0E,
    CoreVid = 0x14,
    CoreMode1 = 0x1D,
    CoreMode2 = 0x1E,
    GtOffset = 0x2B,
    GtOffsetPs1 = 0x2C,
    GtLoadLine = 0x2E,
    GtVid = 0x32,
    GtMode1 = 0x39,
    GtMode2 = 0x3A,
};

enum VrmModeBit : uint8_t {
    VRM_MODE1_MANUAL = 0x40,
    VRM_MODE1_MANUAL_WRITE = 0x10,
    VRM_MODE2_OFFSET_ENABLE = 0x20,
};

class PLATFORM_IMPORT VrmController final : public Device, public SmbusRegisterFile {
public:
    static constexpr uint8_t kAddress = 0x20;

    // description: {"core": {"mode": "manual"|"offset", "vid": "0xBF",
    //   "request_mv": 1200, "loadline": "0x88"}, "gt": {...}}
    VrmController(Board& board, const nlohmann::json& description);

    struct Rail {
        bool manual;
        bool offsetEnabled;
        uint8_t vid;
        int8_t offsetSteps;
        int32_t outputMv;
    };
    [[nodiscard]] Rail Core() const;
    [[nodiscard]] Rail Graphics() const;
    [[nodiscard]] uint8_t Register(VrmRegister reg) const { return Get(uint8_t(reg)); }
    void SetRegister(VrmRegister reg, uint8_t value) { Set(uint8_t(reg), value); }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct PowerOn {
        uint8_t mode1, vid, loadline;
        int32_t requestMv;
    };
    [[nodiscard]] static PowerOn ParseRail(const nlohmann::json& rail, const PowerOn& fallback);
    [[nodiscard]] Rail RailOf(VrmRegister mode1, VrmRegister mode2, VrmRegister vid, VrmRegister offset, int32_t requestMv) const;

    PowerOn core_;
    PowerOn gt_;
};

} // namespace vboard
