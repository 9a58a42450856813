// The Super I/O chip's identity registers: the chip id that configuration
// registers 0x20 (high byte) and 0x21 (low byte) read in configuration mode.
// boardctl reads them to tell a chip from floating ports (all ones or all
// zeros) before it shows any monitor reading; the virtual board's chip
// answers an id of its own there.
#pragma once

#include <stdint.h>

namespace super_io_chip {

inline constexpr uint8_t kChipIdHighReg = 0x20;
inline constexpr uint8_t kChipIdLowReg = 0x21;

} // namespace super_io_chip
