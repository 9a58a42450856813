/*
 * Exercises the turbo ratio items, whose calls build on each other: a select item picks one of
 * eight entries, a flagged set of the ratio item buffers a ratio for that entry, and selecting
 * kCommit turns the next ratio set into a commit. Values buffered with SET_APPLY go to the ratio
 * register and, for performance cores on a fully unlocked part, to the core domain through the
 * mailbox; those buffered with SET_SAVE go to the settings fields. Indexes count up from a minimum
 * ratio, so index 10 above minimum 36 means ratio 46.
 */
#include <gtest/gtest.h>

#include "platform/nexd/devices/oc_mailbox.h"
#include "plugin/hw/register_access.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

using cpu_testing::kApData;
using cpu_testing::kSettings;

constexpr uint32_t kPerformanceSelect = 0x030600F0;
constexpr uint32_t kEfficientSelect = 0x030600F5;
constexpr uint32_t kDefaultRatio = 0x030600F9;
constexpr uint32_t kPerformanceRatio = 0x03060013;
constexpr uint32_t kEfficientRatio = 0x03060015;
// Lies outside the entries 0 to 7. While it is selected, a set of the ratio item commits the
// buffer and the index passed with it is not used as a ratio, which is why the tests pass 0.
constexpr int32_t kCommit = 0xFF;
// The firmware's settings mailbox window.
constexpr uint64_t kRamb = 0x7FE00000;

// The default board: maximum non-turbo ratio 36, performance-core turbo
// ratios 55 55 53 53 53 53 52 52, efficient-core ratios 42 42 42 42 40 40 40
// 40, core domain up to ratio 58, lowest efficient-core ratio 8.
class TurboRatios : public cpu_testing::CpuGroup {
protected:
    vboard::OcMailbox& Mailbox() const { return Device<vboard::OcMailbox>("oc_mailbox"); }

    // Each entry is one byte, entry 0 lowest: entry 2 is bits 16 to 23, and the cast drops the
    // bytes above it. The entry must be 0 to 7, since a shift by 64 is undefined.
    [[nodiscard]] static uint8_t RatioEntry(uint32_t msr, unsigned entry) { return uint8_t(ReadMsr(msr) >> (8 * entry)); }

    // Commands the processor ran since the log was cleared.
    [[nodiscard]] std::vector<uint8_t> Commands() const
    {
        std::vector<uint8_t> commands;
        // The command is the low byte of the request's upper half, bits 32 to 39; the cast drops
        // the bits above. Tests call ClearLog just before a commit, so that an empty result speaks
        // for the commit alone.
        for (auto const& record : Mailbox().Log())
            commands.push_back(uint8_t(record.request >> 32));
        return commands;
    }
};

// One board and the ranges it should give. The variants and the extra JSON describe how the board
// differs from the default one, and a null extra changes nothing.
struct RangeCase {
    const char* name;
    std::vector<const char*> variants;
    nlohmann::json extra;
    // A count includes both ends: limit - minimum + 1.
    uint32_t performanceMin, performanceCount;
    uint32_t efficientMin, efficientCount;
};

// The default limit is the core domain's 58, giving 58 - 36 + 1 = 23 and 58 - 8 + 1 = 51 values. A
// partly unlocked part stops at entry 0 of each register, 55 and 42, hence 20 and 35. A flex ratio
// of 40 replaces both minimums, so both counts become 19. At 60 the minimum passes the limit, and
// the count has to stop at 1 instead of going to zero or wrapping.
TEST_F(TurboRatios, TheRangeFollowsTheFlexRatioAndTheOverclockingLimits)
{
    // clang-format off
    const RangeCase cases[] = {
        { "fully unlocked: up to the core domain's ratio", {}, nullptr,                         36, 23, 8, 51 },
        { "partly unlocked: up to entry 0",  { "limited_oc" }, nullptr,                         36, 20, 8, 35 },
        { "a flex ratio raises the minimum", {}, { { "cpu", { { "ratios", { { "flex_ratio", 40 } } } } } },
                                                                                                40, 19, 40, 19 },
        { "turbo disabled: no flex ratio",   { "turbo_disabled" },
                                             { { "cpu", { { "ratios", { { "flex_ratio", 40 } } } } } },
                                                                                                36, 23, 8, 51 },
        { "no core domain: the catalogue's count", {}, { { "cpu", { { "overclocking", { { "domains", { { "core", nullptr } } } } } } } },
                                                                                                36, 84, 8, 84 },
        { "a minimum above the limit: the minimum alone", {}, { { "cpu", { { "ratios", { { "flex_ratio", 60 } } } } } },
                                                                                                60, 1, 60, 1 },
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OnBoard(c.variants, c.extra, [&] {
            ITEM_DESCRIPTOR const p = Info(kPerformanceRatio);
            EXPECT_EQ(p.rangeStart, c.performanceMin);
            EXPECT_EQ(p.rangeCount, c.performanceCount);
            EXPECT_EQ(p.rangeStep, 1u);
            EXPECT_TRUE(p.flags & ITEM_FLAG_READ_ONLY);
            ITEM_DESCRIPTOR const e = Info(kEfficientRatio);
            EXPECT_EQ(e.rangeStart, c.efficientMin);
            EXPECT_EQ(e.rangeCount, c.efficientCount);
        });
    }
}

TEST_F(TurboRatios, AGetReadsTheSelectedEntryAboveTheMinimum)
{
    OnBoard({}, [&] {
        EXPECT_EQ(Get(kPerformanceSelect).value, 0);
        // A selection takes effect with no flag set, and it stays in force for later calls until
        // another select.
        ASSERT_EQ(Set(kPerformanceSelect, 3, 0).status, STS_SUCCESS);
        EXPECT_EQ(Get(kPerformanceSelect).value, 3);
        EXPECT_EQ(Get(kPerformanceRatio).value, 53 - 36);
        // The default ratios come from the firmware's data (entry 3: 55), minimum 8.
        EXPECT_EQ(Get(kDefaultRatio).value, 55 - 8);

        ASSERT_EQ(Set(kEfficientSelect, 4, 0).status, STS_SUCCESS);
        EXPECT_EQ(Get(kEfficientRatio).value, 40 - 8);

        // Entries 8 and up (the commit selector too) leave the host's value.
        ASSERT_EQ(Set(kPerformanceSelect, kCommit, 0).status, STS_SUCCESS);
        // The 123 is what the host passes in. Getting it back with a success status shows that the
        // item left the value alone, which differs from reading zero.
        ITEM_STATUS const s = Get(kPerformanceRatio, 123);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 123);
        EXPECT_EQ(Set(kDefaultRatio, 5, SET_SAVE).status, STS_NOT_SUPPORT) << "the default ratios take no writes";
    });
}

TEST_F(TurboRatios, RatiosAtOrBelowTheMinimumAndTurboOffReadZero)
{
    OnBoard({}, { { "cpu", { { "ratios", { { "flex_ratio", 53 } } } } } }, [&] {
        // With the minimum at 53, entry 0 (55) reads 2, entry 2 (53) reads 0, and entry 6 (52)
        // also reads 0 where a plain subtraction would give -1. Passing in 99 shows that the zero
        // is really written.
        for (int entry : { 0, 2, 6 }) {
            Set(kPerformanceSelect, entry, 0);
            EXPECT_EQ(Get(kPerformanceRatio, 99).value, entry == 0 ? 2 : 0) << entry;
        }
    });
    OnBoard({ "turbo_disabled" }, [&] {
        for (int entry = 0; entry < 8; ++entry) {
            Set(kPerformanceSelect, entry, 0);
            Set(kEfficientSelect, entry, 0);
            EXPECT_EQ(Get(kPerformanceRatio, 99).value, 0);
            EXPECT_EQ(Get(kEfficientRatio, 99).value, 0);
            EXPECT_EQ(Get(kDefaultRatio, 99).value, 0);
        }
    });
}

// Entry 3 is buffered as 36 + 10 = 46 for saving. The apply commit still stores it, in field 54 +
// 3 = 57, but must leave the register as it was, because nothing was buffered with SET_APPLY.
TEST_F(TurboRatios, AnApplyCommitAfterASaveWritesTheSavedRatiosToTheFirmware)
{
    OnBoard({}, [&] {
        uint64_t const limits = ReadMsr(MSR_TURBO_RATIO_LIMIT);
        Set(kPerformanceSelect, 3, 0);
        ASSERT_EQ(Set(kPerformanceRatio, 10, SET_SAVE).status, STS_SUCCESS);
        Set(kPerformanceSelect, kCommit, 0);
        ITEM_STATUS const s = Set(kPerformanceRatio, 0, SET_APPLY);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 46) << "the record holds the last ratio written";

        EXPECT_EQ(Field(kSettings, 57), 46u);
        EXPECT_EQ(Field(kSettings, 53), 0u) << "only a save commit sets the ratio mode";
        EXPECT_EQ(ReadMsr(MSR_TURBO_RATIO_LIMIT), limits);
    });
}

TEST_F(TurboRatios, ASaveCommitWritesTheBufferedRatiosAndTheRatioMode)
{
    OnBoard({}, [&] {
        Set(kPerformanceSelect, kCommit, 0);
        ASSERT_EQ(Set(kPerformanceRatio, 0, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, 53), 2u);
        // Fields 54 to 61 belong to entries 0 to 7. Nothing was buffered, so the commit sets the
        // mode in field 53 without making up any ratios.
        for (uint32_t offset = 54; offset <= 61; ++offset)
            EXPECT_EQ(Field(kSettings, offset), 0u) << offset;

        // Efficient cores have a buffer, fields and mode of their own: entry 1 becomes 8 + 30 = 38
        // in field 73, and the mode goes to field 71.
        Set(kEfficientSelect, 1, 0);
        ASSERT_EQ(Set(kEfficientRatio, 30, SET_SAVE).status, STS_SUCCESS);
        Set(kEfficientSelect, kCommit, 0);
        ASSERT_EQ(Set(kEfficientRatio, 0, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, 73), 38u);
        EXPECT_EQ(Field(kSettings, 71), 2u);
    });
}

// Two entries are buffered before one commit: entry 2 as 36 + 20 = 56 and entry 5 as 36 + 18 = 54.
// The core domain has to be raised to the higher of them, 56, as it started at 55.
TEST_F(TurboRatios, APerformanceApplyCommitProgramsTheRegisterAndTheCoreDomain)
{
    OnBoard({ "unlocked" }, [&] {
        uint64_t const before = ReadMsr(MSR_TURBO_RATIO_LIMIT);
        Set(kPerformanceSelect, 2, 0);
        ASSERT_EQ(Set(kPerformanceRatio, 20, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(ReadMsr(MSR_TURBO_RATIO_LIMIT), before) << "a write is only buffered";
        Set(kPerformanceSelect, 5, 0);
        ASSERT_EQ(Set(kPerformanceRatio, 18, SET_APPLY | SET_SAVE).status, STS_SUCCESS);

        Set(kPerformanceSelect, kCommit, 0);
        ASSERT_EQ(Set(kPerformanceRatio, 0, SET_APPLY).status, STS_SUCCESS);
        uint64_t const after = ReadMsr(MSR_TURBO_RATIO_LIMIT);
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT, 2), 56);
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT, 5), 54);
        // The mask covers byte 2 and byte 5, the entries that were set; its complement compares
        // the remaining six.
        EXPECT_EQ(after & ~0x0000FF0000FF0000ull, before & ~0x0000FF0000FF0000ull) << "the other entries are kept";
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Core).maxRatio, 56) << "the highest buffered ratio";
    });
}

TEST_F(TurboRatios, APartlyUnlockedPartGetsTheRegisterOnly)
{
    OnBoard({ "limited_oc" }, [&] {
        Set(kPerformanceSelect, 2, 0);
        Set(kPerformanceRatio, 17, SET_APPLY);
        Set(kPerformanceSelect, kCommit, 0);
        Mailbox().ClearLog();
        ASSERT_EQ(Set(kPerformanceRatio, 0, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT, 2), 53);
        EXPECT_TRUE(Commands().empty());
    });
}

TEST_F(TurboRatios, AnEfficientApplyCommitProgramsItsRegisterWithoutTheMailbox)
{
    OnBoard({}, [&] {
        Set(kEfficientSelect, 1, 0);
        Set(kEfficientRatio, 30, SET_APPLY);
        Set(kEfficientSelect, kCommit, 0);
        Mailbox().ClearLog();
        ASSERT_EQ(Set(kEfficientRatio, 0, SET_APPLY).status, STS_SUCCESS);
        // Index 30 above the efficient minimum 8 is 38. Entry 0 was not buffered and keeps its 42.
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT_EFFICIENT, 1), 38);
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT_EFFICIENT, 0), 42);
        EXPECT_TRUE(Commands().empty());
    });
}

TEST_F(TurboRatios, ACommitWithNothingBufferedKeepsTheCoreDomainsRatio)
{
    OnBoard({}, [&] {
        uint64_t const limits = ReadMsr(MSR_TURBO_RATIO_LIMIT);
        uint8_t const maxRatio = Mailbox().Vf(vboard::OcDomain::Core).maxRatio;
        Set(kPerformanceSelect, kCommit, 0);
        // Cleared after the selection, so the log holds just what the commit sends. An empty
        // buffer must not be taken for a highest ratio of zero.
        Mailbox().ClearLog();
        ASSERT_EQ(Set(kPerformanceRatio, 0, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(ReadMsr(MSR_TURBO_RATIO_LIMIT), limits);
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Core).maxRatio, maxRatio);
        EXPECT_TRUE(Commands().empty());
    });
}

TEST_F(TurboRatios, ARefusedCoreDomainUpdateFailsTheCommit)
{
    OnBoard({ "oc_lock" }, [&] {
        Set(kPerformanceSelect, 0, 0);
        Set(kPerformanceRatio, 20, SET_APPLY);
        Set(kPerformanceSelect, kCommit, 0);
        // The register is written first and is not rolled back when the mailbox refuses, so a
        // failed commit can leave entry 0 at 36 + 20 = 56.
        EXPECT_EQ(Set(kPerformanceRatio, 0, SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(RatioEntry(MSR_TURBO_RATIO_LIMIT, 0), 56) << "the register was written before the refusal";
    });
}

TEST_F(TurboRatios, AnEntryOutsideTheRegisterIsRefused)
{
    OnBoard({}, [&] {
        // The select item accepts 8, one past the last entry. The refusal comes later, from the
        // ratio set, and only when a flag asks for work.
        Set(kPerformanceSelect, 8, 0);
        EXPECT_EQ(Set(kPerformanceRatio, 5, SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kPerformanceRatio, 5, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kPerformanceRatio, 5, 0).status, STS_SUCCESS) << "without a flag nothing happens";
    });
}

// A commit whose settings writes do not reach the firmware fails, whichever
// of its writes are in it.
struct UnsavedCommitCase {
    const char* what;
    bool bufferEntry; // entry 3 buffered by a save before the commit
    uint32_t commitFlags;
};

TEST_F(TurboRatios, ACommitWhoseSettingsWritesFailIsAFailure)
{
    const UnsavedCommitCase cases[] = {
        { "a save commit of a buffered entry and the ratio mode", true, SET_SAVE },
        { "a save commit of the ratio mode alone", false, SET_SAVE },
        { "an apply commit after a save", true, SET_APPLY },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed ASSERT returns from this lambda alone, not from the test body.
        OnBoard({}, [&] {
            if (c.bufferEntry) {
                Set(kPerformanceSelect, 3, 0);
                ASSERT_EQ(Set(kPerformanceRatio, 10, SET_SAVE).status, STS_SUCCESS) << "only buffered";
            }
            Set(kPerformanceSelect, kCommit, 0);
            // Added after the entry is buffered, so the fault meets the commit's writes and not
            // the steps that lead up to it.
            vboard::AddMapFault(kRamb, 0x1000);
            EXPECT_EQ(Set(kPerformanceRatio, 0, c.commitFlags).status, STS_NOT_SUPPORT);
            // Lifted before the fields are read back, so the zeros show that the failed commit
            // stored neither the ratio nor the mode.
            vboard::ClearFaults();
            EXPECT_EQ(Field(kSettings, 57), 0u);
            EXPECT_EQ(Field(kSettings, 53), 0u);
        });
    }
}

} // namespace
