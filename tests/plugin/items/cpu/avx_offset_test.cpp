/*
 * Drives the AVX offset item through Set and Get and checks the result in the board's overclocking
 * mailbox. For this item the index is the offset itself, 0 to 30, and the mailbox keeps it inside
 * a word shared with other bits. So the tests compare the whole word as well as the offset: a set
 * may change only its own field, and a refused one nothing.
 */
#include <gtest/gtest.h>

#include "platform/nexd/devices/oc_mailbox.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

constexpr uint32_t kAvxOffset = 0x03060F0A;

class AvxOffset : public cpu_testing::CpuGroup {
protected:
    vboard::OcMailbox& Mailbox() const { return Device<vboard::OcMailbox>("oc_mailbox"); }
};

TEST_F(AvxOffset, TheOffsetInForceAtLoadIsTheDefaultAndASetReplacesOnlyItsBits)
{
    OnBoard({}, { { "cpu", { { "overclocking", { { "avx", { { "offset", 6 } } } } } } } }, [&] {
        EXPECT_EQ(Info(kAvxOffset).defaultValue, 6);
        EXPECT_EQ(Info(kAvxOffset).rangeCount, 31u);
        EXPECT_EQ(Get(kAvxOffset).value, 6);

        // Taken before the set, so a change in a neighbouring bit shows up below; offset 3 lands
        // as 3 << 5 = 0x60.
        uint32_t const others = Mailbox().AvxWord() & ~vboard::OcMailbox::kAvxOffsetMask;
        ASSERT_EQ(Set(kAvxOffset, 3, 0).status, STS_SUCCESS) << "a set applies whatever the flags";
        EXPECT_EQ(Mailbox().AvxWord(), others | (3u << 5));
        EXPECT_EQ(Get(kAvxOffset).value, 3);
        ASSERT_EQ(Set(kAvxOffset, 30, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Mailbox().AvxOffset(), 30);
    });
}

TEST_F(AvxOffset, AnOffsetAboveThirtyIsRefused)
{
    OnBoard({}, [&] {
        uint32_t const word = Mailbox().AvxWord();
        for (int32_t offset : { 31, 32, -1 })
            EXPECT_EQ(Set(kAvxOffset, offset, SET_APPLY).status, STS_NOT_SUPPORT) << offset;
        EXPECT_EQ(Mailbox().AvxWord(), word);
    });
}

TEST_F(AvxOffset, AMailboxThatDoesNotAnswerIsAFailure)
{
    OnBoard({}, [&] {
        vboard::SetFault("oc_mailbox.busy", "true");
        // The 9 handed in comes back as the value when the read fails.
        ITEM_STATUS const s = Get(kAvxOffset, 9);
        EXPECT_EQ(s.status, STS_NOT_SUPPORT);
        EXPECT_EQ(s.value, 9);
        EXPECT_EQ(Set(kAvxOffset, 2, SET_APPLY).status, STS_NOT_SUPPORT);
        vboard::SetFault("oc_mailbox.busy", "null");
        EXPECT_EQ(Mailbox().AvxOffset(), 0);
    });
    OnBoard({ "oc_lock" }, [&] { EXPECT_EQ(Set(kAvxOffset, 2, SET_APPLY).status, STS_NOT_SUPPORT); });
}

} // namespace
