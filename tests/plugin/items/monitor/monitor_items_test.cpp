// Group 0x06 on the board: the sensor items' descriptors and their
// conversions of the sensor window's raw bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/nexd/devices/hw_monitor.h"
#include "tests/plugin/items/expected_catalogue.h"
#include "tests/plugin/items/item_fixture.h"

namespace {


constexpr uint32_t kCpu = 0x06030012;
constexpr uint32_t kCpuFan = 0x06040013;
constexpr uint32_t kChassisFan2 = 0x06040083;
constexpr uint32_t kCoreVoltage = 0x06020011;
constexpr uint32_t k12V = 0x06020061;
constexpr uint32_t k5V = 0x06020062;
constexpr uint32_t k3V3 = 0x06020063;
constexpr uint32_t kDram = 0x06020064;

// The fans' lower limits, which the constructors set: with the default
// board's fan setup, lower limit codes 2 (CPU), 0 (chassis) and 5 (pump).
struct FanRange {
    uint32_t id;
    uint32_t rangeStart;
};
const FanRange kFanRanges[] = {
    { 0x06040013, 300 }, // "CPU Fan"
    { 0x06040023, 300 }, // "CPU OPT Fan"
    { 0x06040073, 0 },   // "Chassis Fan 1"
    { 0x06040083, 0 },
    { 0x06040093, 0 },
    { 0x060400A3, 600 }, // "AIO Pump"
};

class MonitorGroup : public item_testing::ItemGroupTest {
protected:
    MonitorGroup()
        : ItemGroupTest({ kMonitorChain })
    {
    }

    // Sensor window registers that read as given.
    static void Force(const std::string& registers) { vboard::SetFault("hw_monitor.registers", registers); }

    // Adds a status check to a plain get, so a failed read shows even if its value happens to
    // match. The check is not fatal: the record is returned either way.
    ITEM_STATUS Reading(uint32_t id) const
    {
        ITEM_STATUS s = Get(id);
        EXPECT_EQ(s.status, STS_SUCCESS) << std::hex << id;
        return s;
    }
};

TEST_F(MonitorGroup, FifteenSensorItemsWithTheirRanges)
{
    OnBoard([&] {
        const auto catalogue = item_testing::CatalogueOfGroup(0x06);
        // Has to be fatal, since the loop below indexes the registered ids by catalogue position
        // and would read past the end of a shorter list.
        ASSERT_EQ(RegisteredIds().size(), catalogue.size());
        for (size_t i = 0; i < catalogue.size(); ++i) {
            const item_testing::Expected& want = *catalogue[i];
            EXPECT_EQ(RegisteredIds()[i], want.id);
            item_testing::ExpectDescriptor(Info(want.id), want);
            if (i > 0) {
                EXPECT_EQ(Set(want.id, 1, SET_SAVE | SET_APPLY).status, STS_NOT_IMPLEMENTED) << std::hex << want.id;
            }
        }
        for (const FanRange& fan : kFanRanges)
            EXPECT_EQ(Info(fan.id).rangeStart, fan.rangeStart) << std::hex << fan.id;
        EXPECT_EQ(Get(0x060600A0).value, 3);
    });
}

TEST_F(MonitorGroup, TheLowerLimitIsReadOnceAtConstruction)
{
    // The limits are read while the chains build, so the fields must be in place before that.
    // Offset 7 serves both CPU fans and offset 55 serves chassis fan 2; code 0 gives a limit of 0
    // and code 2 gives 300.
    BeforeBuild([&] {
        SetField(item_testing::kVentoSetup, 7, 0);
        SetField(item_testing::kVentoSetup, 55, 2);
    });
    OnBoard([&] {
        EXPECT_EQ(Info(kCpuFan).rangeStart, 0u);
        EXPECT_EQ(Info(0x06040023).rangeStart, 0u) << "the CPU OPT fan shares the CPU fan's setting";
        EXPECT_EQ(Info(kChassisFan2).rangeStart, 300u);
        // A code stored after the build leaves the descriptor at 300, the limit that code 2 gave
        // during construction.
        SetField(item_testing::kVentoSetup, 55, 9);
        EXPECT_EQ(Info(kChassisFan2).rangeStart, 300u);
    });
}

// Temperature is a signed byte times ten: 0x2D is 45 and reads 450, 0xF6 is -10 and reads -100.
// Fan speed joins a high and a low byte, 0x04B0 being 1200, but 164 reads as 0 while 165 comes
// through. The 12 V rail counts 96 mV a step (125 gives 12000), the 5 V rail 40, and the 3.3 V and
// DRAM rails 16. Core voltage has an offset, as raw 0 still reads 9.
TEST_F(MonitorGroup, RawBytesBecomeTenthsOfADegreeRpmAndMillivolts)
{
    struct Case {
        uint32_t id;
        const char* registers;
        int32_t value;
    };
    const Case cases[] = {
        { kCpu, R"({"0x71": "0x2D"})", 450 },
        { kCpu, R"({"0x71": "0xF6"})", -100 },
        { kCpu, R"({"0x71": "0x80"})", -1280 },
        { kCpuFan, R"({"0x3C": "0x04", "0x3D": "0xB0"})", 1200 },
        { kCpuFan, R"({"0x3C": "0x00", "0x3D": "0xA4"})", 0 },
        { kCpuFan, R"({"0x3C": "0x00", "0x3D": "0xA5"})", 165 },
        { k12V, R"({"0x04": 125})", 12000 },
        { k12V, R"({"0x04": 255})", 24480 },
        { k5V, R"({"0x01": 125})", 5000 },
        { kCoreVoltage, R"({"0x00": 150})", 1332 },
        { kCoreVoltage, R"({"0x00": 0})", 9 },
        { k3V3, R"({"0x03": 206})", 3296 },
        { kDram, R"({"0x0A": 75})", 1200 },
    };
    OnBoard([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.registers);
            // All cases share one build, so each get has to read the window afresh; a value kept
            // from the case before would fail the comparison.
            Force(c.registers);
            EXPECT_EQ(Reading(c.id).value, c.value);
        }
    });
}

TEST_F(MonitorGroup, LiveReadingsComeFromTheBoardsSensors)
{
    OnBoard([&] {
        const vboard::HwMonitor& chip = Device<vboard::HwMonitor>("hw_monitor");
        for (int i = 0; i < 3; ++i) {
            // Board time stands still between a reading and the chip's own look.
            const int32_t cpu = Reading(kCpu).value;
            EXPECT_EQ(cpu, int8_t(chip.SensorRegister(0x71)) * 10);
            EXPECT_GE(cpu, 390);
            EXPECT_LE(cpu, 510);
            EXPECT_EQ(Reading(kChassisFan2).value, chip.SensorRegister(0x40) * 256 + chip.SensorRegister(0x41));
            EXPECT_EQ(Reading(kDram).value, chip.SensorRegister(0x0A) * 16);
            // At 96 mV a step, this tolerance admits the raw values 125 to 127, that is 12000,
            // 12096 and 12192.
            EXPECT_NEAR(Reading(k12V).value, 12100, 120);
            EXPECT_NEAR(Reading(kCoreVoltage).value, 1250, 20);
            vboard::AdvanceBoardTime(20000);
        }
    });
}

TEST_F(MonitorGroup, WithoutTheGlobalLockTheHostGetsNoReading)
{
    OnBoard([&] {
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        for (uint32_t id : { kCpu, kCpuFan, k12V }) {
            ITEM_STATUS s = Get(id, 77);
            EXPECT_EQ(s.status, STS_NOT_SUPPORT) << std::hex << id;
        }
        vboard::FirmwareReleaseGlobalLock();
        EXPECT_EQ(Get(kCpu).status, STS_SUCCESS);
    });
}

TEST_F(MonitorGroup, AMonitorThatDoesNotAnswerIsReportedAsRead)
{
    OnBoard([&] {
        // The registers read as 0xFF and the get still succeeds. Signed, 0xFF is -1 and gives -10;
        // two such bytes make 0xFFFF, or 65535; and 255 steps of 96 make 24480.
        vboard::SetFault("hw_monitor.absent", "true");
        EXPECT_EQ(Reading(kCpu).value, -10);
        EXPECT_EQ(Reading(kCpuFan).value, 65535);
        EXPECT_EQ(Reading(k12V).value, 24480);
    });
}

} // namespace
