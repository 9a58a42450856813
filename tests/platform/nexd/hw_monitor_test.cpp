// The hardware monitor, its sensor model and the fan headers: banked
// registers, the sensor window, fans that follow their controller's sources
// and their header's mode, and headers that switch with their Super I/O
// lines and report it on their sense pad.
#include <gtest/gtest.h>

#include <set>

#include "platform/nexd/devices/fan_headers.h"
#include "platform/nexd/devices/hw_monitor.h"
#include "platform/nexd/devices/pch_gpio.h"
#include "platform/nexd/devices/super_io.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/device_access.h"

namespace {

using vboard::FanHeaders;
using vboard::HwMonitor;
using vboard::PchGpio;
using vboard::SensorModel;
using vboard::SuperIo;
using vboard::testing::InByte;
using vboard::testing::OutByte;

void SioWrite(uint8_t ldn, uint8_t reg, uint8_t value)
{
    OutByte(0x2E, 0x87);
    OutByte(0x2E, 0x87);
    OutByte(0x2E, 0x07);
    OutByte(0x2F, ldn);
    OutByte(0x2E, reg);
    OutByte(0x2F, value);
    OutByte(0x2E, 0xAA);
}

void HwmWrite(uint8_t reg, uint8_t value)
{
    OutByte(0x295, reg);
    OutByte(0x296, value);
}

uint8_t HwmRead(uint8_t reg)
{
    OutByte(0x295, reg);
    return InByte(0x296);
}

uint32_t FanRpm(uint8_t reg) { return InByte(uint16_t(0x0A00 + reg)) * 256u + InByte(uint16_t(0x0A00 + reg + 1)); }

// Steady temperatures, so that fan speeds can be predicted: CPU 60, package
// 70, board 20 (curve 30-70 degrees).
constexpr const char* kSteady = R"({"hw_monitor": {"temperatures": [
    { "name": "CPU", "register": "0x71", "selector": "0x1C", "celsius": 60 },
    { "name": "CPU Package", "register": "0x52", "selector": "0x10", "celsius": 70 },
    { "name": "MotherBoard", "register": "0x10", "selector": "0x01", "celsius": 20 } ]}})";

class MonitorTest : public vboard::testing::TempBoard {
protected:
    void Make(const std::string& patch = "")
    {
        vboard::Board& board = MakeBoard(patch);
        monitor_ = board.Find<HwMonitor>();
        headers_ = board.Find<FanHeaders>();
        superIo_ = board.Find<SuperIo>();
        gpio_ = board.Find<PchGpio>();
        ASSERT_TRUE(monitor_ && headers_ && superIo_ && gpio_);
    }
    // The sense pad's input level as the PCH reports it (DW0 RX state).
    bool Sensed(uint32_t pad) const { return gpio_->Dw0(pad) & vboard::GPIO_DW0_RX_STATE; }

    HwMonitor* monitor_ = nullptr;
    FanHeaders* headers_ = nullptr;
    SuperIo* superIo_ = nullptr;
    PchGpio* gpio_ = nullptr;
};

TEST_F(MonitorTest, BankSelectKeepsItsHighBitsAndBanksAreSeparate)
{
    Make();
    HwmWrite(0x4E, 0x85);
    EXPECT_EQ(monitor_->BankSelect(), 0x85);
    HwmWrite(0x2F, 0x11); // bank 5
    HwmWrite(0x4E, 0x8C);
    EXPECT_EQ(HwmRead(0x2F), 0x2A) << "bank 0x0C keeps its own power-on value";
    EXPECT_EQ(HwmRead(0x4E), 0x8C) << "the bank select is the same byte in every bank";
    EXPECT_EQ(monitor_->Reg(5, 0x2F), 0x11);
}

TEST_F(MonitorTest, WindowReadingsFollowTheDescriptionAndMoveWithBoardTime)
{
    Make();
    std::set<uint8_t> cpu;
    for (int i = 0; i < 40; ++i) {
        const int8_t c = int8_t(InByte(0x0A71));
        EXPECT_GE(c, 45 - 6);
        EXPECT_LE(c, 45 + 6);
        cpu.insert(uint8_t(c));
        const uint32_t rpm = FanRpm(0x3C);
        EXPECT_GE(rpm, 690u);
        EXPECT_LE(rpm, 2220u);
        vboard::AdvanceBoardTime(1500);
    }
    EXPECT_GT(cpu.size(), 3u) << "the CPU temperature changes over a minute";

    // Voltages as counts of the chip's input: +12V through 11k/1k in 8 mV
    // steps, +3.3V directly in 16 mV steps.
    const uint8_t twelve = InByte(0x0A04), three = InByte(0x0A03);
    EXPECT_NEAR(twelve * 96, 12100, 100);
    EXPECT_NEAR(three * 16, 3310, 30);
    SensorModel::Voltage core { "core", 0x00, 0, 0, 100, 909 };
    EXPECT_EQ(SensorModel::VoltageCount(core, 1332), 150);
    // Banks 0 and 3 read the same sensors.
    EXPECT_EQ(monitor_->Reg(3, 0x03), InByte(0x0A03));
}

TEST_F(MonitorTest, AFanFollowsTheHottestOfItsSourcesOnTheFanCurve)
{
    Make(kSteady);
    // Fan numbers on the default board: CPU Fan bank 0x02 (source CPU, 60 C).
    const double cpuFan = FanRpm(0x3C);
    EXPECT_NEAR(cpuFan, 700 + (2200 - 700) * 0.75, 20);

    auto setBank = [&](uint8_t bank, uint8_t first, uint8_t second, uint8_t third, bool multi) {
        monitor_->SetReg(bank, 0x00, first);
        monitor_->SetReg(bank, 0x1D, second);
        monitor_->SetReg(bank, 0x1E, third);
        monitor_->SetReg(bank, 0x1F, multi ? 1 : 0);
    };
    struct Case {
        const char* what;
        uint8_t first, second, third;
        bool multi;
        double rpm;
    };
    const Case cases[] = {
        { "board at 20 C: the minimum", 0x41, 0x1C, 0x10, false, 700 },
        { "package at 70 C: the maximum", 0x50, 0x01, 0x01, false, 2200 },
        { "multi-source: the hottest, CPU at 60 C", 0x41, 0x3C, 0x3F, true, 1825 },
        { "no usable source: full speed", 0x5F, 0x3F, 0x3F, false, 2200 },
        { "graphics input at 0x2A = 42 C", 0x4B, 0x3F, 0x3F, false, 700 + 1500 * 0.3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setBank(0x02, c.first, c.second, c.third, c.multi);
        EXPECT_NEAR(FanRpm(0x3C), c.rpm, c.rpm * 0.01);
    }
}

TEST_F(MonitorTest, HeadersSwitchWithTheirLinesAndReportOnTheirSensePad)
{
    Make();
    const int sys = headers_->Find("Chassis Fan 1");
    ASSERT_GE(sys, 0);
    const uint32_t sense = 0x080B000D;
    EXPECT_FALSE(headers_->Pwm(size_t(sys))) << "the firmware left the chassis headers in DC mode";
    EXPECT_FALSE(Sensed(sense));
    EXPECT_TRUE(headers_->Pwm(size_t(headers_->Find("AIO Pump"))));

    // Level line 50 (group 5 bit 0) high, clamp line 52 released: PWM.
    SioWrite(0x09, 0xF5, 0x05);
    EXPECT_FALSE(headers_->Pwm(size_t(sys))) << "the clamp still pulls the header to DC: no switch yet";
    SioWrite(0x09, 0xF4, 0xFE);
    EXPECT_TRUE(headers_->Pwm(size_t(sys)));
    EXPECT_TRUE(Sensed(sense));
    EXPECT_EQ(headers_->Switches(size_t(sys)), 1u);

    // Both lines low again: DC.
    SioWrite(0x09, 0xF4, 0xFA);
    SioWrite(0x09, 0xF5, 0x00);
    EXPECT_FALSE(headers_->Pwm(size_t(sys)));
    EXPECT_FALSE(Sensed(sense));

    // A power cycle brings the power-on modes back.
    SioWrite(0x09, 0xF4, 0xFE);
    SioWrite(0x09, 0xF5, 0x01);
    ASSERT_TRUE(headers_->Pwm(size_t(sys)));
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_FALSE(headers_->Pwm(size_t(sys)));
    EXPECT_FALSE(Sensed(sense));
}

TEST_F(MonitorTest, AStuckHeaderIgnoresItsLines)
{
    Make(R"({"faults": {"fan_headers.stuck": ["Chassis Fan 2"]}})");
    const size_t aux1 = size_t(headers_->Find("Chassis Fan 2"));
    // Lines 26/27 (group 2, bits 6 and 7): level high, clamp released.
    SioWrite(0x09, 0xE1, 0x40);
    SioWrite(0x09, 0xE0, 0xBF);
    EXPECT_EQ(superIo_->Pin(26), vboard::SioPin::DrivesHigh);
    EXPECT_FALSE(headers_->Pwm(aux1));
    EXPECT_FALSE(Sensed(0x08070011));
}

TEST_F(MonitorTest, AThreePinFanOnAPwmHeaderRunsFlatOut)
{
    Make(kSteady);
    // Chassis Fan 1 follows the board temperature (20 C): its minimum in DC mode.
    EXPECT_NEAR(FanRpm(0x3A), 450, 10);
    SioWrite(0x09, 0xF5, 0x01);
    SioWrite(0x09, 0xF4, 0xFE);
    ASSERT_TRUE(headers_->Pwm(1));
    EXPECT_NEAR(FanRpm(0x3A), 1400, 15);
    // Its low-speed switch halves the minimum of a header in DC mode.
    SioWrite(0x09, 0xF4, 0xFA);
    SioWrite(0x09, 0xF5, 0x00);
    SioWrite(0x0D, 0xE1, 0x01);
    EXPECT_NEAR(FanRpm(0x3A), 225, 5);
}

TEST_F(MonitorTest, AnAbsentMonitorReadsAllOnes)
{
    Make(R"({"faults": {"hw_monitor.absent": true}})");
    EXPECT_EQ(InByte(0x0A71), 0xFF);
    EXPECT_EQ(FanRpm(0x3C), 0xFFFFu);
    HwmWrite(0x4E, 0x02);
    EXPECT_EQ(monitor_->BankSelect(), 0x00);
    EXPECT_EQ(HwmRead(0x4E), 0xFF);
}

} // namespace
