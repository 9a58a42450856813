/*
 * Tests the two load-line items and the phase item of the voltage regulator through their get and
 * set calls, against a virtual board. A test puts firmware settings in place with BeforeBuild when
 * the starting option matters, then OnBoard runs its body. Inside, Get and Set take the item's
 * path, while Vrm() and Reg() go straight to the board's controller, so an answer can be held
 * against what the registers really contain. Where a set must be refused, the controller's write
 * counter is usually compared as well as the status.
 */
#include <gtest/gtest.h>

#include "platform/nexd/devices/vrm_controller.h"
#include "tests/plugin/items/power/option_groups.h"

namespace {

using option_testing::kSettings;
using vboard::VrmController;
using vboard::VrmRegister;

// The four ids share the top byte 0x0E (0x0E0600A0 >> 24), by which the last test picks this group
// out of the registered ids.
constexpr uint32_t kHeader = 0x0E0600A0;
constexpr uint32_t kCpuLoadLine = 0x0E080020;
constexpr uint32_t kPowerPhase = 0x0E080026;
constexpr uint32_t kGtLoadLine = 0x0E08002A;

// The firmware settings of the three options.
constexpr uint32_t kCpuLoadLineSetting = 0x48F;
constexpr uint32_t kPowerPhaseSetting = 0x498;
constexpr uint32_t kGtLoadLineSetting = 0x49C;

class VrmOptions : public option_testing::OptionGroups {
protected:
    // The accessor is const but returns a mutable reference, so a test can also plant register
    // values with SetRegister.
    [[nodiscard]] VrmController& Vrm() const { return Device<VrmController>("vrm"); }
    [[nodiscard]] uint8_t Reg(VrmRegister reg) const { return Vrm().Register(reg); }
};

TEST_F(VrmOptions, TheFirmwareSettingIsOneBased)
{
    // The phase mode is never read back, so its get shows the starting option.
    struct Case {
        uint32_t setting;
        int32_t option;
    };
    // Setting 5 gives option 5 - 1 = 4. Setting 0 has nothing below it and gives option 0, as 1
    // does, rather than -1. The starting option is not limited to what a set accepts: 4 is shown
    // here, while a set of 4 is refused in PhaseOptionsWithoutARow.
    for (Case c : { Case { 0, 0 }, Case { 1, 0 }, Case { 5, 4 } }) {
        SCOPED_TRACE(c.setting);
        BeforeBuild([c] { SetFields(kSettings, { { kPowerPhaseSetting, c.setting } }); });
        OnBoard([&] {
            ITEM_STATUS const got = Get(kPowerPhase);
            EXPECT_EQ(got.status, STS_SUCCESS);
            EXPECT_EQ(got.value, c.option);
        });
    }
}

TEST_F(VrmOptions, LoadLineGetReportsTheLevelTheRegistersHold)
{
    // 0x0D and 0x0E for the CPU item; the graphics item reads 0x2E, which
    // holds the first value.
    struct Case {
        uint8_t first, second;
        // The options expected from the two gets. They differ only where the CPU item's two
        // registers disagree, because the graphics item has a single register to read.
        int32_t cpu, gt;
    };
    // The firmware's setting 3 makes option 2 the fallback of both items.
    const Case cases[] = {
        { 0x99, 0x99, 2, 2 },
        { 0x00, 0x00, 7, 7 }, // accepted and recognised, though unlabelled
        { 0x44, 0x88, 2, 5 }, // the loops disagree: the fallback
        { 0x88, 0x44, 2, 3 },
        { 0x12, 0x12, 2, 2 }, // no level
        { 0xEE, 0xEE, 0, 0 },
    };
    BeforeBuild([] { SetFields(kSettings, { { kCpuLoadLineSetting, 3 }, { kGtLoadLineSetting, 3 } }); });
    OnBoard([&] {
        // The rows share one board, so each must write all three registers; otherwise a row would
        // see values left by the one before.
        for (Case const& c : cases) {
            // The casts to int matter: a uint8_t would be streamed as a character instead of a hex
            // number.
            SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << "/" << int(c.second));
            Vrm().SetRegister(VrmRegister::CoreLoadLine, c.first);
            Vrm().SetRegister(VrmRegister::CoreLoadLine2, c.second);
            // The graphics register takes the first value only. With 0x44/0x88 the graphics item
            // finds 0x44 and answers 5, while the CPU item finds no agreement and answers its
            // fallback, 3 - 1 = 2.
            Vrm().SetRegister(VrmRegister::GtLoadLine, c.first);
            ITEM_STATUS const cpu = Get(kCpuLoadLine);
            EXPECT_EQ(cpu.status, STS_SUCCESS);
            EXPECT_EQ(cpu.value, c.cpu);
            ITEM_STATUS const gt = Get(kGtLoadLine);
            EXPECT_EQ(gt.status, STS_SUCCESS);
            EXPECT_EQ(gt.value, c.gt);
        }
    });
}

TEST_F(VrmOptions, LoadLineSetWritesTheLevelAndRefusesEightAndAbove)
{
    OnBoard({}, [&] {
        // 7 is the highest option accepted and its level is 0x00. Both loops must receive it,
        // since a get recognises a level only when the two agree.
        ITEM_STATUS set = Set(kCpuLoadLine, 7, 0);
        EXPECT_EQ(set.status, STS_SUCCESS);
        EXPECT_EQ(Reg(VrmRegister::CoreLoadLine), 0x00);
        EXPECT_EQ(Reg(VrmRegister::CoreLoadLine2), 0x00);
        EXPECT_EQ(Get(kCpuLoadLine).value, 7);

        set = Set(kGtLoadLine, 1, SET_SAVE | SET_APPLY);
        EXPECT_EQ(set.status, STS_SUCCESS);
        EXPECT_EQ(Reg(VrmRegister::GtLoadLine), 0xCC);

        uint32_t const writes = Vrm().Writes();
        for (uint32_t id : { kCpuLoadLine, kGtLoadLine }) {
            // 8 is the first value past the range, and -1 shows that the lower end is checked too.
            for (int32_t value : { 8, -1 }) {
                SCOPED_TRACE(testing::Message() << std::hex << id << " " << value);
                EXPECT_EQ(Set(id, value, SET_SAVE).status, STS_NOT_SUPPORT);
            }
        }
        EXPECT_EQ(Vrm().Writes(), writes) << "a refused option writes nothing";
        // The firmware's settings are never changed by these items.
        EXPECT_EQ(Field(kSettings, kCpuLoadLineSetting), 0);
        EXPECT_EQ(Field(kSettings, kGtLoadLineSetting), 0);
    });
}

TEST_F(VrmOptions, PhaseSetWritesItsRowAndKeepsTheOtherBits)
{
    OnBoard({}, [&] {
        // Bits the rows do not own, set by the firmware.
        Vrm().SetRegister(VrmRegister::CoreMode1, 0x41);
        Vrm().SetRegister(VrmRegister::CoreMode2, 0x21);
        Vrm().SetRegister(VrmRegister::Phase5, 0x85);

        ASSERT_EQ(Set(kPowerPhase, 1, 0).status, STS_SUCCESS);
        // The row's bits are merged into what was there: CoreMode1 goes from 0x41 to 0x41 | 0x20 =
        // 0x61, CoreMode2 from 0x21 to 0x21 | 0x10 = 0x31, and Phase5 stays at 0x85.
        const std::pair<VrmRegister, uint8_t> extreme[] = {
            { VrmRegister::CoreMode1, 0x61 }, { VrmRegister::CoreMode2, 0x31 }, { VrmRegister::Phase1, 0x33 },
            { VrmRegister::Phase2, 0x33 }, { VrmRegister::Phase3, 0x19 }, { VrmRegister::Phase4, 0x00 },
            { VrmRegister::Phase5, 0x85 }, { VrmRegister::Phase6, 0x00 }, { VrmRegister::Phase7, 0x33 },
            { VrmRegister::Phase8, 0x33 },
        };
        for (auto const& [reg, value] : extreme)
            EXPECT_EQ(Reg(reg), value) << std::hex << int(reg);
        EXPECT_EQ(Get(kPowerPhase).value, 1);

        // Going back to option 0 must clear the bits option 1 set and no others, so 0x61 returns
        // to 0x41.
        ASSERT_EQ(Set(kPowerPhase, 0, 0).status, STS_SUCCESS);
        EXPECT_EQ(Reg(VrmRegister::CoreMode1), 0x41);
        EXPECT_EQ(Reg(VrmRegister::CoreMode2), 0x21);
        EXPECT_EQ(Reg(VrmRegister::Phase1), 0x00);
        EXPECT_EQ(Reg(VrmRegister::Phase3), 0x00);
        EXPECT_EQ(Get(kPowerPhase).value, 0);
    });
}

TEST_F(VrmOptions, PhaseOptionsWithoutARow)
{
    OnBoard({}, [&] {
        uint32_t const writes = Vrm().Writes();
        // 3 is recorded without touching the controller.
        EXPECT_EQ(Set(kPowerPhase, 3, 0).status, STS_SUCCESS);
        EXPECT_EQ(Get(kPowerPhase).value, 3);
        // 2 passes the range test but has no row: refused, not written.
        EXPECT_EQ(Set(kPowerPhase, 2, SET_SAVE | SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kPowerPhase, 4, 0).status, STS_NOT_SUPPORT);
        // A refused set leaves the recorded option alone, so the 3 accepted earlier still stands.
        EXPECT_EQ(Get(kPowerPhase).value, 3);
        EXPECT_EQ(Vrm().Writes(), writes);
    });
}

TEST_F(VrmOptions, AFailedTransferIsNotTakenForALevel)
{
    // Setting 2 makes option 1 the CPU item's fallback. The 3 read below can therefore only come
    // from the registers, and a fallback answer would be noticed.
    BeforeBuild([] { SetFields(kSettings, { { kCpuLoadLineSetting, 2 }, { kPowerPhaseSetting, 1 } }); });
    OnBoard([&] {
        ASSERT_EQ(Get(kCpuLoadLine).value, 3) << "the board's level 0x88";
        vboard::SetFault("smbus.fail_address", "32");
        // A failed read gives 0, the value of level 8: not an answer.
        EXPECT_EQ(Get(kCpuLoadLine).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Get(kGtLoadLine).status, STS_NOT_SUPPORT);
        // Option 5 differs from the 3 the board holds, so the get after the fault is lifted would
        // reveal a set that got through.
        EXPECT_EQ(Set(kCpuLoadLine, 5, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kGtLoadLine, 5, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kPowerPhase, 1, 0).status, STS_NOT_SUPPORT);
        // The phase item keeps the option that stood before.
        EXPECT_EQ(Get(kPowerPhase).value, 0);

        vboard::SetFault("smbus.fail_address", "null");
        EXPECT_EQ(Get(kCpuLoadLine).value, 3);
        EXPECT_EQ(Reg(VrmRegister::Phase1), 0x00) << "the refused phase row wrote nothing";
    });
}

TEST_F(VrmOptions, WithoutTheGlobalLockNothingIsReadOrWritten)
{
    OnBoard({}, [&] {
        // The count is taken before the lock is held and compared before it is released, so it
        // covers just the refused calls.
        uint32_t const writes = Vrm().Writes();
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        EXPECT_EQ(Get(kCpuLoadLine).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kCpuLoadLine, 1, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kPowerPhase, 1, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Vrm().Writes(), writes);
        // The load-line get below needs the lock, so the release has to come first. It then
        // answers 3, which shows that the refused set of option 1 did not reach the registers.
        vboard::FirmwareReleaseGlobalLock();
        EXPECT_EQ(Get(kPowerPhase).value, 0) << "the option is unchanged";
        EXPECT_EQ(Get(kCpuLoadLine).value, 3);
    });
}

TEST_F(VrmOptions, WithoutIntegratedGraphicsTheGraphicsLevelIsNotOffered)
{
    for (bool igd : { true, false }) {
        SCOPED_TRACE(igd);
        OnBoard(igd ? std::vector<const char*> {} : std::vector<const char*> { "no_igd" }, nullptr, [&] {
            std::vector<uint32_t> want = { kHeader, kCpuLoadLine, kPowerPhase };
            if (igd)
                want.push_back(kGtLoadLine);
            std::vector<uint32_t> group;
            // The ids are collected in the order they are registered and compared as a list, so a
            // changed order fails as well as a missing id.
            for (uint32_t id : RegisteredIds())
                if ((id >> 24) == 0x0E)
                    group.push_back(id);
            EXPECT_EQ(group, want);
            // The count is exact: anything else that traces this same line on a board without
            // graphics would change the 3.
            EXPECT_EQ(TraceCount("IGD_OR_OGD = 0 \r\n"), igd ? 0u : 3u);
            // Built all the same.
            EXPECT_NE(Item(kGtLoadLine), nullptr);
        });
    }
}

} // namespace
