// Group 0x06 on the board: the sensor items' descriptors and their
// conversions of the sensor window's raw bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/nexd/devices/hw_monitor.h"
#include "tests/plugin/items/fan/group_host.h"

namespace {

constexpr uint32_t MON = ITEM_FLAG_MONITOR;

// The ids group by kind in their second byte, as the table below shows: 03 for temperatures, 04
// for fans and 02 for voltages, under the group's own 06.
constexpr uint32_t kCpu = 0x06030012;
constexpr uint32_t kCpuFan = 0x06040013;
constexpr uint32_t kChassisFan2 = 0x06040083;
constexpr uint32_t kCoreVoltage = 0x06020011;
constexpr uint32_t k12V = 0x06020061;
constexpr uint32_t k5V = 0x06020062;
constexpr uint32_t k3V3 = 0x06020063;
constexpr uint32_t kDram = 0x06020064;

// One row per item, in registration order. A range counts its first value: "CPU" starts at 350 and
// has 701 values one apart, so it ends at 1050, its displayMax. The fan rows do not line up this
// way: the start follows the lower limit in the setup while the count stays at 7001, so 300 ends
// at 7300 although displayMax is 7200.
struct Expected {
    uint32_t id;
    const char* name;
    uint32_t flags;
    int32_t defaultValue;
    uint32_t rangeStart;
    uint32_t rangeCount;
    int32_t displayMin;
    int32_t displayMax;
};

// With the default board's fan setup: lower limit codes 2 (CPU), 0
// (chassis) and 5 (pump).
// clang-format off
const Expected kItems[] = {
    { 0x060600A0, nullptr,            ITEM_FLAG_READ_ONLY, 3,    0,     0,    0,     0 },
    { 0x06030012, "CPU",              MON,                 750,  350,   701,  350,   1050 },
    { 0x06030015, "CPU Package",      MON,                 1500, 350,   1451, 350,   1800 },
    { 0x06030014, "MotherBoard",      MON,                 600,  350,   551,  350,   900 },
    { 0x06040013, "CPU Fan",          MON,                 0,    300,   7001, 200,   7200 },
    { 0x06040023, "CPU OPT Fan",      MON,                 0,    300,   7001, 200,   7200 },
    { 0x06040073, "Chassis Fan 1",    MON,                 0,    0,     7001, 200,   7200 },
    { 0x06040083, "Chassis Fan 2",    MON,                 0,    0,     7001, 200,   7200 },
    { 0x06040093, "Chassis Fan 3",    MON,                 0,    0,     7001, 200,   7200 },
    { 0x060400A3, "AIO Pump",         MON,                 0,    600,   7201, 0,     7200 },
    { 0x06020011, "CPU Core Voltage", MON,                 0,    0,     1701, 0,     1700 },
    { 0x06020061, "+12V",             MON,                 0,    10800, 2401, 10800, 13200 },
    { 0x06020062, "+5V",              MON,                 0,    4500,  1001, 4500,  5500 },
    { 0x06020063, "+3.3V",            MON,                 0,    2970,  661,  2970,  3630 },
    { 0x06020064, "DRAM Voltage",     MON,                 0,    1000,  1001, 1000,  2000 },
};
// clang-format on

class MonitorGroup : public group_testing::GroupHost {
protected:
    // Sensor window registers that read as given.
    static void Force(const std::string& registers) { vboard::SetFault("hw_monitor.registers", registers); }

    // A get that must succeed. The check is not fatal, so the caller still receives the record and
    // compares its value; a get that is meant to fail has to call Get directly.
    ITEM_STATUS Reading(uint32_t id) const
    {
        ITEM_STATUS s = Get(id);
        EXPECT_EQ(s.status, STS_SUCCESS) << std::hex << id;
        return s;
    }
};

// Walks the catalogue and the table in step, so a changed order fails just as a changed descriptor
// does.
TEST_F(MonitorGroup, FifteenSensorItemsWithTheirRanges)
{
    InFreshProcess([&] {
        Build(kMonitorChain);
        // Fatal on purpose: the loop indexes Order() by the table's size and would run past its
        // end if fewer items were registered.
        ASSERT_EQ(Order().size(), std::size(kItems));
        for (size_t i = 0; i < std::size(kItems); ++i) {
            const Expected& want = kItems[i];
            SCOPED_TRACE(want.id);
            EXPECT_EQ(Order()[i], want.id);
            const ITEM_DESCRIPTOR d = Info(want.id);
            // The first row has no name, so null and an empty string are treated as equal here.
            EXPECT_STREQ(d.name ? d.name : "", want.name ? want.name : "");
            EXPECT_EQ(d.flags, want.flags);
            EXPECT_EQ(d.defaultValue, want.defaultValue);
            EXPECT_EQ(d.rangeStart, want.rangeStart);
            // The first item is a read-only header without a range, hence step 0; the sensors step
            // by 1.
            EXPECT_EQ(d.rangeStep, i == 0 ? 0u : 1u);
            EXPECT_EQ(d.rangeCount, want.rangeCount);
            EXPECT_EQ(d.displayMin, want.displayMin);
            EXPECT_EQ(d.displayMax, want.displayMax);
            // The sensors refuse a set even with both flags. The header is left out of this check
            // and is read after the loop instead, where it gives its default, 3.
            if (i > 0) {
                EXPECT_EQ(Set(want.id, 1, SET_SAVE | SET_APPLY).status, STS_NOT_IMPLEMENTED);
            }
        }
        EXPECT_EQ(Get(0x060600A0).value, 3);
    });
}

// Byte 7 holds the CPU fan's limit code and byte 55 that of chassis fan 2. Code 0 starts the range
// at 0 and code 2 at 300, the reverse of what the default board gives these two fans. Both bytes
// must be set before Build, because the items take the limit while the chain runs; the later
// change to 9 leaves the start at 300.
TEST_F(MonitorGroup, TheLowerLimitIsReadOnceAtConstruction)
{
    InFreshProcess([&] {
        SetSetupByte("OrvoVentoSetupData", 7, 0);
        SetSetupByte("OrvoVentoSetupData", 55, 2);
        Build(kMonitorChain);
        EXPECT_EQ(Info(kCpuFan).rangeStart, 0u);
        EXPECT_EQ(Info(0x06040023).rangeStart, 0u) << "the CPU OPT fan shares the CPU fan's setting";
        EXPECT_EQ(Info(kChassisFan2).rangeStart, 300u);
        SetSetupByte("OrvoVentoSetupData", 55, 9);
        EXPECT_EQ(Info(kChassisFan2).rangeStart, 300u);
    });
}

// Temperatures are a signed byte times 10: 0x2D is 45 and gives 450, 0xF6 is -10 and gives -100.
// Fan speeds join two bytes, high first, so 0x04 and 0xB0 give 1200; 164 still reads as 0, while
// 165 passes through. Voltages scale one byte, by 96 for +12V (125 gives 12000), 40 for +5V and 16
// for +3.3V and DRAM. The core voltage also has an offset, as raw 0 gives 9.
TEST_F(MonitorGroup, RawBytesBecomeTenthsOfADegreeRpmAndMillivolts)
{
    struct Case {
        uint32_t id;
        const char* registers;
        int32_t value;
    };
    // Values are not clamped to the descriptor's range: raw 255 on +12V gives 24480, far above its
    // displayMax of 13200.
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
    // One build serves all the cases, since a register forced after the chain has run shows up in
    // the next get.
    InFreshProcess([&] {
        Build(kMonitorChain);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.registers);
            Force(c.registers);
            EXPECT_EQ(Reading(c.id).value, c.value);
        }
    });
}

TEST_F(MonitorGroup, LiveReadingsComeFromTheBoardsSensors)
{
    InFreshProcess([&] {
        Build(kMonitorChain);
        const vboard::HwMonitor& chip = Device<vboard::HwMonitor>("hw_monitor");
        for (int i = 0; i < 3; ++i) {
            // Board time stands still between a reading and the chip's own look.
            const int32_t cpu = Reading(kCpu).value;
            EXPECT_EQ(cpu, int8_t(chip.SensorRegister(0x71)) * 10);
            EXPECT_GE(cpu, 390);
            EXPECT_LE(cpu, 510);
            // The speed's high byte is at 0x40 and its low byte at 0x41.
            EXPECT_EQ(Reading(kChassisFan2).value, chip.SensorRegister(0x40) * 256 + chip.SensorRegister(0x41));
            EXPECT_EQ(Reading(kDram).value, chip.SensorRegister(0x0A) * 16);
            // One raw step is 96 mV here, so a tolerance of 120 accepts the raw values 125 to 127,
            // that is 12000 to 12192.
            EXPECT_NEAR(Reading(k12V).value, 12100, 120);
            EXPECT_NEAR(Reading(kCoreVoltage).value, 1250, 20);
            vboard::AdvanceBoardTime(20000);
        }
    });
}

TEST_F(MonitorGroup, WithoutTheGlobalLockTheHostGetsNoReading)
{
    InFreshProcess([&] {
        Build(kMonitorChain);
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        for (uint32_t id : { kCpu, kCpuFan, k12V }) {
            ITEM_STATUS s = Get(id, 77);
            EXPECT_EQ(s.status, STS_NOT_SUPPORT) << std::hex << id;
        }
        // The same item answers again once the lock is free, so a refusal leaves no lasting state
        // behind.
        vboard::FirmwareReleaseGlobalLock();
        EXPECT_EQ(Get(kCpu).status, STS_SUCCESS);
    });
}

// The expected values are those of registers reading 0xFF: as a signed byte that is -1, giving
// -10; two of them make 65535 rpm; and 255 times 96 is 24480. Reading also requires success, so
// the status does not tell a caller that the chip is absent.
TEST_F(MonitorGroup, AMonitorThatDoesNotAnswerIsReportedAsRead)
{
    InFreshProcess([&] {
        Build(kMonitorChain);
        vboard::SetFault("hw_monitor.absent", "true");
        EXPECT_EQ(Reading(kCpu).value, -10);
        EXPECT_EQ(Reading(kCpuFan).value, 65535);
        EXPECT_EQ(Reading(k12V).value, 24480);
    });
}

} // namespace
