/*
 * Sets the option items through the host's callback steps, then compares what the items answer
 * with the firmware variable bytes behind them. Both sides are checked because they can differ: an
 * item may answer a constant, or report another mode than the stored one. Each body runs on a
 * newly made board with freshly built chains, so starting fields go in through BeforeBuild or at
 * the top of the body. The failure tests cut off the mailbox window after the build and expect an
 * error status. Both suite names stand for the same fixture.
 */
#include <gtest/gtest.h>

#include "platform/nexd/control.h"
#include "tests/plugin/items/power/option_groups.h"

namespace {

using namespace option_testing;

constexpr uint32_t kCustomRatio = 0x09060001;
constexpr uint32_t kOcMode = 0x09080000;
constexpr uint32_t kSystemPerformance = 0x0B060001;
constexpr uint32_t kTurboProfile = 0x0B060024;
constexpr uint32_t kCStates = 0x0B070061;
constexpr uint32_t kPackageLimit = 0x0B070062;
constexpr uint32_t kPowerSave = 0x0B060055;

// "VARSTORE_OCMR_SETTINGS_NAME"
constexpr uint32_t kOcModeField = 0x00;
constexpr uint32_t kProfileNumberField = 0x30;
constexpr uint32_t kProfileMarkerField = 0x31;
constexpr uint32_t kCoreRatioModeField = 0x35;
constexpr uint32_t kCoreVoltageModeField = 0x140;

// The mailbox window, which a map fault cuts off.
constexpr uint64_t kRamb = 0x7FE00000;

using ProfileItems = OptionGroups;
using PowerItems = OptionGroups;

TEST_F(ProfileItems, CustomizedRatioAlwaysReadsTwo)
{
    // 7 differs both from the constant 2 that the item answers and from the 3 written later, so
    // each check can tell which value it sees.
    BeforeBuild([] { SetFields(kSettings, { { kCoreRatioModeField, 7 } }); });
    OnBoard([&] {
        ASSERT_TRUE(Registered(kCustomRatio));
        EXPECT_EQ(Get(kCustomRatio).value, 2);
        EXPECT_EQ(Get(kCustomRatio).status, STS_SUCCESS);

        EXPECT_EQ(Set(kCustomRatio, 255, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, kCoreRatioModeField), 7) << "255 writes nothing";

        EXPECT_EQ(Set(kCustomRatio, 3, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, kCoreRatioModeField), 3);
        EXPECT_EQ(Get(kCustomRatio).value, 2);
    });
}

TEST_F(ProfileItems, CustomizedRatioNeedsProgrammableRatioLimits)
{
    // The locked processor's MSR 0xCE has bit 28 clear.
    OnBoard({ "locked" }, [&] {
        // An unregistered item is not an absent one: the object is still built into the table, and
        // the build traces it once as internal.
        EXPECT_FALSE(Registered(kCustomRatio));
        EXPECT_NE(Item(kCustomRatio), nullptr);
        EXPECT_EQ(TraceCount("register internal item 09060001\r\n"), 1u);
    });
}

TEST_F(ProfileItems, OverclockingModeReadsManualUnderAnExternalCoreVoltageMode)
{
    struct Case {
        uint32_t coreVoltageMode;
        int32_t read;
    };
    for (Case c : { Case { 0, 3 }, Case { 2, 1 }, Case { 4, 1 } }) {
        SCOPED_TRACE(c.coreVoltageMode);
        // The step captures the case by value because the fixture keeps it beyond this pass. Each
        // pass replaces the step and makes a new board, so the 0 stored in one case does not reach
        // the next.
        BeforeBuild([c] { SetFields(kSettings, { { kOcModeField, 3 }, { kCoreVoltageModeField, c.coreVoltageMode } }); });
        OnBoard([&] {
            ITEM_STATUS const got = Get(kOcMode);
            EXPECT_EQ(got.status, STS_SUCCESS);
            // With 3 stored, voltage mode 0 lets the 3 through, while modes 2 and 4 make the item
            // answer 1.
            EXPECT_EQ(got.value, c.read);
            EXPECT_EQ(Set(kOcMode, 0, SET_SAVE).status, STS_SUCCESS);
            EXPECT_EQ(Field(kSettings, kOcModeField), 0);
            // 0 is the item's default, but the answer never says so.
            EXPECT_EQ(Get(kOcMode).status, STS_SUCCESS);
        });
    }
}

TEST_F(ProfileItems, TurboProfileStoresTheNumberAndItsZeroMarker)
{
    struct Case {
        int32_t value;
        uint8_t number, marker;
    };
    OnBoard({}, [&] {
        ASSERT_TRUE(Registered(kTurboProfile));
        // 0x12 stores number 2 with marker 0, and 0x10 stores number 0 with marker 1. The order
        // matters: 0x10 comes last and leaves number 0, so the unsaved 0x12 below would show up as
        // a 2 if it were written.
        for (Case c : { Case { 0x12, 2, 0 }, Case { 0x10, 0, 1 } }) {
            SCOPED_TRACE(c.value);
            ITEM_STATUS const set = Set(kTurboProfile, c.value, SET_SAVE);
            EXPECT_EQ(set.status, STS_SUCCESS);
            EXPECT_EQ(set.value, c.marker) << "the record comes back with the marker";
            EXPECT_EQ(Field(kSettings, kProfileNumberField), c.number);
            EXPECT_EQ(Field(kSettings, kProfileMarkerField), c.marker);
        }

        kernel32::ClearDebugOutput();
        ITEM_STATUS const unsaved = Set(kTurboProfile, 0x12, SET_APPLY);
        EXPECT_EQ(unsaved.status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, kProfileNumberField), 0) << "without SET_SAVE nothing is written";
        EXPECT_EQ(TraceCount("C_TURBO_PROFILE::SetItem\r\n"), 1u);
        EXPECT_EQ(TraceCount("apply TURBO_PROFILE_SETTINGS Done\r\n"), 1u);
        // The store still holds number 0 and marker 1 from the 0x10 save, and the item answers 1,
        // not the 0x12 just applied.
        EXPECT_EQ(Get(kTurboProfile).value, 1);
    });
}

TEST_F(ProfileItems, TurboProfileIsHiddenWhileGraphicsRatiosAreLocked)
{
    for (const char* variant : { "no_igd", "locked" }) {
        SCOPED_TRACE(variant);
        OnBoard({ variant }, [&] {
            EXPECT_FALSE(Registered(kTurboProfile));
            EXPECT_NE(Item(0x0B24FF00), nullptr);
            EXPECT_NE(Item(0x0B24FF16), nullptr);
        });
    }
}

TEST_F(ProfileItems, SystemPerformanceKeepsTheLowByte)
{
    OnBoard({}, [&] {
        EXPECT_EQ(Get(kSystemPerformance).value, 0);
        // 0x1FF is 511, and its low byte, 0xFF, reads back as 255. The set takes effect for the
        // next get although neither flag is given.
        EXPECT_EQ(Set(kSystemPerformance, 0x1FF, 0).status, STS_SUCCESS);
        EXPECT_EQ(Get(kSystemPerformance).value, 255);
    });
}

TEST_F(ProfileItems, AWriteThatDoesNotReachTheFirmwareIsAFailure)
{
    OnBoard({}, [&] {
        // The fault goes in after the chains have built, so construction still has a working
        // mailbox and only the calls below fail. The mode's get fails as well as its set, so it is
        // not answered from a remembered value.
        vboard::AddMapFault(kRamb, 0x1000);
        EXPECT_EQ(Set(kTurboProfile, 0x12, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kOcMode, 1, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Get(kOcMode).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kCustomRatio, 3, SET_SAVE).status, STS_NOT_SUPPORT);
        vboard::ClearFaults();
        EXPECT_EQ(Field(kSettings, kProfileNumberField), 0);
    });
}

// The sixteen fields in writing order, with the two combinations.
struct Combination {
    item_testing::Variable variable;
    uint32_t offset;
    // The values written when power save is turned on and when it is turned off.
    uint8_t saving, off;
};
// clang-format off
const Combination kCombinations[] = {
    { kCpuSetup, 0x0A,  1, 1   }, // "Intel(R) SpeedStep(tm)"
    { kCpuSetup, 0x15,  1, 255 }, // "CPU C states"
    { kCpuSetup, 0x4C,  6, 255 }, // "Package C State Limit"
    { kSetup,    0x51,  1, 1   }, // "PCI Express Native Power Management"
    { kSetup,    0x52,  1, 0   }, // "Native ASPM"
    { kPchSetup, 0x518, 2, 0   }, // "PCH DMI ASPM"
    { kPchSetup, 0x11C, 2, 4   }, // "ASPM"
    { kSaSetup,  0xAE,  2, 0   }, // "DMI ASPM"
    { kSaSetup,  0xAD,  2, 0   }, // "DMI Gen3 ASPM"
    { kSaSetup,  0x37B, 3, 0   }, // "PEG - ASPM"
    { kPchSetup, 0x53,  0, 0   }, // "Hot Plug 1" to "Hot Plug 6"
    { kPchSetup, 0x54,  0, 0   },
    { kPchSetup, 0x55,  0, 0   },
    { kPchSetup, 0x56,  0, 0   },
    { kPchSetup, 0x57,  0, 0   },
    { kPchSetup, 0x58,  0, 0   },
};
// clang-format on

TEST_F(PowerItems, PowerSaveWritesAllSixteenFieldsWhateverTheFlags)
{
    OnBoard({}, [&] {
        // Hot plug on everywhere, so that both columns visibly clear it.
        for (uint32_t offset = 0x53; offset <= 0x58; ++offset)
            SetField(kPchSetup, offset, 1);

        struct Case {
            int32_t value;
            uint32_t setFlags;
            bool saving;
        };
        // 5 acts as on and reads back as 1, so the value works as a switch. The passes go on, off,
        // on, so each must change fields that the last one left, and the two without flags still
        // write.
        for (Case c : { Case { 5, SET_SAVE, true }, Case { 0, 0, false }, Case { 1, 0, true } }) {
            SCOPED_TRACE(c.value);
            EXPECT_EQ(Set(kPowerSave, c.value, c.setFlags).status, STS_SUCCESS);
            for (Combination const& row : kCombinations)
                EXPECT_EQ(Field(row.variable, row.offset), c.saving ? row.saving : row.off)
                    << row.variable.name << " " << std::hex << row.offset;
            // The items' caches took the values too.
            EXPECT_EQ(Get(kCStates).value, c.saving ? 1 : 255);
            EXPECT_EQ(Get(kPowerSave).value, c.saving ? 1 : 0);
        }
    });
}

TEST_F(PowerItems, PowerSaveReadsOneFromCStatesAndPackageLimitAlone)
{
    OnBoard({}, [&] {
        EXPECT_EQ(Get(kPowerSave).value, 0) << "the board's package limit is Auto";
        // Both sets are fatal on failure because the read below depends on them; 1 and 6 are the
        // saving values of these two fields.
        ASSERT_EQ(Set(kCStates, 1, SET_SAVE).status, STS_SUCCESS);
        ASSERT_EQ(Set(kPackageLimit, 6, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Get(kPowerSave).value, 1);
        // A full power save would put 3 here. The field is still 0, yet the item already reads 1.
        EXPECT_EQ(Field(kSaSetup, 0x37B), 0) << "the other fields are untouched";
    });
}

TEST_F(PowerItems, PowerSaveReportsFieldsThatDidNotReachTheFirmware)
{
    OnBoard({}, [&] {
        vboard::AddMapFault(kRamb, 0x1000);
        EXPECT_EQ(Set(kPowerSave, 1, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Get(kPowerSave).status, STS_NOT_SUPPORT);
    });
}

} // namespace
