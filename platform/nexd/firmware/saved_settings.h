// The firmware's power-on work on the saved settings: before the operating
// system starts, it programs the devices from what the setup variables hold,
// as a real board's firmware does on every reset and power cycle.
//
// From "VARSTORE_OCMR_SETTINGS_NAME" (the overclocking settings):
//   0x033 (1)  graphics ratio (the ratio; 0 = not set): the graphics domain's
//              maximum ratio in the overclocking mailbox and the graphics
//              ratio limit register
//   0x170 (2)  CPU input voltage, setup-screen index + 1 (0 = not set):
//              1500 mV + 10 mV per index
//   0x17C (2)  PLL termination voltage, index + 1: 800 mV + 10 mV per index
//   0x184 (2)  DRAM voltage, index + 1: 1000 mV + 5 mV per index
//   0x035 (1)  performance-core ratio mode: at 2, the saved ratios 0x036 to
//              0x03D (1 each, per core index; 0 = not set) go into the turbo
//              ratio limits, MSR 0x1AD
//   0x047 (1)  efficient-core ratio mode: at 2, the ratios 0x048 to 0x04F
//              go into MSR 0x650
//   1167  (1)  core load-line level + 1 (0 = not set): regulator registers
//              0x0D and 0x0E
//   1176  (1)  power phase mode + 1 (Standard, Extreme): the regulator's
//              phase registers
//   1180  (1)  graphics load-line level + 1: regulator register 0x2E
// From "OrvoVentoSetupData" (setup GUID), the fan setup records:
//   24 × n (1) control setting of header n of the board's header table:
//              1 fixes PWM, 2 fixes DC (the header's lines are driven to it),
//              0 leaves the header in the mode of the fan it has
// The rails are programmed on the rail controller in its own steps from its
// nominal voltage, the ratios through the MSRs as the firmware's own writes
// (the processor caps them as it caps any write). A field that is not set
// leaves the device at its power-on value.
//
// Built after every device it programs: its Reset runs after theirs.
#pragma once

#include "platform/nexd/board.h"

namespace vboard {

class PLATFORM_IMPORT SavedSettings final : public Device {
public:
    SavedSettings(Board& board, const nlohmann::json& description);

    // The power-on work (a power cycle resets the devices first).
    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    uint32_t applied_ = 0; // fields applied at the last power-on in this process
};

} // namespace vboard
