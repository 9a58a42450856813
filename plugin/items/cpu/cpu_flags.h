// What the CPU tuning group publishes to the groups built after it, final
// once the group's chain has run.
#pragma once

#include <stdint.h>

// 1 when the integrated graphics device is enabled, else 0. Written by every
// run of the graphics checks (the graphics ratio and the processor voltage
// items' constructors); read by the voltage regulator group.
extern uint8_t IGD_OR_OGD;

// 0 when the graphics domain allows ratio overclocking, 1 (the initial value)
// when it does not or no graphics function is present. Written by the
// graphics ratio item's constructor; read by the power option group.
extern uint8_t GtRatioLocked;

// The graphics checks: updates IGD_OR_OGD from the host bridge's registers,
// then returns the vendor id of the graphics function (bus 0, device 2,
// function 0; all ones when it cannot be read).
[[nodiscard]] uint16_t RunGraphicsChecks();

// The vendor id of a present graphics function.
inline constexpr uint16_t kGraphicsVendorId = 0x8086;
