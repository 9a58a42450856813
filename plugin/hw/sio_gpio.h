// The Super I/O chip's general-purpose pins, named by one byte: group x 10 +
// bit (group 0-9, bit 0-7; 73 is bit 3 of group 7). Each group belongs to a
// logical device, which enables it in its register 0x30 and holds the
// group's direction register (bit set = input) and data register; logical
// device 0x0F holds the output type of every pin.
#pragma once

#include <stdint.h>

inline constexpr uint8_t kSioGpioGroupCount = 10;

// True with the group's logical device and data register for
// groups 0-9; false (outputs untouched) for any other group.
[[nodiscard]] bool SioGpioGroupRegs(uint8_t group, uint8_t* ldn, uint8_t* dataReg);

namespace OemLib {

// inOut nonzero makes the pin an input; zero makes it an output driving
// level (its bit 0). An invalid pin is traced and changes nothing.
void ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level);
// 1 if the pin's bit in its group's data register is set, else 0 (also 0 for
// an invalid pin).
[[nodiscard]] uint8_t ReadSioGpioLevel(uint8_t pin);

} // namespace OemLib
