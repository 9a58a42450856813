/*
 * Checks the internal voltage items of three processor domains by running gets and sets on a
 * simulated board and comparing them with the settings its mailbox device holds. SetDomain seeds a
 * domain in millivolts, GetList and SetList exchange word lists with an item, and AnyWrite
 * searches the mailbox log for changes. A list carries indexes counted from a sub-item's first
 * value, while the device keeps 1.024 units per millivolt, so the same voltage shows up under
 * different numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/nexd/devices/oc_mailbox.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

constexpr uint32_t kCore = 0x030D0012;
constexpr uint32_t kSystemAgent = 0x030D0022;
constexpr uint32_t kL2 = 0x030D0023;
// Closes a list after its last entry. A set can do without it when dataSize ends the list first.
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr uint32_t RT = ITEM_FLAG_RUNTIME;

class InternalVoltages : public cpu_testing::CpuGroup {
protected:
    vboard::OcMailbox& Mailbox() const { return Device<vboard::OcMailbox>("oc_mailbox"); }

    // Puts millivolt settings into a domain, as the processor keeps them.
    void SetDomain(vboard::OcDomain domain, uint8_t mode, int32_t targetMv, int32_t offsetMv) const
    {
        // SetVf takes the whole structure, so starting from the current one keeps the domain's
        // ratio.
        auto vf = Mailbox().Vf(domain);
        vf.mode = mode;
        vf.target = uint16_t(vboard::OcMailbox::MvToUnits(targetMv));
        vf.offset = int16_t(vboard::OcMailbox::MvToUnits(offsetMv));
        Mailbox().SetVf(domain, vf);
    }

    // status.data points into words. Moving a List keeps that pointer good, but a copy would still
    // point at the first one's storage.
    struct List {
        ITEM_STATUS status;
        std::vector<uint32_t> words;
    };
    static List GetList(uint32_t id, uint32_t capacity = 88)
    {
        // The 64 words exceed the 22 of a full answer, and the marker fill makes a write past the
        // claimed capacity visible.
        List list { {}, std::vector<uint32_t>(64, 0xABABABAB) };
        list.status.dataSize = capacity;
        list.status.data = list.words.data();
        item_builder::RunGet(Slot(id), &list.status);
        return list;
    }
    // words is a copy that lives just for this call, so callers look at the returned status alone.
    // A dataSize of 0 means the whole list; another size hands over fewer bytes than the list
    // holds.
    static ITEM_STATUS SetList(uint32_t id, std::vector<uint32_t> words, uint32_t dataSize = 0)
    {
        ITEM_STATUS s = {};
        s.setFlags = SET_APPLY;
        s.dataSize = dataSize ? dataSize : uint32_t(words.size() * 4);
        s.data = words.data();
        item_builder::RunSet(Slot(id), &s);
        return s;
    }
    // Whether the processor was asked to change anything since the log was cleared.
    [[nodiscard]] bool AnyWrite() const
    {
        // Bits 32 to 39 of a logged request hold the command. Only 0x11 and 0x15 count here, so
        // other commands in the log do not trip the check.
        return std::any_of(Mailbox().Log().begin(), Mailbox().Log().end(), [](auto const& record) {
            uint8_t const command = uint8_t(record.request >> 32);
            return command == 0x11 || command == 0x15;
        });
    }
};

TEST_F(InternalVoltages, AGetDeliversTheThreeSubItemsWithTheDomainsSettings)
{
    OnBoard({}, [&] {
        SetDomain(vboard::OcDomain::Core, 1, 1250, -50);
        List const core = GetList(kCore);
        ASSERT_EQ(core.status.status, STS_SUCCESS);
        // Three records of seven words and the terminator make 22 words, or 88 bytes. A record's
        // second word is the current index; its last three are first value, step and count. The
        // core offset starts at -999, held in 24 bits as 0xFFFC19, so -50 mV reads as 949, and the
        // target reads as 1250 - 250 = 1000.
        EXPECT_EQ(core.status.dataSize, 88u);
        // clang-format off
        std::vector<uint32_t> const expected = {
            0, 949,  RT, 0,   0xFFFC19, 1, 1999,
            1, 1000, RT, 750, 250,      1, 1671,
            2, 1,    RT, 0,   0,        1, 2,
            kEnd,
        };
        // clang-format on
        EXPECT_EQ(std::vector<uint32_t>(core.words.begin(), core.words.begin() + 22), expected);
        EXPECT_EQ(core.words[22], 0xABABABABu) << "nothing beyond the table";

        SetDomain(vboard::OcDomain::SystemAgent, 0, 1000, 25);
        List const sa = GetList(kSystemAgent);
        EXPECT_EQ(sa.words[1], 25u);
        // This target range starts at 700, so 1000 mV is index 300.
        EXPECT_EQ(sa.words[8], 300u);
        EXPECT_EQ(sa.words[11], 700u);
        EXPECT_EQ(sa.words[13], 901u);

        // A target at or below the range's first value reads as no target.
        SetDomain(vboard::OcDomain::L2, 0, 200, 0);
        List const l2 = GetList(kL2);
        EXPECT_EQ(l2.words[8], 0u);
        EXPECT_EQ(l2.words[1], 999u);
    });
}

TEST_F(InternalVoltages, AGetIntoNoBufferOrTooSmallABufferDeliversNothing)
{
    OnBoard({}, [&] {
        // 84 bytes hold the three records but not the terminator, and the get then delivers
        // nothing rather than a part.
        List const small = GetList(kCore, 84);
        EXPECT_EQ(small.status.status, STS_BUFFER_TOO_SMALL);
        EXPECT_EQ(small.status.dataSize, 84u);
        EXPECT_TRUE(std::all_of(small.words.begin(), small.words.end(), [](uint32_t w) { return w == 0xABABABAB; }));

        ITEM_STATUS none = {};
        none.dataSize = 88;
        item_builder::RunGet(Slot(kCore), &none);
        EXPECT_EQ(none.status, STS_NOT_SUPPORT);
    });
}

TEST_F(InternalVoltages, ASetWritesTheListedSubItemsAtOnce)
{
    OnBoard({}, [&] {
        uint8_t const maxRatio = Mailbox().Vf(vboard::OcDomain::Core).maxRatio;
        // Index 999 is an offset of 0 mV, and index 1000 is a target of 250 + 1000 = 1250 mV, or
        // 1280 units.
        ASSERT_EQ(SetList(kCore, { 0, 999, 1, 1000, 2, 1, kEnd }).status, STS_SUCCESS);
        auto vf = Mailbox().Vf(vboard::OcDomain::Core);
        EXPECT_EQ(vf.offset, 0);
        EXPECT_EQ(vf.target, 1280);
        EXPECT_EQ(vf.mode, 1);
        EXPECT_EQ(vf.maxRatio, maxRatio) << "the ratio is kept";

        // Target index 0 clears the target instead of asking for 250 mV.
        ASSERT_EQ(SetList(kCore, { 1, 0, 7, 5, 0, 949, 0, 1000, kEnd }).status, STS_SUCCESS);
        vf = Mailbox().Vf(vboard::OcDomain::Core);
        EXPECT_EQ(vf.target, 0);
        EXPECT_EQ(vf.offset, 1) << "the later pair of a key wins; unknown keys are skipped";

        ASSERT_EQ(SetList(kSystemAgent, { 0, 25, 1, 300, kEnd }).status, STS_SUCCESS);
        vf = Mailbox().Vf(vboard::OcDomain::SystemAgent);
        EXPECT_EQ(vf.offset, vboard::OcMailbox::MvToUnits(25));
        EXPECT_EQ(vf.target, vboard::OcMailbox::MvToUnits(1000));
    });
}

TEST_F(InternalVoltages, APartNotFullyUnlockedTakesNoTargetInOffsetMode)
{
    OnBoard({ "limited_oc" }, [&] {
        ASSERT_EQ(SetList(kCore, { 1, 1000, 2, 0, kEnd }).status, STS_SUCCESS);
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Core).target, 0);
        // The mode pair comes after the target pair, yet the target is kept, so the decision rests
        // on the finished list and not on the order of its pairs.
        ASSERT_EQ(SetList(kCore, { 1, 1000, 2, 1, kEnd }).status, STS_SUCCESS);
        EXPECT_EQ(Mailbox().Vf(vboard::OcDomain::Core).target, 1280);
    });
}

TEST_F(InternalVoltages, EverySetClearsGlobalConfigurationBit3AndAnEmptyListKeepsTheSettings)
{
    OnBoard({}, { { "cpu", { { "overclocking", { { "global_config", "0xC" } } } } } }, [&] {
        SetDomain(vboard::OcDomain::L2, 1, 900, -20);
        auto const before = Mailbox().Vf(vboard::OcDomain::L2);
        ASSERT_EQ(SetList(kL2, { kEnd }).status, STS_SUCCESS);
        EXPECT_EQ(Mailbox().GlobalConfig(), 0x4u);
        auto const after = Mailbox().Vf(vboard::OcDomain::L2);
        EXPECT_EQ(after.target, before.target);
        EXPECT_EQ(after.offset, before.offset);
        EXPECT_EQ(after.mode, before.mode);
    });
}

TEST_F(InternalVoltages, TheListEndsAtTheBytesTheHostGave)
{
    OnBoard({}, [&] {
        // Two pairs given, no terminator; the words after them are not the host's.
        ASSERT_EQ(SetList(kCore, { 2, 1, 1, 1000, 1, 5000, 0, 0 }, 16).status, STS_SUCCESS);
        // Reading on would have met the pair 1, 5000, which lies outside the target's 1671 values.
        auto const vf = Mailbox().Vf(vboard::OcDomain::Core);
        EXPECT_EQ(vf.target, 1280);
        EXPECT_EQ(vf.mode, 1);
    });
}

TEST_F(InternalVoltages, AValueOutsideItsSubItemsRangeProgramsNothing)
{
    // clang-format off
    struct { uint32_t id; std::vector<uint32_t> list; } const cases[] = {
        { kCore,        { 0, 999, 1, 1671, kEnd } },
        { kCore,        { 0, 1999, kEnd } },
        { kCore,        { 2, 2, kEnd } },
        { kSystemAgent, { 0, 1000, kEnd } },
        { kL2,          { 1, 1101, kEnd } },
        { kL2,          { 1, 0xFFFFFFF0, kEnd } },
    };
    // clang-format on
    OnBoard({}, { { "cpu", { { "overclocking", { { "global_config", "0x8" } } } } } }, [&] {
        // Indexes run from 0 to count - 1, so 1671 is the first one refused for the core target.
        // The good offset ahead of it shows that the whole list is checked before anything is
        // written. 0xFFFFFFF0 would wrap to a small number if the range's first value were added
        // before the check.
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << c.list[1]);
            Mailbox().ClearLog();
            EXPECT_EQ(SetList(c.id, c.list).status, STS_NOT_SUPPORT);
            EXPECT_FALSE(AnyWrite());
        }
        // A refused list also leaves bit 3 set, although an accepted one clears it.
        EXPECT_EQ(Mailbox().GlobalConfig(), 0x8u);

        ITEM_STATUS none = {};
        none.dataSize = 8;
        item_builder::RunSet(Slot(kCore), &none);
        EXPECT_EQ(none.status, STS_NOT_SUPPORT);
        EXPECT_FALSE(AnyWrite());
    });
}

TEST_F(InternalVoltages, ARefusedWriteIsAFailure)
{
    OnBoard({ "oc_lock" }, [&] { EXPECT_EQ(SetList(kCore, { 2, 1, kEnd }).status, STS_NOT_SUPPORT); });
}

} // namespace
