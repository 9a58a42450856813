// PCH GPIO pads: the physical address of a pad's configuration word (DW0) in
// the sideband register space, and the pad operations the items use.
//
// A pad identifier holds the group index in bits 23-16 and the pad number in
// bits 7-0; bits 31-24 carry the chipset tag and bits 15-8 are ignored.
#pragma once

#include <stdint.h>

// DW0 bits.
enum : uint32_t {
    GPIO_DW0_TX_STATE = 1u << 0,       // output level
    GPIO_DW0_RX_STATE = 1u << 1,       // input level
    GPIO_DW0_RX_DISABLE = 1u << 8,     // input buffer off
    GPIO_DW0_TX_DISABLE = 1u << 9,     // output buffer off
};

// Codes of PchGpioGetPadMode.
enum : uint8_t {
    GPIO_PAD_MODE_NONE = 0x00,        // both buffers on
    GPIO_PAD_MODE_OUTPUT = 0x01,      // output buffer on, input buffer off
    GPIO_PAD_MODE_OFF = 0x03,         // both buffers off
    GPIO_PAD_MODE_INPUT_LOW = 0x10,   // input, output level bit 0
    GPIO_PAD_MODE_INPUT_HIGH = 0x11,  // input, output level bit 1
};

// The physical address of the pad's DW0; 0 for a group the chipset does not have.
[[nodiscard]] uint32_t PchGpioPadToMmioAddress(uint32_t pad);

// Input buffer off, output buffer on; the output level is left as it is.
void PchGpioSetOutputMode(uint32_t pad);
// Output buffer off, input buffer on, output level set when level is nonzero.
void PchGpioSetInputMode(uint32_t pad, uint32_t level);
// The input level bit, 0 or 1 (0 when the pad cannot be read).
[[nodiscard]] uint32_t PchGpioGetInputLevel(uint32_t pad);
// The output level bit, 0 or 1 (0 when the pad cannot be read).
[[nodiscard]] uint32_t PchGpioGetOutputLevel(uint32_t pad);
// The buffer state as a GPIO_PAD_MODE_ code (GPIO_PAD_MODE_NONE when the pad
// cannot be read).
[[nodiscard]] uint8_t PchGpioGetPadMode(uint32_t pad);
