// PCH GPIO pads: DW0 addresses, buffer and level bits through mappings, and
// the two-level rails the pads switch.
#include "platform/nexd/devices/pch_gpio.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/device_access.h"

namespace vboard {
namespace {

using testing::Phys;
using testing::SetPhys;

class PchGpioTest : public testing::TempBoard { };

TEST(PchGpioAddressTest, PadsMapToTheirCommunityAndOffset)
{
    struct Case {
        uint32_t pad;
        uint64_t address;
    } cases[] = {
        { 0x08000014, 0xE06E0840 },
        { 0x08000013, 0xE06E0830 },
        { 0x08110015, 0xE0690850 },
        { 0x080B000D, 0xE06B0960 },
        { 0x08130000 | 13, 0xE06909F0 }, // the last pad of the last group
        { 0x08000019, 0 },               // group 0 has 25 pads
        { 0x08140000, 0 },               // there is no group 20
        { 0x0800FF14, 0xE06E0840 },      // bits 15-8 are not part of the pad
    };
    for (const Case& c : cases)
        EXPECT_EQ(PchGpio::Dw0Address(c.pad), c.address) << std::hex << c.pad;
}

TEST_F(PchGpioTest, Dw0BitsDriveTheRailAndReportTheLevel)
{
    PchGpio& gpio = *MakeBoard().Find<PchGpio>();
    constexpr uint32_t pad = 0x08000014; // CPU 1.8 V small rail select
    const uint64_t dw0 = 0xE06E0840;
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000200u) << "input, level low";
    EXPECT_EQ(gpio.RailMv(pad), 1800);

    gpio.SetInputLevel(pad, true);
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000202u);

    // Output: input buffer off, output buffer on; then drive high.
    EXPECT_TRUE(SetPhys<uint8_t>(dw0 + 1, 0x01));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000100u) << "level reads 0 with the input buffer off";
    EXPECT_EQ(gpio.RailMv(pad), 1800);
    EXPECT_TRUE(SetPhys<uint8_t>(dw0, 0x01));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000101u);
    EXPECT_TRUE(gpio.DrivesHigh(pad));
    EXPECT_EQ(gpio.RailMv(pad), 1900);
    EXPECT_EQ(gpio.Status()["rails"]["cpu_1p8_small"]["output_mv"], 1900);

    // Both buffers on: the input sees the driven level, not the outside one.
    EXPECT_TRUE(SetPhys<uint16_t>(dw0, 0x0000));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000000u);
    EXPECT_TRUE(SetPhys<uint16_t>(dw0, 0x0001));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000003u);

    // Back to input: the rail drops to its low level; the level bit is read-only.
    EXPECT_TRUE(SetPhys<uint32_t>(dw0, 0x44000201));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000203u);
    EXPECT_EQ(gpio.RailMv(pad), 1800);
    gpio.SetInputLevel(pad, false);
    EXPECT_TRUE(SetPhys<uint32_t>(dw0, 0x44000202));
    EXPECT_EQ(Phys<uint32_t>(dw0), 0x44000200u);
    EXPECT_EQ(gpio.WriteCount(pad), 6u);

    // Neighbours are untouched; bytes between pads do not stick.
    EXPECT_EQ(Phys<uint32_t>(0xE06E0830), 0x44000200u);
    EXPECT_EQ(Phys<uint32_t>(0xE06E0850), 0x44000200u);
    EXPECT_EQ(Phys<uint32_t>(0xE06E0700), PchGpio::kDefaultDw0);
    EXPECT_TRUE(SetPhys<uint32_t>(0xE06E0848, 0x12345678));
    EXPECT_EQ(Phys<uint32_t>(0xE06E0848), 0u);
}

TEST_F(PchGpioTest, PadsAreTheBoardsAndComeBackAtPowerOn)
{
    PchGpio& gpio = *MakeBoard(R"({"gpio": {"pads": {"0x080C0005": {"name": "sense", "dw0": "0x44000200", "input": 1}}}})")
                         .Find<PchGpio>();
    EXPECT_EQ(Phys<uint32_t>(0xE06B0A60), 0x44000202u) << "a pad the description wires";
    EXPECT_TRUE(SetPhys<uint32_t>(0xE0690850, 0x44000101));
    EXPECT_EQ(testing::InChildProcess(Dir(), [] { return Phys<uint32_t>(0xE0690850) == 0x44000101u ? 0 : 1; }), 0);
    EXPECT_EQ(gpio.RailMv(0x08110015), 1900);

    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(Phys<uint32_t>(0xE0690850), 0x44000200u);
    EXPECT_EQ(Phys<uint32_t>(0xE06B0A60), 0x44000202u);
    // A device may wire a pad once; the description's pads stay as described.
    gpio.DefinePad(0x080C0006, "a device's pad", 0);
    EXPECT_THROW(gpio.DefinePad(0x080C0006, "again", 0), std::runtime_error);
    EXPECT_THROW(gpio.DefinePad(0x08000019, "none", 0), std::runtime_error);
    gpio.DefinePad(0x08000014, "a device's idea", 0);
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(Phys<uint32_t>(0xE06E0840), 0x44000200u);
}

} // namespace
} // namespace vboard
