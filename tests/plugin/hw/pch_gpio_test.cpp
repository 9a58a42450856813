/*
 * Checks the plug-in's GPIO pad functions against the simulated chipset's own pad registers. A pad
 * identifier is turned into the address of its DW0 register, and the mode and level functions read
 * or rewrite bits there. The tests set DW0 through the device and read it through the plug-in, or
 * the other way round, so a mistake on either side shows. Groups without an address and pads that
 * cannot be mapped must read as nothing and stay unwritten.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/devices/pch_gpio.h"
#include "plugin/hw/pch_gpio.h"
#include "tests/plugin/hw/hw_board.h"

namespace {

class PchGpioPads : public hw_testing::HwBoard {
protected:
    // The name has to belong to a PchGpio: Device casts without checking the type and throws only
    // when no device has that name.
    vboard::PchGpio& Gpio() const { return Device<vboard::PchGpio>("gpio"); }
};

// The pads of the two-level rails, and one pad of a later group.
struct PadAddress {
    uint32_t pad;
    uint32_t pid;
    uint32_t offset;
    uint32_t address;
};

// clang-format off
const PadAddress kPadAddresses[] = {
    { 0x08000013, 0x6E, 0x0830, 0xE06E0830 },
    { 0x08000014, 0x6E, 0x0840, 0xE06E0840 },
    { 0x08000015, 0x6E, 0x0850, 0xE06E0850 },
    { 0x08110015, 0x69, 0x0850, 0xE0690850 },
    { 0x080C0053, 0x6B, 0x0F40, 0xE06B0F40 }, // group 12, the last of its 84 pads
};
// clang-format on

TEST_F(PchGpioPads, PadIdentifiersMapToTheirDw0AndTraceTheMapping)
{
    for (auto const& want : kPadAddresses) {
        SCOPED_TRACE(testing::Message() << std::hex << want.pad);
        // Cleared for each pad, because the comparison below expects exactly one trace line.
        kernel32::ClearDebugOutput();
        EXPECT_EQ(PchGpioPadToMmioAddress(want.pad), want.address);
        EXPECT_EQ(want.address, vboard::PchGpio::Dw0Address(want.pad)) << "the board puts the pad elsewhere";
        char line[128];
        std::snprintf(line, sizeof line, "PchGpioPadToMmioAddress, GpioPad = 0x%X, Pid = 0x%X, Offset = 0x%X.\r\n",
            want.pad, want.pid, want.offset);
        EXPECT_EQ(kernel32::DebugOutput(), std::vector<std::string> { line });
    }
}

TEST_F(PchGpioPads, AGroupTheChipsetLacksHasNoAddressAndIsNotTouched)
{
    // The group number sits in bits 16 to 23, here 0x14.
    uint32_t const pad = 0x08140001;
    EXPECT_EQ(PchGpioPadToMmioAddress(pad), 0u);
    PchGpioSetInputMode(pad, 1);
    EXPECT_EQ(PchGpioGetPadMode(pad), GPIO_PAD_MODE_NONE);
    EXPECT_EQ(vboard::OpenMappingCount(), 0u);
}

// Only 0x200 and 0x100 choose the mode: the first alone is input, the second alone output, both
// off, neither none. Bit 0 splits input into high and low and is ignored for output.
TEST_F(PchGpioPads, PadModeClassifiesTheBufferBits)
{
    uint32_t const pad = 0x08000014;
    // clang-format off
    struct { uint32_t dw0; uint8_t mode; } const cases[] = {
        { 0x201, GPIO_PAD_MODE_INPUT_HIGH },
        { 0x200, GPIO_PAD_MODE_INPUT_LOW },
        { 0x100, GPIO_PAD_MODE_OUTPUT },
        { 0x101, GPIO_PAD_MODE_OUTPUT },
        { 0x300, GPIO_PAD_MODE_OFF },
        { 0x000, GPIO_PAD_MODE_NONE },
        { 0x44000201, GPIO_PAD_MODE_INPUT_HIGH }, // the other bits do not matter
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dw0);
        Gpio().SetDw0(pad, c.dw0);
        EXPECT_EQ(PchGpioGetPadMode(pad), c.mode);
    }
}

// The second argument of PchGpioSetInputMode lands in bit 0, while PchGpioSetOutputMode leaves
// that bit alone. So 0x44000100 becomes 0x44000201, then 0x44000101, then 0x44000200, and the
// upper bits 0x44000000 survive each step.
TEST_F(PchGpioPads, ModeChangesRewriteOnlyTheBufferAndLevelBits)
{
    uint32_t const pad = 0x08110015;
    Gpio().SetDw0(pad, 0x44000100);
    PchGpioSetInputMode(pad, 1);
    EXPECT_EQ(Gpio().Dw0(pad), 0x44000201u);

    PchGpioSetOutputMode(pad);
    EXPECT_EQ(Gpio().Dw0(pad), 0x44000101u) << "the output level is kept";
    EXPECT_TRUE(Gpio().DrivesHigh(pad));
    EXPECT_EQ(PchGpioGetOutputLevel(pad), 1u);

    PchGpioSetInputMode(pad, 0);
    EXPECT_EQ(Gpio().Dw0(pad), 0x44000200u);
    EXPECT_FALSE(Gpio().DrivesHigh(pad));
    EXPECT_EQ(vboard::OpenMappingCount(), 0u);
}

TEST_F(PchGpioPads, InputLevelIsWhatTheInputBufferSees)
{
    uint32_t const pad = 0x08000013;
    PchGpioSetInputMode(pad, 0);
    Gpio().SetInputLevel(pad, true);
    EXPECT_EQ(PchGpioGetInputLevel(pad), 1u);
    Gpio().SetInputLevel(pad, false);
    EXPECT_EQ(PchGpioGetInputLevel(pad), 0u);
}

TEST_F(PchGpioPads, AnUnmappablePadReadsAsNothingAndIsNotWritten)
{
    uint32_t const pad = 0x08000015;
    // The pad is set up as input high with its level raised, so the NONE and 0 expected below can
    // only come from the failed mapping.
    Gpio().SetDw0(pad, 0x201);
    Gpio().SetInputLevel(pad, true);
    // Counted after the setup, so that only writes by the plug-in would change it.
    uint32_t const writes = Gpio().WriteCount(pad);
    vboard::AddMapFault(0xE06E0000, 0x1000);

    EXPECT_EQ(PchGpioGetPadMode(pad), GPIO_PAD_MODE_NONE);
    EXPECT_EQ(PchGpioGetInputLevel(pad), 0u);
    PchGpioSetOutputMode(pad);
    PchGpioSetInputMode(pad, 0);
    EXPECT_EQ(Gpio().WriteCount(pad), writes);
    // The mask 0x301 keeps the two mode bits and bit 0, the bits that the two mode calls above
    // would have changed.
    EXPECT_EQ(Gpio().Dw0(pad) & 0x301u, 0x201u);
}

} // namespace
