// The hardware-monitor chip's sensor window: 256 ports from 0x0A00 on, where
// port 0x0A00 + r reads sensor register r directly, without the bank and
// index of the chip's index/data ports. The firmware shares the chip, so
// callers read it under the ACPI global lock.
#pragma once

#include <stdint.h>

// Reads sensor register reg through the window.
[[nodiscard]] uint8_t ReadSensorRegister(uint8_t reg);
