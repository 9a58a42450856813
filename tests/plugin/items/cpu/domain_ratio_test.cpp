#include <gtest/gtest.h>

#include <algorithm>

#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "plugin/hw/register_access.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

using cpu_testing::kSettings;

constexpr uint32_t kCacheRatio = 0x030600FD;
constexpr uint32_t kGraphicsFrequency = 0x03010060;
// The firmware's settings mailbox window.
constexpr uint64_t kRamb = 0x7FE00000;

class DomainRatios : public cpu_testing::CpuGroup {
protected:
    vboard::OcMailbox& Mailbox() const { return Device<vboard::OcMailbox>("oc_mailbox"); }
    vboard::GtRatioRegisters& Gt() const { return Device<vboard::GtRatioRegisters>("gt_ratio"); }
};

TEST_F(DomainRatios, TheCacheRatioRangeFollowsTheOverclockingLimits)
{
    // The ring domain goes up to ratio 50; MSR 0x620 holds maximum 47.
    OnBoard({ "unlocked" }, [&] {
        EXPECT_TRUE(Registered(kCacheRatio));
        // Index 0 stands for ratio 8, so 43 values run from 8 to 50. The limited board below has
        // 40, which ends at 8 + 39 = 47, the register's maximum.
        EXPECT_EQ(Info(kCacheRatio).rangeStart, 8u);
        EXPECT_EQ(Info(kCacheRatio).rangeCount, 43u);
    });
    OnBoard({ "limited_oc" }, [&] { EXPECT_EQ(Info(kCacheRatio).rangeCount, 40u); });
    OnBoard({ "locked" }, [&] { EXPECT_TRUE(Info(kCacheRatio).flags & ITEM_FLAG_INTERNAL); });
}

TEST_F(DomainRatios, ACacheRatioSetProgramsBothRingFieldsAndTheRingDomain)
{
    OnBoard({}, [&] {
        uint64_t const before = ReadMsr(MSR_RING_RATIO_LIMIT);
        ASSERT_EQ(Set(kCacheRatio, 30, 0).status, STS_SUCCESS) << "a set applies whatever the flags";
        uint64_t const after = ReadMsr(MSR_RING_RATIO_LIMIT);
        // Index 30 is ratio 8 + 30 = 38, stored in both the low and the next byte; the line after
        // it checks that all other bits are kept.
        EXPECT_EQ(after & 0x7F7Fu, 38u | (38u << 8));
        EXPECT_EQ(after & ~uint64_t { 0x7F7F }, before & ~uint64_t { 0x7F7F });
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Ring).maxRatio, 38);
        EXPECT_EQ(Get(kCacheRatio).value, 30);
    });
}

TEST_F(DomainRatios, ACacheRatioTheProcessorRefusesIsAFailure)
{
    OnBoard({ "oc_lock" }, [&] {
        EXPECT_EQ(Set(kCacheRatio, 30, SET_APPLY).status, STS_NOT_SUPPORT);
        // A refused set is not rolled back: the register already holds 38 while the status reports
        // failure. Callers cannot take a failure to mean that nothing changed.
        EXPECT_EQ(ReadMsr(MSR_RING_RATIO_LIMIT) & 0x7F, 38u) << "the register is written before the mailbox";
    });
}

TEST_F(DomainRatios, ARingRatioBelowTheMinimumReadsAsANegativeIndex)
{
    // 5 - 8 = -3: the index is not clamped to the range, so a reader of the value must be ready
    // for a negative one.
    OnBoard({}, { { "cpu", { { "ratios", { { "ring_max", 5 }, { "ring_min", 5 } } } } } },
        [&] { EXPECT_EQ(Get(kCacheRatio).value, -3); });
}

// The steps raise the sources in order of precedence. At first only the part's 22 applies, giving
// index 21; a limit of 18 replaces it with 17; a domain ratio of 25 then wins over the limit,
// which is still set, with 24.
TEST_F(DomainRatios, TheGraphicsRatioIsTheDomainsRatioOrTheLimitOrThePartsHighest)
{
    // The graphics domain starts without a ratio of its own; the part goes up to 22.
    OnBoard({}, [&] {
        ITEM_DESCRIPTOR const d = Info(kGraphicsFrequency);
        EXPECT_EQ(d.defaultValue, 21);
        EXPECT_EQ(d.rangeCount, 30u) << "the graphics domain's highest ratio";
        EXPECT_EQ(d.rangeStart, 0x02000001u);
        EXPECT_FALSE(d.flags & ITEM_FLAG_READ_ONLY);

        EXPECT_EQ(Get(kGraphicsFrequency).value, 21);
        Gt().SetLimit(18);
        EXPECT_EQ(Get(kGraphicsFrequency).value, 17);
        // The domain is read, changed and written back so that its other fields keep their values.
        auto vf = Mailbox().Vf(vboard::OcDomain::Gt);
        vf.maxRatio = 25;
        Mailbox().SetVf(vboard::OcDomain::Gt, vf);
        EXPECT_EQ(Get(kGraphicsFrequency).value, 24);
    });
    OnBoard({ "locked" }, [&] { EXPECT_TRUE(Info(kGraphicsFrequency).flags & ITEM_FLAG_READ_ONLY); });
}

TEST_F(DomainRatios, AGraphicsRatioSetGoesToTheDomainTheLimitAndOnSaveTheSettings)
{
    OnBoard({}, [&] {
        ITEM_STATUS const s = Set(kGraphicsFrequency, 21, SET_SAVE);
        EXPECT_EQ(s.status, STS_SUCCESS);
        EXPECT_EQ(s.value, 21);
        // SET_SAVE alone also applies the ratio, and the returned flags say so. This differs from
        // the external voltages, where a save without an apply programs nothing.
        EXPECT_EQ(s.setFlags, SET_SAVE | SET_APPLY);
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Gt).maxRatio, 22);
        EXPECT_EQ(Gt().Limit(), 22);
        // The settings hold the ratio 22, not the index 21.
        EXPECT_EQ(Field(kSettings, 51), 22u);

        ASSERT_EQ(Set(kGraphicsFrequency, 14, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Gt().Limit(), 15);
        EXPECT_EQ(Field(kSettings, 51), 22u) << "kept without a save";
    });
}

TEST_F(DomainRatios, AGraphicsRatioSetThatCannotReachTheDomainChangesNothing)
{
    OnBoard({}, [&] {
        vboard::SetFault("oc_mailbox.busy", "true");
        uint8_t const limit = Gt().Limit();
        // Drops the lines traced so far, so the count of 2 below stands for exactly one failed set
        // and one failed get.
        kernel32::ClearDebugOutput();
        EXPECT_EQ(Set(kGraphicsFrequency, 21, SET_SAVE | SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Get(kGraphicsFrequency, 7).status, STS_NOT_SUPPORT);
        // The domain comes first, and its failure stops the set before the limit and the settings
        // are touched.
        EXPECT_EQ(Gt().Limit(), limit);
        EXPECT_EQ(Field(kSettings, 51), 0u);
        auto const trace = kernel32::DebugOutput();
        EXPECT_EQ(std::count(trace.begin(), trace.end(),
                      "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage, STS_NOT_SUPPORT\r\n"),
            2);
    });
}

TEST_F(DomainRatios, AGraphicsRatioSaveThatCannotReachTheSettingsIsAFailure)
{
    OnBoard({}, [&] {
        // Only the settings window is made unreachable; the mailbox and the limit register still
        // work, so the failure comes at the last step.
        vboard::AddMapFault(kRamb, 0x1000);
        ITEM_STATUS const s = Set(kGraphicsFrequency, 21, SET_SAVE);
        EXPECT_EQ(s.status, STS_NOT_SUPPORT);
        EXPECT_EQ(s.value, 21) << "the host's value comes back";
        EXPECT_EQ(Gt().Limit(), 22) << "the ratio was applied before the save";
        EXPECT_EQ(Set(kGraphicsFrequency, 14, SET_APPLY).status, STS_SUCCESS) << "an apply needs no settings";
        vboard::ClearFaults();
        // The store still has 0, although the processor runs with the new ratio.
        EXPECT_EQ(Field(kSettings, 51), 0u);
    });
}

} // namespace
