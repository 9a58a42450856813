// Super I/O configuration access, the monitor chip's banks and the Super
// I/O GPIO pins, on the board's chips.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/devices/hw_monitor.h"
#include "platform/nexd/devices/super_io.h"
#include "plugin/hw/sio_gpio.h"
#include "plugin/hw/super_io.h"
#include "tests/plugin/hw/hw_board.h"

namespace {

using Access = std::tuple<char, uint8_t, uint8_t>; // 'R' or 'W', device, register

// Tests seed and inspect registers directly through the chip, and compare the log with what the
// functions under test did on the ports. The debug output is a third record, used by the GPIO
// tests.
class SuperIoAccess : public hw_testing::HwBoard {
protected:
    void SetUp() override
    {
        HwBoard::SetUp();
        // Cleared after the board is built, so that Accesses() and the debug output start empty
        // for the test.
        Chip().ClearLog();
        kernel32::ClearDebugOutput();
    }
    vboard::SuperIo& Chip() const { return Device<vboard::SuperIo>("super_io"); }
    vboard::HwMonitor& Monitor() const { return Device<vboard::HwMonitor>("hw_monitor"); }

    // The register accesses the chip saw, without the device selections.
    std::vector<Access> Accesses() const
    {
        std::vector<Access> out;
        for (const auto& a : Chip().Log()) {
            // Nothing is lost by dropping the selections: each remaining entry carries the logical
            // device it went to.
            if (a.reg != SIO_REG_LOGICAL_DEVICE)
                out.emplace_back(a.write ? 'W' : 'R', a.ldn, a.reg);
        }
        return out;
    }
};

TEST_F(SuperIoAccess, EveryOperationLeavesConfigurationModeBehindIt)
{
    vboard::SuperIo& chip = Chip();
    // SetReg and Reg reach the registers without going through the ports, so they add nothing to
    // the access list compared at the end.
    chip.SetReg(0x0D, 0xE1, 0x81);
    uint8_t value = 0;
    SioReadReg(0x0D, 0xE1, &value);
    EXPECT_EQ(value, 0x81);
    EXPECT_FALSE(chip.InConfigMode());
    SioSetBits(0x0D, 0xE1, 0x18);
    // 0x81 with 0x18 set is 0x99; clearing 0x81 from that leaves 0x18. Starting each step from the
    // previous result shows that the bits outside the mask survive.
    EXPECT_EQ(chip.Reg(0x0D, 0xE1), 0x99);
    SioClearBits(0x0D, 0xE1, 0x81);
    EXPECT_EQ(chip.Reg(0x0D, 0xE1), 0x18);
    // A plain write replaces the whole register without reading it first, hence the single 'W'
    // that ends the list below.
    SioWriteReg(0x0D, 0xE1, 0x42);
    EXPECT_EQ(chip.Reg(0x0D, 0xE1), 0x42);
    EXPECT_FALSE(chip.InConfigMode());
    // The read-modify-writes each read and write once, inside one stay.
    const std::vector<Access> expected = { { 'R', 0x0D, 0xE1 }, { 'R', 0x0D, 0xE1 }, { 'W', 0x0D, 0xE1 },
        { 'R', 0x0D, 0xE1 }, { 'W', 0x0D, 0xE1 }, { 'W', 0x0D, 0xE1 } };
    EXPECT_EQ(Accesses(), expected);
}

// Enter (two keys), select, the register's index, the read, the write back
// and the exit key: five index-port writes in eight port accesses, with no
// second index write before the write back.
TEST_F(SuperIoAccess, ReadModifyWritesSelectTheRegisterOnce)
{
    struct Case {
        const char* name;
        void (*op)(uint8_t, uint8_t, uint8_t);
        uint8_t after;
    };
    // The start value 0x55 and the mask 0xA5 share bits 0 and 2 and differ elsewhere, so bits
    // already in the wanted state are covered too: 0x55 | 0xA5 is 0xF5, and 0x55 & ~0xA5 is 0x50.
    const Case cases[] = {
        { "SioSetBits", SioSetBits, 0xF5 },
        { "SioClearBits", SioClearBits, 0x50 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vboard::SuperIo& chip = Chip();
        chip.SetReg(0x0D, 0xE1, 0x55);
        // Also restarts the two counters checked below; without it the second case would include
        // the accesses of the first.
        chip.ClearLog();
        c.op(0x0D, 0xE1, 0xA5);
        EXPECT_EQ(chip.Reg(0x0D, 0xE1), c.after);
        EXPECT_EQ(chip.IndexWrites(), 5u); // 0x87, 0x87, 0x07, 0xE1, 0xAA
        EXPECT_EQ(chip.PortAccesses(), 8u); // and the ldn, the read, the write back
        EXPECT_FALSE(chip.InConfigMode());
    }
}

TEST_F(SuperIoAccess, ConfigSioGpioUsesTheGroupsOwnRegisters)
{
    using Reg = std::tuple<uint8_t, uint8_t, uint8_t>; // device, register, value
    // The tens digit of a pin number is its group and the units digit its bit. The order of the
    // steps is fixed: clear the pin's bit in the group's register of device 0x0F, set the group's
    // bit in register 0x30, set the direction (1 for input), and, for an output only, write the
    // level.
    struct Case {
        uint8_t pin, inOut, level;
        std::vector<Reg> before;
        std::vector<Access> accesses;
        std::vector<Reg> after;
    };
    // Pin 73 is bit 3 of group 7, so its mask is 0x08: 0xFF becomes 0xF7 in device 0x0F, the
    // group's own bit turns 0x55 into 0x57 in register 0x30, output clears the direction from 0x08
    // to 0x00, and level 1 turns the data from 0x00 into 0x08. The registers do not follow from
    // the group number by simple addition: group 7 uses 0xE6 in device 0x0F, while group 9 uses
    // 0xEA.
    const Case cases[] = {
        { 73, 0, 1,
            { { 0x0F, 0xE6, 0xFF }, { 0x07, 0x30, 0x55 }, { 0x07, 0xE0, 0x08 }, { 0x07, 0xE1, 0x00 } },
            { { 'R', 0x0F, 0xE6 }, { 'W', 0x0F, 0xE6 }, { 'R', 0x07, 0x30 }, { 'W', 0x07, 0x30 },
                { 'R', 0x07, 0xE0 }, { 'W', 0x07, 0xE0 }, { 'R', 0x07, 0xE1 }, { 'W', 0x07, 0xE1 } },
            { { 0x0F, 0xE6, 0xF7 }, { 0x07, 0x30, 0x57 }, { 0x07, 0xE0, 0x00 }, { 0x07, 0xE1, 0x08 } } },
        // An input: the data register is not touched.
        { 12, 1, 0,
            { { 0x0F, 0xE0, 0xFF }, { 0x08, 0x30, 0x02 }, { 0x08, 0xF0, 0x00 }, { 0x08, 0xF1, 0x33 } },
            { { 'R', 0x0F, 0xE0 }, { 'W', 0x0F, 0xE0 }, { 'R', 0x08, 0x30 }, { 'W', 0x08, 0x30 },
                { 'R', 0x08, 0xF0 }, { 'W', 0x08, 0xF0 } },
            { { 0x0F, 0xE0, 0xFB }, { 0x08, 0x30, 0x82 }, { 0x08, 0xF0, 0x04 }, { 0x08, 0xF1, 0x33 } } },
        // A level of 3 is taken as 1: the neighbouring pin keeps its bit.
        { 90, 0, 3,
            { { 0x0F, 0xEA, 0x00 }, { 0x07, 0x30, 0x00 }, { 0x07, 0xE8, 0x00 }, { 0x07, 0xE9, 0x00 } },
            { { 'R', 0x0F, 0xEA }, { 'W', 0x0F, 0xEA }, { 'R', 0x07, 0x30 }, { 'W', 0x07, 0x30 },
                { 'R', 0x07, 0xE8 }, { 'W', 0x07, 0xE8 }, { 'R', 0x07, 0xE9 }, { 'W', 0x07, 0xE9 } },
            { { 0x07, 0x30, 0x08 }, { 0x07, 0xE8, 0x00 }, { 0x07, 0xE9, 0x01 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.pin));
        vboard::SuperIo& chip = Chip();
        // The start values are chosen so that neighbouring bits lost in a read-modify-write would
        // show in the values checked afterwards.
        for (const auto& [ldn, reg, value] : c.before)
            chip.SetReg(ldn, reg, value);
        chip.ClearLog();
        kernel32::ClearDebugOutput();

        OemLib::ConfigSioGpio(c.pin, c.inOut, c.level);
        // The full list is compared, so an extra access fails the test even when it leaves the
        // registers right.
        EXPECT_EQ(Accesses(), c.accesses);
        for (const auto& [ldn, reg, value] : c.after)
            EXPECT_EQ(chip.Reg(ldn, reg), value) << std::hex << int(ldn) << " " << int(reg);
        EXPECT_FALSE(chip.InConfigMode());
        // The trace shows the arguments as they were passed: the last case prints Level = 3
        // although the pin is driven as 1.
        const std::string trace = "OemLib::ConfigSioGpio, Pin = " + std::to_string(c.pin)
            + ", InOut = " + std::to_string(c.inOut) + ", Level = " + std::to_string(c.level) + ".\r\n";
        EXPECT_EQ(kernel32::DebugOutput(), std::vector<std::string> { trace });
    }
}

TEST_F(SuperIoAccess, InvalidPinsAreTracedAndTouchNoPort)
{
    // 18 and 29 have units digits of 8 and 9, past the last bit of a group; 100 and 255 give
    // groups 10 and 25, past the last group.
    for (uint8_t pin : { 18, 29, 100, 255 }) {
        SCOPED_TRACE(int(pin));
        kernel32::ClearDebugOutput();
        Chip().ClearLog();
        OemLib::ConfigSioGpio(pin, 0, 1);
        // An invalid pin reads as 0, the same as a low level, so only the trace tells the two
        // apart.
        EXPECT_EQ(OemLib::ReadSioGpioLevel(pin), 0);
        EXPECT_EQ(Chip().PortAccesses(), 0u);
        const std::string p = std::to_string(pin);
        // The call is traced before the pin is checked, so each refused call leaves two lines.
        const std::vector<std::string> expected = {
            "OemLib::ConfigSioGpio, Pin = " + p + ", InOut = 0, Level = 1.\r\n",
            "Pin Number over 7 or Pin Group over 9.\r\n",
            "OemLib::ReadSioGpioLevel, Pin = " + p + ".\r\n",
            "Pin Number over 7 or Pin Group over 9.\r\n",
        };
        EXPECT_EQ(kernel32::DebugOutput(), expected);
    }
}

TEST_F(SuperIoAccess, ReadSioGpioLevelReadsThePinsBitOfItsGroupsDataRegister)
{
    vboard::SuperIo& chip = Chip();
    // Pin 95: device 0x07 register 0xE9 bit 5, an input at power-on.
    chip.SetPinInput(95, true);
    EXPECT_EQ(OemLib::ReadSioGpioLevel(95), 1);
    // A single read: asking for the level changes neither the pin's direction nor any other
    // register.
    EXPECT_EQ(Accesses(), (std::vector<Access> { { 'R', 0x07, 0xE9 } }));
    chip.SetPinInput(95, false);
    EXPECT_EQ(OemLib::ReadSioGpioLevel(95), 0);
    EXPECT_EQ(kernel32::DebugOutput().front(), "OemLib::ReadSioGpioLevel, Pin = 95.\r\n");

    uint8_t ldn = 0, data = 0;
    // The lookup gives the device and the data register of a group, and refuses a group above 9 by
    // returning false.
    ASSERT_TRUE(SioGpioGroupRegs(4, &ldn, &data));
    EXPECT_EQ(ldn, 0x09);
    EXPECT_EQ(data, 0xF1);
    EXPECT_FALSE(SioGpioGroupRegs(10, &ldn, &data));
}

TEST_F(SuperIoAccess, TheMonitorsBankSelectKeepsItsHighBits)
{
    vboard::HwMonitor& monitor = Monitor();
    // Register 0x4E holds the bank in its low four bits. Selecting 0x13 over 0x85 keeps the high
    // 0x80 and takes only the 3 of the request, which gives 0x83.
    monitor.SetReg(0, 0x4E, 0x85);
    HwmSelectBank(0x13);
    EXPECT_EQ(monitor.BankSelect(), 0x83);

    monitor.SetReg(0x0A, 0x1D, 0x77);
    uint8_t value = 0;
    EXPECT_EQ(HwmReadReg(0x0A, 0x1D, &value), 0x77);
    EXPECT_EQ(value, 0x77);
    HwmWriteReg(0x0C, 0x31, 0x40);
    EXPECT_EQ(monitor.Reg(0x0C, 0x31), 0x40);
    // The read and the write each select their bank first and leave it selected, so the last one,
    // 0x0C, remains under the high bits kept from the start.
    EXPECT_EQ(monitor.BankSelect(), 0x8C);
}

TEST_F(SuperIoAccess, AChipThatDoesNotAnswerReadsAllOnes)
{
    vboard::SetFault("super_io.absent", "true");
    uint8_t value = 0;
    SioReadReg(0x0D, 0xE1, &value);
    // Neither read reports an error, so an absent chip looks like a register full of ones; bit 5
    // of 0xFF then makes pin 95 read as high.
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(OemLib::ReadSioGpioLevel(95), 1) << "whatever the port returns";
    vboard::SetFault("super_io.absent", "null");
}

} // namespace
