// Group 0x04 on the board: the catalogue, the fan settings and PWM-DC
// reports, the low-speed switches driving the headers' lines, and the
// source selection programming the monitor chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/nexd/devices/fan_headers.h"
#include "platform/nexd/devices/hw_monitor.h"
#include "platform/nexd/devices/super_io.h"
#include "tests/plugin/items/expected_catalogue.h"
#include "tests/plugin/items/item_fixture.h"

namespace {

// Ids of the items under test; the top byte, 0x04, is the group. The ids from 0x06030012 on are
// temperatures of another group, which serve here as fan sources.
constexpr uint32_t kHeader = 0x040600A0;
constexpr uint32_t kCpuPwmDc = 0x04060018;
constexpr uint32_t kSysPwmDc = 0x04070078;
constexpr uint32_t kSysSwitch = 0x040D007D;
constexpr uint32_t kAux1Switch = 0x040D006D;
constexpr uint32_t kAux2Switch = 0x040D005D;
constexpr uint32_t kMultiSource = 0x040D002B;
// This id has two uses: an item that takes a temperature, and a source in the lists, where it is
// written as 0x0406002C.
constexpr uint32_t kGpuTemperature = 0x0406002C;

// Signed, because a source list is a row of int32_t words that ends with -1.
constexpr int32_t kCpuTemp = 0x06030012;
constexpr int32_t kBoardTemp = 0x06030014;
constexpr int32_t kPackageTemp = 0x06030015;

using item_testing::kFanFeatures;
using item_testing::kVentoSetup;

// Fills one 32-bit value into an expected trace line. The format must take exactly one unsigned
// argument, and text beyond 95 characters is cut.
std::string Line(const char* format, uint32_t value)
{
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Tests prepare settings and faults in BeforeBuild, then act in OnBoard. They drive the items
// through Get and Set as the host does, and check the effect on the emulated chips directly, so an
// item's own answer is not the only evidence.
class FanGroup : public item_testing::ItemGroupTest {
protected:
    FanGroup()
        : ItemGroupTest({ kFanChain })
    {
    }

    // These return the live devices, so a test can preset a register, clear an access log or read
    // what an item left behind.
    vboard::SuperIo& Sio() const { return Device<vboard::SuperIo>("super_io"); }
    vboard::HwMonitor& Monitor() const { return Device<vboard::HwMonitor>("hw_monitor"); }
    vboard::FanHeaders& Headers() const { return Device<vboard::FanHeaders>("fan_headers"); }

    // A low-speed switch request: the switch, then the mode.
    ITEM_STATUS Switch(uint32_t id, uint8_t on, uint8_t mode) const
    {
        // The first byte is the switch and the second the mode. Switch(id, 0, 1) gives 0x0100,
        // stored as 00 01 on a little-endian machine, and the size of 2 covers just these bytes.
        std::array<uint32_t, 1> buffer = { uint32_t(on) | uint32_t(mode) << 8 };
        return Set(id, 0, 0, buffer.data(), 2);
    }

    // A multi-source request of words ending where the vector ends.
    ITEM_STATUS Sources(std::vector<int32_t> words, int sizeAdjust = 0) const
    {
        // The first word is the fan, the others are sources. sizeAdjust shortens the stated size:
        // three words with -5 are sent as 7 bytes. A negative adjustment wraps in the unsigned sum
        // and still gives 7.
        return Set(kMultiSource, 0, 0, reinterpret_cast<uint32_t*>(words.data()),
            uint32_t(4 * words.size() + sizeAdjust));
    }

    // Reads one fan's list with its closing -1. It checks the status and the end mark itself, so
    // callers need to compare only the entries.
    std::vector<int32_t> SourcesOf(int32_t fan) const
    {
        // Room for sixteen sources and the -1.
        std::array<uint32_t, 17> buffer;
        // The filler differs from -1, so a word the item did not write cannot pass as the end
        // mark.
        buffer.fill(0xEEEEEEEE);
        ITEM_STATUS s = Get(kMultiSource, fan, buffer.data(), sizeof buffer);
        EXPECT_EQ(s.status, STS_SUCCESS);
        // dataSize counts the sources without the -1. Two sources report 8, and 8 / 4 + 1 takes
        // three words; an empty list reports 0 and gives the -1 alone.
        std::vector<int32_t> out(buffer.begin(), buffer.begin() + s.dataSize / 4 + 1);
        EXPECT_EQ(out.back(), -1) << "the list ends with -1";
        return out;
    }
};

TEST_F(FanGroup, TheHostSeesSixteenItemsInChainOrder)
{
    OnBoard([&] {
        const auto& registered = qelma::Registered();
        const auto catalogue = item_testing::CatalogueOfGroup(0x04);
        // Fatal, because the loop uses one index for both lists. It compares them place by place,
        // so the order of registration is checked as well.
        ASSERT_EQ(registered.size(), catalogue.size());
        std::vector<std::string> expectedTrace;
        for (size_t i = 0; i < registered.size(); ++i) {
            const item_testing::Expected& want = *catalogue[i];
            ITEM_DESCRIPTOR d = {};
            registered[i].info(&d);
            EXPECT_EQ(d.id, want.id);
            item_testing::ExpectDescriptor(d, want);
            // Each item leaves two lines, and the whole trace is compared at the end, so a line
            // too many or in another order fails.
            expectedTrace.push_back(Line("to initialize item %08X\r\n", want.id));
            expectedTrace.push_back(Line("register item %08X\r\n", want.id));
        }
        // The sixteen source lists are built without a trace of their own.
        EXPECT_EQ(kernel32::DebugOutput(), expectedTrace);
        EXPECT_NE(ItemAt<0x0407008F>(), nullptr);
    });
}

TEST_F(FanGroup, TheHeaderAndTheFanSettings)
{
    // The settings of one fan take 24 bytes, with Control first. Fan index 2 starts at 2 * 24 =
    // 48.
    BeforeBuild([&] { SetField(kVentoSetup, 48, 1); });
    OnBoard([&] {
        ITEM_STATUS s = Get(kHeader);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 23);
        // The header refuses a set even when it is asked to save.
        EXPECT_EQ(Set(kHeader, 5, SET_SAVE).status, STS_NOT_IMPLEMENTED);
        // "AUX1 Fan" is the Control byte of fan index 2.
        s = Get(0x04070060);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 1);
        EXPECT_EQ(Set(0x04070040, 1, SET_SAVE).status, STS_SUCCESS);
        // 96 is 4 * 24, the Control byte of fan index 4. It is read from the stored setup and not
        // through the item.
        EXPECT_EQ(Field(kVentoSetup, 96), 1u);
    });
}

TEST_F(FanGroup, PwmDcReportsTheModeTheSettingsSelect)
{
    // The two items number the modes differently: sys reports 1 for PWM and 2 for DC, cpu reports
    // 0 and 1. In the table, Control 1 and 2 fix the mode; otherwise DetectMode 1 means PWM, and 0
    // or 2 means DC.
    struct Case {
        uint8_t control, detect;
        int32_t sys, cpu;
    };
    const Case cases[] = {
        { 0, 1, 1, 0 }, // follows the detected type: PWM
        { 0, 0, 2, 1 }, // DC
        { 0, 2, 2, 1 },
        { 1, 0, 1, 0 }, // fixed PWM
        { 2, 1, 2, 1 }, // fixed DC, whatever was detected
        { 7, 1, 1, 0 }, // a code the firmware does not define follows the detected type
        { 7, 0, 2, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Control " << int(c.control) << ", DetectMode " << int(c.detect));
        // The board is prepared anew for each case. Both fans get the same pair of values, in
        // Control bytes 24 apart and DetectMode bytes next to each other, so one case serves both
        // items.
        BeforeBuild([&] {
            SetField(kVentoSetup, 0, c.control);
            SetField(kVentoSetup, 24, c.control);
            SetField(kFanFeatures, 0, c.detect);
            SetField(kFanFeatures, 1, c.detect);
        });
        OnBoard([&] {
            ITEM_STATUS s = Get(kSysPwmDc);
            EXPECT_EQ(s.status, STS_SUCCESS);
            EXPECT_EQ(s.value, c.sys);
            // Both values are traced in every case, even where Control alone decides the result.
            const std::vector<std::string> trace = {
                Line("Group04 Auto detect - GetItem 0x%X.\r\n", kSysPwmDc),
                "Group04 GetFanModeFromNVRAM DetectMode = " + std::to_string(c.detect)
                    + ", Control = " + std::to_string(c.control) + "\r\n",
            };
            EXPECT_EQ(TakeTrace(), trace);
            s = Get(kCpuPwmDc);
            EXPECT_EQ(s.status, STS_SUCCESS);
            EXPECT_EQ(s.value, c.cpu);
            EXPECT_EQ(Set(kCpuPwmDc, 1, SET_SAVE).status, STS_NOT_IMPLEMENTED);
        });
    }
}

TEST_F(FanGroup, WithoutTheGlobalLockNothingIsReadOrWritten)
{
    OnBoard([&] {
        // Without a duration the firmware keeps the lock until it is released below.
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        // The records are emptied first, so the checks below see only what these requests caused.
        vboard::ClearSetupMailboxRecords();
        Sio().ClearLog();
        Monitor().ClearLog();
        // The items leave their status unset; the host is told STS_NOT_SUPPORT.
        EXPECT_EQ(Get(kSysPwmDc).status, STS_NOT_SUPPORT);
        // No SMI was raised, so the item gave up before it asked the firmware for the settings.
        EXPECT_EQ(vboard::SetupMailboxCounts().smis, 0u);
        EXPECT_EQ(Switch(kSysSwitch, 0, 1).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kGpuTemperature, 60).status, STS_NOT_SUPPORT);
        // The source list is still stored; the chip is not programmed.
        EXPECT_EQ(Sources({ 1, kCpuTemp, -1 }).status, STS_SUCCESS);
        // Neither chip was touched, not even by the source request that answered success.
        EXPECT_TRUE(Sio().Log().empty());
        EXPECT_TRUE(Monitor().Log().empty());
        vboard::FirmwareReleaseGlobalLock();
        // Keeping a list needs no lock, so the list stored during the hold can be read now.
        EXPECT_EQ(SourcesOf(1), (std::vector<int32_t> { kCpuTemp, -1 }));
        // The refused switch was dropped, not put off: the header is still in DC mode after the
        // release.
        EXPECT_FALSE(Headers().Pwm(1));
    });
}

TEST_F(FanGroup, TheSwitchDrivesTheHeadersLinesAndTheSensePadReportsThem)
{
    OnBoard([&] {
        ITEM_STATUS s = Get(kSysSwitch);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 0) << "the chassis headers start in DC mode";
        // The line is completed after the sense pad's own trace.
        EXPECT_EQ(TakeTrace(), (std::vector<std::string> { Line("Group04 EQ mode - GetItem 0x%X, ", kSysSwitch),
                                   "PchGpioPadToMmioAddress, GpioPad = 0x80B000D, Pid = 0x6B, Offset = 0x960.\r\n",
                                   "Mode 0 (PWM=1, DC=0).\r\n" }));

        s = Switch(kSysSwitch, 0, 1);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.dataSize, 18u);
        auto trace = TakeTrace();
        // The sense pad and the lines may add traces of their own, so only the first two lines are
        // fixed here.
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[0], Line("Group04 EQ mode - SetItem 0x%X.\r\n", kSysSwitch));
        EXPECT_EQ(trace[1], "PWM MODE\r\n");
        EXPECT_TRUE(Headers().Pwm(1));
        // PWM is selected by two lines together, pin 50 driven high and pin 52 released.
        EXPECT_EQ(Sio().Pin(50), vboard::SioPin::DrivesHigh);
        EXPECT_EQ(Sio().Pin(52), vboard::SioPin::Released);
        // This value comes from the sense pad, so it shows what the header does and not what was
        // last asked.
        EXPECT_EQ(Get(kSysSwitch).value, 1);

        EXPECT_EQ(Switch(kSysSwitch, 0, 0).status, STS_SUCCESS);
        EXPECT_FALSE(Headers().Pwm(1));
        EXPECT_EQ(Get(kSysSwitch).value, 0);
        // The Super I/O must not be left in configuration mode after a switch.
        EXPECT_FALSE(Sio().InConfigMode());
    });
}

TEST_F(FanGroup, SwitchingOnChangesOnlyTheSwitchBit)
{
    OnBoard([&] {
        // Bit 7 belongs to none of the switches and is preset to show that it survives every step.
        Sio().SetReg(0x0D, 0xE1, 0x80);
        struct Step {
            uint32_t id;
            uint8_t on, mode;
            uint8_t switches;
        };
        // SYS is bit 0, AUX1 bit 3 and AUX2 bit 4. From 0x80 the steps give 0x81, 0x89 and 0x99,
        // and turning AUX1 off again gives 0x91.
        const Step steps[] = {
            { kSysSwitch, 1, 1, 0x81 },  // the mode byte is ignored
            { kAux1Switch, 1, 0, 0x89 },
            { kAux2Switch, 1, 1, 0x99 },
            { kAux1Switch, 0, 2, 0x91 }, // off with an unknown mode: no line moves
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.id);
            // Preset to ones before each step, so a cleared bit is the work of that step. Only the
            // AUX1 switch clears one, bit 3, which gives 0xF7.
            Sio().SetGlobal(0x2C, 0xFF);
            EXPECT_EQ(Switch(step.id, step.on, step.mode).status, STS_SUCCESS);
            EXPECT_EQ(Sio().Reg(0x0D, 0xE1), step.switches);
            EXPECT_EQ(Sio().Global(0x2C), step.id == kAux1Switch ? 0xF7 : 0xFF);
            for (size_t header = 1; header <= 3; ++header)
                EXPECT_FALSE(Headers().Pwm(header));
        }
        // SYS was never turned off, so its header is still at low speed after the AUX steps.
        EXPECT_TRUE(Headers().LowSpeed(1));
    });
}

TEST_F(FanGroup, SwitchRequestsWithoutTwoBytesAreRefused)
{
    OnBoard([&] {
        Sio().ClearLog();
        // As two bytes this would be a valid request for PWM, so only the stated size of 1 can be
        // the reason for the refusal.
        std::array<uint32_t, 1> one = { 0x0100 };
        ITEM_STATUS s = Set(kSysSwitch, 0, 0, one.data(), 1);
        EXPECT_EQ(s.status, STS_NOT_SUPPORT);
        EXPECT_EQ(s.dataSize, 18u);
        s = Set(kSysSwitch, 0, 0, nullptr, 2);
        EXPECT_EQ(s.status, STS_NOT_SUPPORT);
        // The refusals report the same dataSize as a successful switch, so the size says nothing
        // about the outcome.
        EXPECT_EQ(s.dataSize, 18u);
        EXPECT_TRUE(Sio().Log().empty());
    });
}

TEST_F(FanGroup, AHeaderThatCannotSwitchShowsInTheSensedMode)
{
    BeforeBuild([&] {
        vboard::SetFault("fan_headers.stuck", R"("Chassis Fan 3")");
    });
    OnBoard([&] {
        // The item does not check whether the header followed; a caller learns that only by
        // reading the switch afterwards.
        EXPECT_EQ(Switch(kAux2Switch, 0, 1).status, STS_SUCCESS);
        EXPECT_EQ(Sio().Pin(44), vboard::SioPin::DrivesHigh) << "the lines did move";
        EXPECT_EQ(Get(kAux2Switch).value, 0) << "the header stayed in DC mode";
    });
}

TEST_F(FanGroup, SourceListsAreKeptPerFan)
{
    OnBoard([&] {
        EXPECT_EQ(SourcesOf(0), (std::vector<int32_t> { -1 }));
        std::array<uint32_t, 4> buffer;
        buffer.fill(7);
        ITEM_STATUS s = Get(kMultiSource, 16, buffer.data(), sizeof buffer);
        EXPECT_EQ(s.status, STS_SUCCESS);
        // Lists exist for fans 0 to 15. Fan 16 still answers success with a lone -1 but counts it,
        // reporting 4, where an empty list of an existing fan reports 0.
        EXPECT_EQ(s.dataSize, 4u);
        EXPECT_EQ(int32_t(buffer[0]), -1);
        EXPECT_EQ(TakeTrace().back(), "bSourceCnt = 00000001.\r\n");

        EXPECT_EQ(Sources({ 1, kCpuTemp, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(SourcesOf(1), (std::vector<int32_t> { kCpuTemp, -1 }));
        // Fan 0 is never set; a request without a source changes nothing.
        EXPECT_EQ(Sources({ 0, kBoardTemp, -1 }).status, STS_SUCCESS);
        // A request with no source is not a way to clear a list: fan 1 keeps its entry below.
        EXPECT_EQ(Sources({ 1, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(SourcesOf(0), (std::vector<int32_t> { -1 }));
        EXPECT_EQ(SourcesOf(1), (std::vector<int32_t> { kCpuTemp, -1 }));

        // Four sources are all stored.
        EXPECT_EQ(Sources({ 3, kCpuTemp, kBoardTemp, kPackageTemp, 0x0406002C, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(SourcesOf(3), (std::vector<int32_t> { kCpuTemp, kBoardTemp, kPackageTemp, 0x0406002C, -1 }));
        // Only whole entries within dataSize count, and no -1 is needed there.
        EXPECT_EQ(Sources({ 4, kBoardTemp, kPackageTemp }, -5).status, STS_SUCCESS);
        // Three words less 5 bytes are 7 bytes: the fan and three quarters of a source.
        EXPECT_EQ(SourcesOf(4), (std::vector<int32_t> { -1 })) << "a partial entry is no source";
        EXPECT_EQ(Sources({ 4, kBoardTemp, kPackageTemp }, -4).status, STS_SUCCESS);
        // Less 4 bytes, 8 are left: the fan and one whole source. The second source lies beyond
        // the stated size and is not taken.
        EXPECT_EQ(SourcesOf(4), (std::vector<int32_t> { kBoardTemp, -1 }));
        // Sixteen or more sources keep the old count: only entries below it change.
        std::vector<int32_t> many = { 3 };
        // Seventeen sources are too many, and fan 3 has four from before. Its count stays 4, so
        // the first four entries are replaced and the other thirteen are dropped.
        for (int i = 0; i < 17; ++i)
            many.push_back(0x06030030 + i);
        many.push_back(-1);
        EXPECT_EQ(Sources(many).status, STS_SUCCESS);
        EXPECT_EQ(SourcesOf(3), (std::vector<int32_t> { 0x06030030, 0x06030031, 0x06030032, 0x06030033, -1 }));
    });
}

TEST_F(FanGroup, AListThatDoesNotFitTheHostsBufferIsNotWritten)
{
    OnBoard([&] {
        ASSERT_EQ(Sources({ 2, kCpuTemp, kBoardTemp, -1 }).status, STS_SUCCESS);
        std::array<uint32_t, 3> buffer;
        buffer.fill(7);
        // Two sources and the -1 need 12 bytes. The sources alone would fit into 8, but a list
        // without its end mark is not handed out.
        ITEM_STATUS s = Get(kMultiSource, 2, buffer.data(), 8);
        EXPECT_EQ(s.status, STS_BUFFER_TOO_SMALL);
        // The size reported does not count the -1, so a buffer of exactly this size is again too
        // small; 4 more bytes are needed.
        EXPECT_EQ(s.dataSize, 8u);
        EXPECT_EQ(buffer, (std::array<uint32_t, 3> { 7, 7, 7 }));
        s = Get(kMultiSource, 2, buffer.data(), 12);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.dataSize, 8u);
        // Without a buffer the request is refused, however large the stated size is.
        EXPECT_EQ(Get(kMultiSource, 2, nullptr, 64).status, STS_NOT_SUPPORT);
    });
}

TEST_F(FanGroup, OneSourceProgramsSingleSourceOperation)
{
    OnBoard([&] {
        vboard::HwMonitor& hwm = Monitor();
        // Fan 1 is programmed in bank 0x01. The three registers get odd values first, so that bits
        // which must be kept can be told from bits that are written.
        hwm.SetReg(0x01, 0x00, 0xE5);
        hwm.SetReg(0x01, 0x1D, 0x45);
        hwm.SetReg(0x01, 0x1F, 0x03);
        Sio().ClearLog();
        ASSERT_EQ(Sources({ 1, kCpuTemp, -1 }).status, STS_SUCCESS);
        // The selector takes the low five bits and the top three are kept: 0xE5 keeps 0xE0, and
        // 0x1C for the CPU makes 0xFC.
        EXPECT_EQ(hwm.Reg(0x01, 0x00), 0xFC);
        // Bit 0 turns multi-source operation on. It is cleared, and bit 1 keeps its value.
        EXPECT_EQ(hwm.Reg(0x01, 0x1F), 0x02);
        EXPECT_EQ(hwm.Reg(0x01, 0x1D), 0x45) << "single-source operation leaves the other sources";
        // The fan controller stopped following its sources while they changed.
        std::vector<uint8_t> followWrites;
        // The order counts here, so it is taken from the log: 0x00 stops the following and 0x10
        // starts it again. The final register value would not show that it ever stopped.
        for (const auto& a : Sio().Log()) {
            if (a.write && a.reg == 0x28)
                followWrites.push_back(a.value);
        }
        EXPECT_EQ(followWrites, (std::vector<uint8_t> { 0x00, 0x10 }));

        // A source the chip has no selector for leaves the first source alone.
        EXPECT_EQ(Sources({ 1, 0x06030028, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(hwm.Reg(0x01, 0x00), 0xFC);
        EXPECT_EQ(Sources({ 1, 0x12345678, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(hwm.Reg(0x01, 0x00), 0xFC);
        // The list takes an id the chip does not know, so after this the list and the programmed
        // selector no longer name the same source.
        EXPECT_EQ(SourcesOf(1), (std::vector<int32_t> { 0x12345678, -1 }));

        // Four sources: single-source operation with the first.
        hwm.SetReg(0x08, 0x1F, 0x01);
        ASSERT_EQ(Sources({ 2, kBoardTemp, kCpuTemp, kPackageTemp, 0x0406002C, -1 }).status, STS_SUCCESS);
        // 0x01 is the selector of the board temperature, the first of the four. The mask leaves
        // out the three kept bits.
        EXPECT_EQ(hwm.Reg(0x08, 0x00) & 0x1F, 0x01);
        // Bit 0 was set just before, so this shows that the request turned multi-source operation
        // off.
        EXPECT_EQ(hwm.Reg(0x08, 0x1F) & 1, 0);
    });
}

TEST_F(FanGroup, TwoOrThreeSourcesProgramMultiSourceOperation)
{
    OnBoard([&] {
        vboard::HwMonitor& hwm = Monitor();
        // 0xA0 puts a pattern into the three bits to be kept and zeros into the selector bits of
        // all three sources.
        for (uint8_t reg : { 0x00, 0x1D, 0x1E })
            hwm.SetReg(0x08, reg, 0xA0);
        ASSERT_EQ(Sources({ 2, kPackageTemp, 0x0406002C, -1 }).status, STS_SUCCESS);
        // 0xA0 with selector 0x10 gives 0xB0. In the same way 0x0B gives 0xAB for the second
        // source, and the unused 0x1F gives 0xBF for the third.
        EXPECT_EQ(hwm.Reg(0x08, 0x00), 0xB0);
        EXPECT_EQ(hwm.Reg(0x08, 0x1D), 0xAB);
        EXPECT_EQ(hwm.Reg(0x08, 0x1E), 0xBF) << "no third source";
        EXPECT_EQ(hwm.Reg(0x08, 0x1F) & 1, 1);
        EXPECT_EQ(SourcesOf(2), (std::vector<int32_t> { kPackageTemp, 0x0406002C, -1 }));

        // Sources without a selector get the unused one; the kept bits are never overwritten.
        hwm.ClearLog();
        ASSERT_EQ(Sources({ 3, 0x06030028, kBoardTemp, kCpuTemp, -1 }).status, STS_SUCCESS);
        // 0x5F is the kept 0x40 with the unused selector 0x1F. With a single source, an id without
        // a selector leaves this register alone; here it is written.
        EXPECT_EQ(hwm.Reg(0x09, 0x00), 0x5F);
        EXPECT_EQ(hwm.Reg(0x09, 0x1D), 0x21);
        EXPECT_EQ(hwm.Reg(0x09, 0x1E), 0x3C);
        // Each write is checked, not just the end result, so a passing write that loses the kept
        // bits is found too.
        for (const auto& a : hwm.Log()) {
            if (a.write && a.reg == 0x00)
                EXPECT_EQ(a.value & 0xE0, 0x40) << "register 0x00 got " << int(a.value);
        }
    });
}

TEST_F(FanGroup, FansWithoutAHeaderKeepTheirListButProgramNoChip)
{
    OnBoard([&] {
        Sio().ClearLog();
        Monitor().ClearLog();
        EXPECT_EQ(Sources({ 9, kCpuTemp, kBoardTemp, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(SourcesOf(9), (std::vector<int32_t> { kCpuTemp, kBoardTemp, -1 }));
        // Fan 9 has no header, so the request ends once the list is stored, without a single
        // access to either chip.
        EXPECT_TRUE(Sio().Log().empty());
        EXPECT_TRUE(Monitor().Log().empty());
        EXPECT_EQ(Sources({ 16, kCpuTemp, -1 }).status, STS_SUCCESS);
        EXPECT_EQ(Sources({ 0x111, kCpuTemp, -1 }).status, STS_SUCCESS) << "the fan is the low byte: 0x11";
        // 0x111 has the low byte 0x11, or 17, which is no existing fan. Its low four bits would
        // name fan 1, so the empty list here shows that the number is not cut further.
        EXPECT_EQ(SourcesOf(1), (std::vector<int32_t> { -1 }));
    });
}

TEST_F(FanGroup, CountingARequestStopsAt255Entries)
{
    OnBoard([&] {
        // No word is -1, so nothing in the data ends the list and only the limit on counting can.
        std::vector<int32_t> words(400, kCpuTemp);
        words[0] = 5;
        EXPECT_EQ(Sources(words).status, STS_SUCCESS);
        const auto trace = TakeTrace();
        ASSERT_GE(trace.size(), 3u);
        // The count of 0xFF includes the fan's own word; without it 254 entries, 0xFE, are left on
        // the next line.
        EXPECT_EQ(trace[1], "bSourceCnt = 000000FF.\r\n");
        EXPECT_EQ(trace[2], "bSourceCnt = 000000FE:\r\n");
        // None of the 254 entries is stored (the count stays 0), and the
        // indexes past the sixteen entries show -1 rather than what lies beyond.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "SetSource = FFFFFFFF:\t"), 254);
    });
}

TEST_F(FanGroup, TheGraphicsTemperatureGoesIntoAllFiveRegisters)
{
    OnBoard([&] {
        // This item can be written but not read.
        EXPECT_EQ(Get(kGpuTemperature).status, STS_NOT_IMPLEMENTED);
        // The registers hold one byte, so 0x1234 arrives as 0x34 in each of the five.
        EXPECT_EQ(Set(kGpuTemperature, 0x1234).status, STS_SUCCESS);
        for (uint8_t reg : { 0x2F, 0x31, 0x35, 0x37, 0x39 })
            EXPECT_EQ(Monitor().Reg(0x0C, reg), 0x34);
        // The fan controller follows its sources again once the temperature is written; 0x10 is
        // the same value that ends a change of sources.
        EXPECT_EQ(Sio().Global(0x28), 0x10);
        EXPECT_TRUE(TakeTrace().empty());
    });
}

} // namespace
