#include "plugin/hw/sio_gpio.h"

#include "plugin/core/trace.h"
#include "plugin/hw/super_io.h"

namespace {

// One row per GPIO group, five bytes, as the board firmware lays them out.
struct [[gnu::packed]] SIO_GPIO_GROUP {
    uint8_t outputTypeReg; // in logical device 0x0F: the pin's bit is cleared when configured
    uint8_t ldn;           // the group's logical device
    uint8_t enableMask;    // the group's bit in register 0x30 of that device
    uint8_t directionReg;  // bit set = input, clear = output
    uint8_t dataReg;
};
static_assert(sizeof(SIO_GPIO_GROUP) == 5);

// clang-format off
constexpr SIO_GPIO_GROUP kSioGpioGroups[kSioGpioGroupCount] = {
    { 0xE9, SIO_LDN_GPIO_0_1,    0x02, 0xE0, 0xE1 }, // group 0
    { 0xE0, SIO_LDN_GPIO_0_1,    0x80, 0xF0, 0xF1 }, // group 1
    { 0xE1, SIO_LDN_GPIO_2_TO_5, 0x01, 0xE0, 0xE1 }, // group 2
    { 0xE2, SIO_LDN_GPIO_2_TO_5, 0x02, 0xE4, 0xE5 }, // group 3
    { 0xE3, SIO_LDN_GPIO_2_TO_5, 0x04, 0xF0, 0xF1 }, // group 4
    { 0xE4, SIO_LDN_GPIO_2_TO_5, 0x08, 0xF4, 0xF5 }, // group 5
    { 0xE5, SIO_LDN_GPIO_6_TO_9, 0x01, 0xF4, 0xF5 }, // group 6
    { 0xE6, SIO_LDN_GPIO_6_TO_9, 0x02, 0xE0, 0xE1 }, // group 7
    { 0xE7, SIO_LDN_GPIO_6_TO_9, 0x04, 0xE4, 0xE5 }, // group 8
    { 0xEA, SIO_LDN_GPIO_6_TO_9, 0x08, 0xE8, 0xE9 }, // group 9
};
// clang-format on

constexpr const char* kInvalidPinTrace = "Pin Number over 7 or Pin Group over 9.\n";

// The pin's row and bit; null for an invalid pin.
[[nodiscard]] const SIO_GPIO_GROUP* SplitPin(uint8_t pin, uint8_t* bit)
{
    const uint8_t group = pin / 10;
    *bit = pin % 10;
    if (*bit > 7 || group >= kSioGpioGroupCount)
        return nullptr;
    return &kSioGpioGroups[group];
}

// The building blocks: a read and a write, each a configuration sequence of
// its own.
void ClearOutputType(const SIO_GPIO_GROUP& row, uint8_t bit)
{
    uint8_t value = 0;
    SioReadReg(SIO_LDN_GPIO_OUTPUT_TYPE, row.outputTypeReg, &value);
    SioWriteReg(SIO_LDN_GPIO_OUTPUT_TYPE, row.outputTypeReg, static_cast<uint8_t>(value & ~(1u << bit)));
}

void EnableGroup(const SIO_GPIO_GROUP& row)
{
    uint8_t value = 0;
    SioReadReg(row.ldn, SIO_REG_ENABLE, &value);
    SioWriteReg(row.ldn, SIO_REG_ENABLE, static_cast<uint8_t>(value | row.enableMask));
}

// A level other than 0 or 1 would reach the neighbouring pin: only its bit 0 counts.
void SetPinBit(const SIO_GPIO_GROUP& row, uint8_t reg, uint8_t bit, uint8_t level)
{
    uint8_t value = 0;
    SioReadReg(row.ldn, reg, &value);
    const uint8_t pinMask = static_cast<uint8_t>(1u << bit);
    SioWriteReg(row.ldn, reg, static_cast<uint8_t>((value & ~pinMask) | ((level & 1u) << bit)));
}

} // namespace

bool SioGpioGroupRegs(uint8_t group, uint8_t* ldn, uint8_t* dataReg)
{
    if (group >= kSioGpioGroupCount)
        return false;
    *ldn = kSioGpioGroups[group].ldn;
    *dataReg = kSioGpioGroups[group].dataReg;
    return true;
}

namespace OemLib {

void ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level)
{
    Trace("OemLib::ConfigSioGpio, Pin = %d, InOut = %d, Level = %d.\n", pin, inOut, level);
    uint8_t bit = 0;
    const SIO_GPIO_GROUP* row = SplitPin(pin, &bit);
    if (!row) {
        Trace(kInvalidPinTrace);
        return;
    }
    ClearOutputType(*row, bit);
    EnableGroup(*row);
    if (inOut) {
        SetPinBit(*row, row->directionReg, bit, 1);
    } else {
        SetPinBit(*row, row->directionReg, bit, 0);
        SetPinBit(*row, row->dataReg, bit, level);
    }
}

uint8_t ReadSioGpioLevel(uint8_t pin)
{
    Trace("OemLib::ReadSioGpioLevel, Pin = %d.\n", pin);
    uint8_t bit = 0;
    const SIO_GPIO_GROUP* row = SplitPin(pin, &bit);
    if (!row) {
        Trace(kInvalidPinTrace);
        return 0;
    }
    uint8_t value = 0;
    SioReadReg(row->ldn, row->dataReg, &value);
    return (value >> bit) & 1u;
}

} // namespace OemLib
