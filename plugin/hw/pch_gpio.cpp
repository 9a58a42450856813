#include "plugin/hw/pch_gpio.h"

#include "plugin/core/trace.h"
#include "plugin/hw/register_access.h"

namespace {

// The sideband register space, reached as physical memory at a fixed base.
constexpr uint32_t kSidebandBase = 0xE0000000u;
// Each pad's configuration takes 16 bytes (DW0 first).
constexpr uint16_t kPadConfigSize = 16;

// One row per pad group, as the chipset lays them out. Only the port id and
// the first pad's offset are used; the register-block offsets are kept for
// the record.
struct [[gnu::packed]] GPIO_GROUP_INFO {
    uint8_t portId;
    uint16_t padOwnership;
    uint16_t hostOwnership;
    uint16_t interruptStatus;
    uint16_t interruptEnable;
    uint16_t gpeStatus;
    uint16_t gpeEnable;
    uint16_t smiStatus;
    uint16_t smiEnable;
    uint16_t nmiStatus;
    uint16_t nmiEnable;
    uint16_t configLock;
    uint16_t outputLock;
    uint16_t firstPadConfig;
    uint16_t padCount;
};
static_assert(sizeof(GPIO_GROUP_INFO) == 29);

// clang-format off
constexpr GPIO_GROUP_INFO kGpioGroups[] = {
    { 0x6E, 0x00A0, 0x0150, 0x0200, 0x0220, 0x0240, 0x0260, 0x0280, 0x02A0, 0x02C0, 0x02E0, 0x0110, 0x0114, 0x0700, 25 }, // 0
    { 0x6E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0890, 23 }, // 1
    { 0x6E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A00, 12 }, // 2
    { 0x6E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0AC0, 27 }, // 3
    { 0x6E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C70,  8 }, // 4
    { 0x6D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0700, 24 }, // 5
    { 0x6D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0880,  8 }, // 6
    { 0x6D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0900, 24 }, // 7
    { 0x6C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0700, 17 }, // 8
    { 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0700,  9 }, // 9
    { 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0790, 16 }, // 10
    { 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0890, 24 }, // 11
    { 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A10, 84 }, // 12
    { 0x6A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0700,  8 }, // 13
    { 0x6A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0780, 23 }, // 14
    { 0x6A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08F0, 15 }, // 15
    { 0x6A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09E0, 24 }, // 16
    { 0x69, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0700, 25 }, // 17
    { 0x69, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0890,  9 }, // 18
    { 0x69, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0920, 14 }, // 19
};
// clang-format on
// NOTE: the register-block offsets of groups 1 to 19 are left 0: no operation
// reads them.

constexpr uint32_t kGpioGroupCount = sizeof kGpioGroups / sizeof kGpioGroups[0];

// DW0 is reached a byte at a time: bits 7-0 at the address, bits 15-8 one above.
constexpr uint32_t kDw0LowByte = 0;
constexpr uint32_t kDw0HighByte = 1;

// Read-modify-write of one byte of DW0: sets and clears the given bits. A
// byte that cannot be read is not written.
void UpdateDw0Byte(uint32_t pad, uint32_t byteOffset, uint8_t set, uint8_t clear)
{
    uint32_t const address = PchGpioPadToMmioAddress(pad);
    if (!address)
        return;
    uint8_t byte = 0;
    if (PhysReadByte(address + byteOffset, &byte) != ACCESS_SUCCESS)
        return;
    byte = static_cast<uint8_t>((byte | set) & ~clear);
    PhysWriteByte(PchGpioPadToMmioAddress(pad) + byteOffset, byte);
}

[[nodiscard]] uint8_t ReadDw0LowByte(uint32_t pad)
{
    uint32_t const address = PchGpioPadToMmioAddress(pad);
    uint8_t byte = 0;
    if (address)
        (void)PhysReadByte(address + kDw0LowByte, &byte);
    return byte;
}

} // namespace

uint32_t PchGpioPadToMmioAddress(uint32_t pad)
{
    uint32_t const group = (pad >> 16) & 0xFFu;
    uint32_t const number = pad & 0xFFu;
    if (group >= kGpioGroupCount)
        return 0;
    uint32_t const pid = kGpioGroups[group].portId;
    uint16_t const offset = static_cast<uint16_t>(kGpioGroups[group].firstPadConfig + number * kPadConfigSize);
    Trace("PchGpioPadToMmioAddress, GpioPad = 0x%x, Pid = 0x%x, Offset = 0x%x.\n", pad, pid, offset);
    return kSidebandBase | (pid << 16) | offset;
}

void PchGpioSetOutputMode(uint32_t pad)
{
    UpdateDw0Byte(pad, kDw0HighByte, GPIO_DW0_RX_DISABLE >> 8, GPIO_DW0_TX_DISABLE >> 8);
}

void PchGpioSetInputMode(uint32_t pad, uint32_t level)
{
    UpdateDw0Byte(pad, kDw0HighByte, GPIO_DW0_TX_DISABLE >> 8, GPIO_DW0_RX_DISABLE >> 8);
    if (level)
        UpdateDw0Byte(pad, kDw0LowByte, GPIO_DW0_TX_STATE, 0);
    else
        UpdateDw0Byte(pad, kDw0LowByte, 0, GPIO_DW0_TX_STATE);
}

uint32_t PchGpioGetInputLevel(uint32_t pad) { return (ReadDw0LowByte(pad) & GPIO_DW0_RX_STATE) ? 1 : 0; }

uint32_t PchGpioGetOutputLevel(uint32_t pad) { return (ReadDw0LowByte(pad) & GPIO_DW0_TX_STATE) ? 1 : 0; }

uint8_t PchGpioGetPadMode(uint32_t pad)
{
    uint32_t const address = PchGpioPadToMmioAddress(pad);
    uint16_t dw0 = 0;
    if (!address || PhysReadWord(address, &dw0) != ACCESS_SUCCESS)
        return GPIO_PAD_MODE_NONE;
    bool const rxOff = dw0 & GPIO_DW0_RX_DISABLE;
    bool const txOff = dw0 & GPIO_DW0_TX_DISABLE;
    if (rxOff && txOff)
        return GPIO_PAD_MODE_OFF;
    if (rxOff)
        return GPIO_PAD_MODE_OUTPUT;
    if (txOff)
        return (dw0 & GPIO_DW0_TX_STATE) ? GPIO_PAD_MODE_INPUT_HIGH : GPIO_PAD_MODE_INPUT_LOW;
    return GPIO_PAD_MODE_NONE;
}
