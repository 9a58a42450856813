// The Super I/O chip at 0x2E/0x2F: configuration mode, logical devices, the
// GPIO groups and the watchdog, reached through the ports as a driver would.
#include <gtest/gtest.h>

#include <vector>

#include "platform/nexd/devices/super_io.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/device_access.h"

namespace {

using vboard::SioPin;
using vboard::SuperIo;
using vboard::testing::InByte;
using vboard::testing::OutByte;

// Works the Super I/O chip through its index and data ports and compares the result with what the
// SuperIo object reports directly. Access needs a fixed order: open configuration mode, select a
// logical device through register 0x07, pick a register, move the data, and leave the mode again.
// WriteReg() and ReadReg() do all of that on each call, so a test can mix them freely and finds
// the mode closed afterwards. Watchdog time passes through AdvanceBoardTime and not by waiting.
constexpr uint16_t kIndex = 0x2E;
constexpr uint16_t kData = 0x2F;

void Enter()
{
    OutByte(kIndex, 0x87);
    OutByte(kIndex, 0x87);
}

void Exit() { OutByte(kIndex, 0xAA); }

// The device is chosen before the register index is set, because index and data share one port
// pair and selecting a device uses both.
void WriteReg(uint8_t ldn, uint8_t reg, uint8_t value)
{
    Enter();
    OutByte(kIndex, 0x07);
    OutByte(kData, ldn);
    OutByte(kIndex, reg);
    OutByte(kData, value);
    Exit();
}

uint8_t ReadReg(uint8_t ldn, uint8_t reg)
{
    Enter();
    OutByte(kIndex, 0x07);
    OutByte(kData, ldn);
    OutByte(kIndex, reg);
    // Read before leaving the mode: outside it the data port answers 0xFF.
    const uint8_t value = InByte(kData);
    Exit();
    return value;
}

class SuperIoTest : public vboard::testing::TempBoard {
protected:
    // Throws when the board has no such chip, which gtest reports as a failure, so tests can use
    // the reference unchecked. The chip belongs to the board just made.
    SuperIo& Chip(const std::string& patch = "")
    {
        auto* chip = MakeBoard(patch).Find<SuperIo>();
        if (!chip)
            throw std::runtime_error("no Super I/O chip");
        return *chip;
    }
};

TEST_F(SuperIoTest, OnlyTheTwoByteKeyOpensTheRegisters)
{
    SuperIo& chip = Chip();
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
        bool opens;
    };
    const Case cases[] = {
        { "0x87 twice", { 0x87, 0x87 }, true },
        { "one 0x87", { 0x87 }, false },
        { "0x87 broken by another byte", { 0x87, 0x55, 0x87 }, false },
        { "another byte, then the key", { 0x55, 0x87, 0x87 }, true },
        { "the key, then the exit byte", { 0x87, 0x87, 0xAA }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the mode that the previous case may have left open; 0xAA also breaks off a key of
        // which only one byte was sent.
        Exit();
        for (uint8_t b : c.key)
            OutByte(kIndex, b);
        EXPECT_EQ(chip.InConfigMode(), c.opens);
        // A write through the data port lands only in configuration mode.
        OutByte(kIndex, 0x07);
        OutByte(kData, 0x0D);
        OutByte(kIndex, 0xE1);
        OutByte(kData, 0x5A);
        EXPECT_EQ(chip.Reg(0x0D, 0xE1), c.opens ? 0x5A : 0x00);
        EXPECT_EQ(InByte(kData), c.opens ? 0x5A : 0xFF);
        // Reset directly in the chip, so that a later case with the mode closed cannot find the
        // 0x5A of an earlier one.
        chip.SetReg(0x0D, 0xE1, 0);
    }
    Exit();
    EXPECT_FALSE(chip.InConfigMode());
}

TEST_F(SuperIoTest, DeviceRegistersFollowTheSelectedDeviceGlobalOnesDoNot)
{
    SuperIo& chip = Chip();
    WriteReg(0x07, 0xD0, 0x11);
    WriteReg(0x08, 0xD0, 0x22);
    EXPECT_EQ(ReadReg(0x07, 0xD0), 0x11);
    EXPECT_EQ(ReadReg(0x08, 0xD0), 0x22);
    // 0x28 and 0x2C are the chip's own, whichever device is selected.
    EXPECT_EQ(ReadReg(0x0D, 0x28), 0x10);
    // Written with device 0x07 selected and read back with 0x0D selected: both reach the same
    // register.
    WriteReg(0x07, 0x28, 0x00);
    EXPECT_EQ(ReadReg(0x0D, 0x28), 0x00);
    EXPECT_EQ(chip.Global(0x2C), 0x08);
    EXPECT_FALSE(chip.InConfigMode());
}

TEST_F(SuperIoTest, GpioDataReadsTheLatchOfOutputsAndTheLineOfInputs)
{
    SuperIo& chip = Chip();
    // Group 7 (device 0x07, direction 0xE0, data 0xE1): pins 0-3 outputs.
    WriteReg(0x07, 0x30, 0x02);
    // A 1 in the direction register makes the pin an input, so 0xF0 leaves pins 0 to 3 as outputs.
    WriteReg(0x07, 0xE0, 0xF0);
    WriteReg(0x07, 0xE1, 0x05);
    // Pins are numbered group times ten plus bit, so 74 is group 7, bit 4.
    chip.SetPinInput(74, false); // bit 4, an input
    // The low half is the latch value 5. The high half is the input lines, all high but bit 4,
    // which gives 0xE.
    EXPECT_EQ(ReadReg(0x07, 0xE1), 0xE5);

    WriteReg(0x0F, 0xE6, 0xFE); // pin 70 push-pull, the rest open drain
    EXPECT_EQ(chip.Pin(70), SioPin::DrivesHigh);
    EXPECT_EQ(chip.Pin(72), SioPin::Released) << "an open-drain 1 lets go";
    EXPECT_EQ(chip.Pin(71), SioPin::DrivesLow);
    EXPECT_EQ(chip.Pin(74), SioPin::Released) << "an input";
    WriteReg(0x07, 0x30, 0x00);
    EXPECT_EQ(chip.Pin(71), SioPin::Released) << "a disabled group drives nothing";
}

TEST_F(SuperIoTest, WatchdogCountsDownInBoardTimeAndRecordsItsExpiry)
{
    SuperIo& chip = Chip();
    WriteReg(0x08, 0x30, 0x10);
    WriteReg(0x08, 0xF9, 5);
    EXPECT_TRUE(chip.WatchdogRunning());
    vboard::AdvanceBoardTime(2500);
    // 2.5 of 5 seconds are left, and the count is rounded up to 3.
    EXPECT_EQ(ReadReg(0x08, 0xF9), 3);
    WriteReg(0x08, 0xF9, 5); // a write reloads it
    // Without the reload the remaining 2.5 seconds would run out here; with it, expiry comes
    // exactly at 4000 + 1000 ms.
    vboard::AdvanceBoardTime(4000);
    EXPECT_EQ(chip.WatchdogExpiries(), 0u);
    vboard::AdvanceBoardTime(1000);
    EXPECT_FALSE(chip.WatchdogRunning());
    EXPECT_EQ(chip.WatchdogExpiries(), 1u);

    // Minutes with device 0x0D register 0xF0 bit 4; clearing the enable stops it.
    WriteReg(0x0D, 0xF0, 0x10);
    WriteReg(0x08, 0xF9, 2);
    vboard::AdvanceBoardTime(90000);
    // 90 of 120 seconds have passed, and the half minute left reads as 1.
    EXPECT_EQ(chip.WatchdogCount(), 1);
    WriteReg(0x08, 0x30, 0x00);
    EXPECT_FALSE(chip.WatchdogRunning());
    // Goes past the two-minute mark, so a watchdog that was still counting would add a second
    // expiry.
    vboard::AdvanceBoardTime(60000);
    EXPECT_EQ(chip.WatchdogExpiries(), 1u);
}

TEST_F(SuperIoTest, AnAbsentChipNeverAnswers)
{
    SuperIo& chip = Chip(R"({"faults": {"super_io.absent": true}})");
    Enter();
    EXPECT_FALSE(chip.InConfigMode());
    OutByte(kIndex, 0x28);
    EXPECT_EQ(InByte(kData), 0xFF);
    OutByte(kData, 0x00);
    Exit();
    // Asked of the chip directly: the 0x00 sent to the data port has not replaced the power-on
    // value.
    EXPECT_EQ(chip.Global(0x28), 0x10);
}

TEST_F(SuperIoTest, PowerOnValuesComeFromTheDescription)
{
    SuperIo& chip = Chip(R"({"super_io": {"global": {"0x2C": "0x00"}, "devices": {"0x0D": {"0xF0": "0x47"}},
                             "gpio_inputs": {"5": "0x0F"}}})");
    EXPECT_EQ(chip.Global(0x2C), 0x00);
    EXPECT_EQ(chip.Reg(0x0D, 0xF0), 0x47);
    // 0x0F sets the lines of pins 0 to 3 high and 4 to 7 low; the mask keeps the upper four.
    EXPECT_EQ(ReadReg(0x09, 0xF5) & 0xF0, 0x00) << "group 5 pins 4-7 see low lines";

    std::string error;
    EXPECT_FALSE(vboard::CreateBoard((Root() / "bad").string(), R"({"super_io": {"devices": {"0x0D": {"0x20": 1}}}})",
        &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

} // namespace
