// The processor's ratio MSRs and CPUID leaf 6, per processor variant.
#include "platform/nexd/devices/cpu_ratios.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/platform/nexd/device_access.h"

namespace vboard {
namespace {

using testing::ReadMsr;
using testing::WriteMsr;

class CpuRatiosTest : public testing::TempBoard { };

uint32_t CpuidLeaf6Eax()
{
    uint32_t regs[4] = {};
    NEXD_Cpuid(6, 0, regs);
    return regs[0];
}

TEST_F(CpuRatiosTest, RegistersFollowTheProcessorVariant)
{
    struct Case {
        const char* variant;
        uint64_t platformInfo, flexRatio, miscEnableBit38;
        bool cpuidTurbo;
    } cases[] = {
        { "unlocked", 36 << 8 | 1u << 28 | uint64_t(8) << 40, 7 << 17, 0, true },
        { "locked", 36 << 8 | uint64_t(8) << 40, 0, 0, true },
        { "limited_oc", 36 << 8 | 1u << 28 | uint64_t(8) << 40, 2 << 17, 0, true },
        { "oc_lock", 36 << 8 | 1u << 28 | uint64_t(8) << 40, 7 << 17 | 1 << 20, 0, true },
        { "turbo_disabled", 36 << 8 | 1u << 28 | uint64_t(8) << 40, 7 << 17, CpuRatios::kTurboDisable, false },
    };
    for (const Case& c : cases) {
        MakeBoard(testing::BoardVariant({ c.variant }));
        EXPECT_EQ(ReadMsr(0xCE), c.platformInfo) << c.variant;
        EXPECT_EQ(ReadMsr(0x194), c.flexRatio) << c.variant;
        EXPECT_EQ(ReadMsr(0x1A0) & CpuRatios::kTurboDisable, c.miscEnableBit38) << c.variant;
        EXPECT_EQ((CpuidLeaf6Eax() & 2) != 0, c.cpuidTurbo) << c.variant;
        EXPECT_EQ(ReadMsr(0x1AD), 0x3737373737373A3Aull) << c.variant << ": 58 58 55 55 55 55 55 55";
        EXPECT_EQ(ReadMsr(0x650), 0x2B2B2B2B2B2B2B2Bull) << c.variant << ": 43 each";
        EXPECT_EQ(ReadMsr(0x620), 0x082Fu) << c.variant << ": ring 8 to 47";
    }
    // The rest of leaf 6 is the description's.
    EXPECT_EQ(CpuidLeaf6Eax() | 2, 0x00DFCFF7u);
}

TEST_F(CpuRatiosTest, RatioWritesAreCappedAtWhatThePartAllows)
{
    struct Case {
        const char* variant;
        uint64_t turbo, ring; // after writing 80 into every field
        bool faults;
    } cases[] = {
        // Fully unlocked: the domains' maximum overclocking ratios (65, ring 50).
        { "unlocked", 0x4141414141414141ull, 0x3232, false },
        // Two bins: fused + 2; the ring still goes to its domain's maximum.
        { "limited_oc", 0x3939393939393C3Cull, 0x3232, false },
        // Ratio limits not programmable: the writes fault, nothing changes.
        { "locked", 0x3737373737373A3Aull, 0x082F, true },
    };
    for (const Case& c : cases) {
        MakeBoard(testing::BoardVariant({ c.variant }));
        EXPECT_EQ(WriteMsr(0x1AD, 0x5050505050505050ull), c.faults ? 0 : 1) << c.variant;
        EXPECT_EQ(WriteMsr(0x620, 0x5050), c.faults ? 0 : 1) << c.variant;
        EXPECT_EQ(ReadMsr(0x1AD), c.turbo) << c.variant;
        EXPECT_EQ(ReadMsr(0x620), c.ring) << c.variant;
    }

    MakeBoard();
    // Lower ratios go in as written; the ring minimum never exceeds the maximum.
    EXPECT_EQ(WriteMsr(0x1AD, 0x2020202020202030ull), 1);
    EXPECT_EQ(ReadMsr(0x1AD), 0x2020202020202030ull);
    EXPECT_EQ(WriteMsr(0x620, 0x3026), 1);
    EXPECT_EQ(ReadMsr(0x620), 0x2626u);
    EXPECT_EQ(WriteMsr(0x650, 0x2C2C2C2C2C2C2C2Cull), 1);
    EXPECT_EQ(ReadMsr(0x650), 0x2C2C2C2C2C2C2C2Cull);
    // PLATFORM_INFO is read-only; MISC_ENABLE is plain.
    EXPECT_EQ(WriteMsr(0xCE, 0), 0);
    EXPECT_EQ(WriteMsr(0x1A0, 0x850089 | CpuRatios::kTurboDisable), 1);
    EXPECT_EQ(ReadMsr(0x1A0), 0x850089 | CpuRatios::kTurboDisable);
    // The flex ratio can be set until the overclocking lock is set.
    EXPECT_EQ(WriteMsr(0x194, 0x12345600), 1);
    EXPECT_EQ(ReadMsr(0x194), 0x5600u | 7 << 17);
    MakeBoard(testing::BoardVariant({ "oc_lock" }));
    EXPECT_EQ(WriteMsr(0x194, 0x12345600), 1);
    EXPECT_EQ(ReadMsr(0x194), uint64_t(7 << 17 | 1 << 20));

    // A power cycle brings back the fused ratios.
    MakeBoard();
    WriteMsr(0x1AD, 0);
    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(ReadMsr(0x1AD), 0x3737373737373A3Aull);
}

TEST_F(CpuRatiosTest, WithoutEfficientCoresTheirRegisterFaults)
{
    MakeBoard(testing::BoardVariant({ "no_ecores" }));
    int ok = -1;
    EXPECT_EQ(ReadMsr(0x650, &ok), 0u);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(WriteMsr(0x650, 0x2020), 0);
    EXPECT_EQ(ReadMsr(0x1AD, &ok), 0x3737373737373A3Aull);
    EXPECT_EQ(ok, 1);
}

} // namespace
} // namespace vboard
