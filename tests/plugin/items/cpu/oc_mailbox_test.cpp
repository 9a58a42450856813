/*
 * Checks the helpers for the processor's overclocking mailbox in two layers. Plain tests cover the
 * conversion between millivolts and register fields and the packed settings word, without a board.
 * The fixture tests run whole transactions against a simulated mailbox and compare its state with
 * what the helpers return. The access result tells whether the exchange took place, while a
 * separate completion code tells whether the processor accepted the command, so a caller needs
 * both.
 */
#include <gtest/gtest.h>

#include "platform/nexd/devices/oc_mailbox.h"
#include "plugin/hw/access_result.h"
#include "plugin/items/cpu/oc_mailbox.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

TEST(OcVoltageUnits, TargetsConvertBothWaysAndStayInTwelveBits)
{
    // clang-format off
    struct { uint32_t mv; uint32_t units; uint32_t back; } const cases[] = {
        { 0,    0,    0 },
        { 1250, 1280, 1250 },
        { 1,    1,    1 },
        { 4000, 4095, 3999 }, // 4096 units would not fit
        { 9000, 4095, 3999 }, // clamped to 4095 mV first
    };
    // clang-format on
    for (auto const& c : cases) {
        // One millivolt is 1.024 units, rounded to the nearest. The top field, 4095 units, is
        // 3999.02 mV and reads back as 3999, so a clamped target does not return as it was given.
        SCOPED_TRACE(c.mv);
        EXPECT_EQ(OcTargetToUnits(c.mv), c.units);
        EXPECT_EQ(OcUnitsToTarget(c.units), c.back);
    }
}

TEST(OcVoltageUnits, OffsetsAreElevenBitTwosComplement)
{
    // clang-format off
    struct { int16_t mv; uint32_t field; int16_t back; } const cases[] = {
        { 0,     0x000, 0 },
        { -1,    0x7FF, -1 },
        { -50,   0x7CD, -50 },
        { 50,    0x033, 50 },
        { 999,   0x3FF, 999 },
        { 1000,  0x3FF, 999 },   // +1024 units would read as -1024: kept at the largest positive field
        { 2000,  0x3FF, 999 },
        { -1000, 0x400, -1000 }, // the most negative field reads back whole
        { -3000, 0x400, -1000 },
    };
    // clang-format on
    for (auto const& c : cases) {
        // -50 mV is -51.2 units, rounded to -51 and stored as 2048 - 51 = 0x7CD; it reads back as
        // -49.8, rounded to -50. The field spans -1024 to 1023, which is why -1000 mV fits exactly
        // and +1000 mV does not.
        SCOPED_TRACE(c.mv);
        EXPECT_EQ(OcOffsetToUnits(c.mv), c.field);
        EXPECT_EQ(OcUnitsToOffset(c.field), c.back);
    }
}

TEST(OcVoltageUnits, SettingsWordPacksTheFourFields)
{
    VfSettings settings;
    settings.MaxOcRatio = 0x37;
    settings.VoltageTarget = 1250;
    settings.VoltageTargetMode = 1;
    settings.VoltageOffset = -50;
    uint32_t const word = OcEncodeVfSettings(settings);
    // From the low end the word holds 8 bits of ratio, 12 of target, 1 of mode and 11 of offset,
    // which fills all 32 bits.
    EXPECT_EQ(word, 0x37u | (1280u << 8) | (1u << 20) | (0x7CDu << 21));
    VfSettings const back = OcDecodeVfSettings(word);
    EXPECT_EQ(back.MaxOcRatio, 0x37);
    EXPECT_EQ(back.VoltageTarget, 1250);
    EXPECT_EQ(back.VoltageTargetMode, 1);
    EXPECT_EQ(back.VoltageOffset, -50);
}

class OcMailboxTransactions : public cpu_testing::CpuGroup {
protected:
    vboard::OcMailbox& Mailbox() const { return Device<vboard::OcMailbox>("oc_mailbox"); }
};

TEST_F(OcMailboxTransactions, SettingsWrittenAreReadBackAndCostTheirWaits)
{
    MakeBoard();
    VfItem item = {};
    item.domain = OC_DOMAIN_CORE;
    item.VfSettings.MaxOcRatio = 55;
    item.VfSettings.VoltageTargetMode = 1;
    item.VfSettings.VoltageTarget = 1250;
    item.VfSettings.VoltageOffset = -50;
    // Starts nonzero so that the 0 expected below must have been stored by the call.
    uint32_t completion = 0xFF;
    uint64_t const start = vboard::BoardTimeMs();
    ASSERT_EQ(OcWriteVfSettings(item, &completion), ACCESS_SUCCESS);
    EXPECT_EQ(completion, 0u);
    EXPECT_GE(vboard::BoardTimeMs() - start, 12u) << "two polls and the settle wait";

    auto const vf = Mailbox().Vf(vboard::OcDomain::Core);
    EXPECT_EQ(vf.target, 1280);
    EXPECT_EQ(vf.offset, -51);
    EXPECT_EQ(vf.mode, 1);

    VfItem back = {};
    back.domain = OC_DOMAIN_CORE;
    ASSERT_EQ(OcReadVfSettings(&back, &completion), ACCESS_SUCCESS);
    EXPECT_EQ(back.VfSettings.VoltageTarget, 1250);
    EXPECT_EQ(back.VfSettings.VoltageOffset, -50);
    EXPECT_EQ(back.VfSettings.MaxOcRatio, 55);
}

TEST_F(OcMailboxTransactions, ARefusedCommandReturnsItsCompletionCode)
{
    MakeBoard(vboard::testing::BoardVariant({ "oc_lock" }));
    VfItem item = {};
    item.domain = OC_DOMAIN_RING;
    uint32_t completion = 0;
    // Reading first fills the item with settings the domain already holds, so the refusal of the
    // write comes from the lock and not from the values.
    ASSERT_EQ(OcReadVfSettings(&item, &completion), ACCESS_SUCCESS);
    ASSERT_EQ(completion, 0u);
    // The exchange itself succeeds; the completion code alone carries the refusal.
    EXPECT_EQ(OcWriteVfSettings(item, &completion), ACCESS_SUCCESS);
    EXPECT_EQ(completion, uint32_t(vboard::OcCompletion::Locked));

    OC_CAPABILITY capability = {};
    capability.domain = 3; // a domain the processor lacks
    EXPECT_EQ(OcReadCapability(&capability, &completion), ACCESS_SUCCESS);
    EXPECT_NE(completion, 0u);
    EXPECT_EQ(capability.ratioOcSupported, 0);
}

TEST_F(OcMailboxTransactions, ABusyMailboxTimesOutAndLeavesTheCapabilityUnsupported)
{
    MakeBoard();
    vboard::SetFault("oc_mailbox.busy", "true");
    OC_CAPABILITY capability = {};
    capability.domain = OC_DOMAIN_CORE;
    uint32_t completion = 0;
    uint64_t const start = vboard::BoardTimeMs();
    EXPECT_EQ(OcReadCapability(&capability, &completion), ACCESS_TIMEOUT);
    EXPECT_GE(vboard::BoardTimeMs() - start, 2000u) << "both waits ran their 1000 polls";
    // Zeroed fields make the domain look unsupported even to a caller that reads the capability
    // without checking the result.
    EXPECT_EQ(capability.maxOcRatio, 0);
    EXPECT_EQ(capability.ratioOcSupported, 0);
    EXPECT_EQ(capability.voltageOverrideSupported, 0);
    EXPECT_EQ(capability.voltageOffsetSupported, 0);

    EXPECT_EQ(OcMailboxWaitReady(1), ACCESS_TIMEOUT) << "only the MSR interface is ever ready";
    uint32_t data = 0;
    EXPECT_EQ(OcMailboxTransact(1, OcCommandWord(OC_CMD_READ_CAPABILITY), &data, &completion), 1u);
}

TEST_F(OcMailboxTransactions, ReadBacksChangedByAnotherAgentLeaveTheOutputsUntouched)
{
    MakeBoard();
    vboard::SetFault("oc_mailbox.other_agent", "10");
    // Marker values in both outputs show that a failed exchange stores neither data nor a
    // completion code that may belong to another agent.
    uint32_t data = 0x1234;
    uint32_t completion = 0x99;
    EXPECT_EQ(OcMailboxTransact(kOcInterfaceMsr, OcCommandWord(OC_CMD_READ_CAPABILITY, OC_DOMAIN_CORE), &data,
                  &completion),
        ACCESS_INVALID_PARAMETER);
    EXPECT_EQ(data, 0x1234u);
    EXPECT_EQ(completion, 0x99u);
}

} // namespace
