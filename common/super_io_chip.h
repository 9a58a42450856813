// The identity of the board's Super I/O chip, which carries the hardware
// monitor: the chip id its configuration registers 0x20 (high byte) and 0x21
// (low byte) read in configuration mode. The virtual board's chip answers it;
// boardctl compares a machine's chip with it before it shows any reading.
// NOTE: a placeholder, like the supported board's identity strings: replace it
// with the id of the real board's chip.
#pragma once

#include <stdint.h>

namespace super_io_chip {

inline constexpr uint8_t kChipIdHighReg = 0x20;
inline constexpr uint8_t kChipIdLowReg = 0x21;
inline constexpr uint16_t kChipId = 0x4B52;

} // namespace super_io_chip
