// The regulator of the board's auxiliary rails, on the SMBus at 7-bit address
// 0x10: one register per rail holding the rail's distance from its nominal
// voltage in sign-magnitude steps (bit 7 set = below nominal, bits 6-0 the
// number of steps).
//
//   0x01  CPU input        nominal 1800 mV, 10 mV steps
//   0x02  PLL termination  nominal 1050 mV, 10 mV steps
//   0x03  DRAM             nominal 1200 mV,  5 mV steps
//   0x00  status (read-only): 01 = output within limits
//   block 0x99 manufacturer, 0x9A model
// No other register exists: the device does not acknowledge them.
//
// Nominal voltages and steps can be changed by the description; the
// registers are volatile (a power cycle brings every rail back to nominal).
#pragma once

#include <cstdint>
#include <string>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/smbus_device.h"

namespace vboard {

enum class RailRegister : uint8_t {
    Status = 0x00,
    CpuInput = 0x01,
    PllTermination = 0x02,
    Dram = 0x03,
};

class PLATFORM_IMPORT RailController final : public Device, public SmbusRegisterFile {
public:
    static constexpr uint8_t kAddress = 0x10;

    // description: {"cpu_input": {"nominal_mv": 1800, "step_mv": 10},
    //   "pll_termination": {...}, "dram": {...}}
    RailController(Board& board, const nlohmann::json& description);

    struct Rail {
        RailRegister reg;
        std::string name;
        int32_t nominalMv;
        int32_t stepMv;
    };
    // The rail's voltage from its register.
    [[nodiscard]] int32_t OutputMv(RailRegister reg) const;
    [[nodiscard]] uint8_t Register(RailRegister reg) const { return Get(uint8_t(reg)); }
    // The rail's nominal voltage and step; null for a register without a rail.
    [[nodiscard]] const Rail* RailOf(RailRegister reg) const { return Find(reg); }
    void SetRegister(RailRegister reg, uint8_t value) { Set(uint8_t(reg), value); }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    [[nodiscard]] const Rail* Find(RailRegister reg) const;
    std::vector<Rail> rails_;
};

} // namespace vboard
