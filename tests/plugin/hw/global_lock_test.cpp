/*
 * Checks how AcquireGlobalLock, ReleaseGlobalLock and WaitGlobalLockEnable share one lock word
 * with a simulated firmware, down to the board millisecond. In that word 2 means owned and 1 means
 * somebody is waiting, so 3 is a held lock with a waiter. The tests let the firmware hold the
 * lock, or break something the acquire depends on, and then compare the result, the word, the
 * elapsed board time and the firmware's events. Where PM block writes are checked, they are
 * cleared just before the release, so that what is left comes from the release alone.
 */
#include <gtest/gtest.h>

#include <optional>

#include "plugin/hw/global_lock.h"
#include "tests/plugin/hw/setup_board.h"

namespace {

using namespace setup_testing;
using Event = vboard::GlobalLockEvent;

using GlobalLock = SetupBoard;

// Tries are 1 ms apart with a sleep only between them, so 3000 tries that all fail take 2999 ms.
constexpr uint32_t kTries = 3000;

// Reduces the firmware's event log to its kinds, in order, so that a whole sequence can be
// compared at once.
std::vector<Event::Kind> Kinds()
{
    std::vector<Event::Kind> kinds;
    for (auto const& e : vboard::FirmwareGlobalLockEvents())
        kinds.push_back(e.kind);
    return kinds;
}

TEST_F(GlobalLock, AFreeLockIsTakenAtTheFirstTryAndReleasedQuietly)
{
    InFreshProcess([] {
        uint64_t const start = vboard::BoardTimeMs();
        EXPECT_EQ(AcquireGlobalLock(kTries), 1u);
        EXPECT_EQ(vboard::GlobalLockWord(), 2u);
        EXPECT_EQ(vboard::BoardTimeMs(), start) << "no sleep for a free lock";
        EXPECT_EQ(vboard::OpenMappingCount(), 0u);

        vboard::ClearPmBlockWrites();
        ReleaseGlobalLock();
        EXPECT_EQ(vboard::GlobalLockWord(), 0u);
        EXPECT_TRUE(vboard::PmBlockWrites().empty()) << "nobody waited: no signal";
    });
}

TEST_F(GlobalLock, ALockHeldByTheFirmwareIsWaitedForAndTakenWhenItIsFree)
{
    InFreshProcess([] {
        // The tries at 0 to 4 ms find the lock owned, the one at 5 ms sees the word change, and
        // the one at 6 ms takes it.
        vboard::FirmwareHoldGlobalLock(5);
        EXPECT_EQ(vboard::GlobalLockWord(), 2u);
        uint64_t const start = vboard::BoardTimeMs();
        EXPECT_EQ(AcquireGlobalLock(kTries), 1u);
        EXPECT_EQ(vboard::GlobalLockWord(), 2u);
        // The try at 5 ms finds the word changed under it (the firmware let
        // go): one more sleep, then the lock is taken.
        EXPECT_EQ(vboard::BoardTimeMs() - start, 5u + 1);

        // The firmware found our pending bit when it let go, and said so.
        auto const events = vboard::FirmwareGlobalLockEvents();
        // An ASSERT, because events[1] below exists only if both events were logged.
        ASSERT_EQ(Kinds(), (std::vector<Event::Kind> { Event::Acquired, Event::Released }));
        // 3 is the firmware's owned bit plus the pending bit our failed tries left. Letting go
        // clears both, so the next acquire starts from 0.
        EXPECT_EQ(events[1].wordBefore, 3u);
        EXPECT_EQ(events[1].wordAfter, 0u);
        EXPECT_TRUE(events[1].signalled);
        ReleaseGlobalLock();
    });
}

// The firmware lets go hold ms after the acquire starts; tries are 1 ms apart.
struct TriesCase {
    uint64_t holdMs;
    uint32_t result;
    uint32_t wordAfter;
};

// The last try falls at 2999 ms. A hold of 2998 ms is noticed at 2998 and the lock taken at 2999.
// A hold of 2999 ms is noticed only by the last try, which leaves the word at 0 and reports
// failure. A hold of 3000 ms outlasts every try, leaving owned plus pending, 3.
TEST_F(GlobalLock, TheTriesRunOutAfterTheLastOne)
{
    const TriesCase cases[] = {
        { kTries - 2, 1, 2 }, // free for the very last try, after the one that saw it change
        { kTries - 1, 0, 0 }, // let go during the last try: the tries have run out
        { kTries, 0, 3 },     // still owned then: only our pending bit is left
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.holdMs);
        InFreshProcess([&] {
            vboard::FirmwareHoldGlobalLock(c.holdMs);
            uint64_t const start = vboard::BoardTimeMs();
            EXPECT_EQ(AcquireGlobalLock(kTries), c.result);
            EXPECT_EQ(vboard::GlobalLockWord(), c.wordAfter);
            // All three cases use up every try, the successful one included, so the same 2999 ms
            // holds for each.
            EXPECT_EQ(vboard::BoardTimeMs() - start, kTries - 1) << "one sleep between two tries";
            EXPECT_EQ(vboard::OpenMappingCount(), 0u);
        });
    }
}

TEST_F(GlobalLock, ALockHeldForEverIsNotObtained)
{
    InFreshProcess([] {
        // With no hold time the firmware never lets go, so the tries run out and the word keeps
        // its owned bit and our pending bit.
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        EXPECT_EQ(AcquireGlobalLock(kTries), 0u);
        EXPECT_EQ(vboard::GlobalLockWord(), 3u);
    });
}

// Acquires that fail before the lock word is touched.
struct UnusableCase {
    const char* what;
    const char* patch;
    // Run after the board is built and before the acquire, so the acquire already meets the fault.
    std::function<void()> fault;
    uint64_t waitedMs;
};

// The waited time tells the causes apart: a clear GBL_EN is waited for, while an unreadable FADT
// or an unmappable FACS fails at once. The 10001 ms are all spent on GBL_EN. Had the tries run as
// well, another 2999 ms would show. The FACS fault covers the 4 bytes at offset 16, where ACPI
// puts the lock word.
TEST_F(GlobalLock, WithoutGblEnOrFadtOrFacsTheLockWordIsLeftAlone)
{
    const UnusableCase cases[] = {
        { "GBL_EN never set", R"({"chipset": {"pm1_enable": "0x0000"}})", [] {}, 10001 },
        { "FADT unreadable", "", [] { vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::AnswersZero); }, 0 },
        { "FACS unmappable", "", [] { vboard::AddMapFault(kFacs + 16, 4); }, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A board for each case, since the patch for GBL_EN must not carry over to the cases that
        // need it set.
        MakeBoard(c.patch);
        InFreshProcess([&] {
            c.fault();
            uint64_t const start = vboard::BoardTimeMs();
            EXPECT_EQ(AcquireGlobalLock(kTries), 0u);
            EXPECT_EQ(vboard::BoardTimeMs() - start, c.waitedMs);
            EXPECT_EQ(vboard::GlobalLockWord(), 0u);
            // A release without a lock word does nothing either.
            vboard::ClearPmBlockWrites();
            ReleaseGlobalLock();
            EXPECT_TRUE(vboard::PmBlockWrites().empty());
        });
    }
}

TEST_F(GlobalLock, GblEnComingOnIsWaitedFor)
{
    MakeBoard(R"({"chipset": {"pm1_enable": "0x0000"}})");
    InFreshProcess([] {
        // Sets bit 5 (0x20), GBL_EN, in the low byte of PM1_EN 40 ms from now, while the wait
        // below is running. The wait must end in that same millisecond rather than use up its
        // 10000.
        vboard::CurrentBoard()->Clock().Schedule(vboard::BoardTimeMs() + 40,
            [] { vboard::WritePort(kPmBase + 2, 0x20, 1); });
        uint64_t const start = vboard::BoardTimeMs();
        EXPECT_EQ(WaitGlobalLockEnable(10000), 1u);
        EXPECT_EQ(vboard::BoardTimeMs() - start, 40u);
        // With the bit already on, a further call succeeds as well.
        EXPECT_EQ(WaitGlobalLockEnable(10000), 1u);
    });
}

// Without this rule each acquire on such a board would stall for ten seconds. The bit is still
// read once per acquire, which is how the lock becomes usable when GBL_EN comes on later.
TEST_F(GlobalLock, OnceGblEnStayedClearLaterAcquiresDoNotWaitAgain)
{
    MakeBoard(R"({"chipset": {"pm1_enable": "0x0000"}})");
    InFreshProcess([] {
        uint64_t start = vboard::BoardTimeMs();
        EXPECT_EQ(AcquireGlobalLock(kTries), 0u);
        EXPECT_EQ(vboard::BoardTimeMs() - start, 10001u);
        start = vboard::BoardTimeMs();
        EXPECT_EQ(AcquireGlobalLock(kTries), 0u);
        EXPECT_EQ(vboard::BoardTimeMs() - start, 0u) << "one read of GBL_EN, no second wait";
        EXPECT_EQ(vboard::GlobalLockWord(), 0u);

        // GBL_EN turned on later: the lock is usable again.
        vboard::WritePort(kPmBase + 2, 0x20, 1);
        EXPECT_EQ(AcquireGlobalLock(kTries), 1u);
        EXPECT_EQ(vboard::GlobalLockWord(), 2u);
        ReleaseGlobalLock();
    });
}

struct ReleaseCase {
    uint32_t word;
    bool signals;
};

TEST_F(GlobalLock, AReleaseSignalsAWaiterWithThreeWrites)
{
    // Word 3 is owned with a waiter and must signal. Word 2 is owned with nobody waiting and must
    // leave the PM block alone. Both end at 0.
    for (auto const& c : { ReleaseCase { 3, true }, ReleaseCase { 2, false } }) {
        SCOPED_TRACE(c.word);
        InFreshProcess([&] {
            vboard::SetGlobalLockWord(c.word);
            vboard::ClearPmBlockWrites();
            ReleaseGlobalLock();
            EXPECT_EQ(vboard::GlobalLockWord(), 0u);
            auto const writes = vboard::PmBlockWrites();
            if (!c.signals) {
                EXPECT_TRUE(writes.empty());
                return;
            }
            // PM1_EN low byte |= GBL_EN; PM1_STS low byte written back with
            // GBL_STS; SMI_EN low byte |= BIOS_RLS. Power-on: PM1_EN 0x20, PM1_STS 0.
            ASSERT_EQ(writes.size(), 3u);
            const struct {
                uint16_t offset;
                uint32_t value;
            } want[] = { { 0x02, 0x20 }, { 0x00, 0x20 }, { 0x30, 0x21 | 0x80 } };
            // Compared by index, so the order counts too: GBL_EN on, GBL_STS written, and BIOS_RLS
            // last, as 0x21 | 0x80 = 0xA1. Each write is one byte wide.
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(writes[i].offset, want[i].offset);
                EXPECT_EQ(writes[i].size, 1u);
                EXPECT_EQ(writes[i].value, want[i].value);
            }
        });
    }
}

TEST_F(GlobalLock, AFirmwareWaitingForTheLockTakesItAfterTheSignal)
{
    InFreshProcess([] {
        ASSERT_EQ(AcquireGlobalLock(kTries), 1u);
        // We own the lock here, so the firmware cannot take it and only sets the pending bit,
        // turning 2 into 3.
        vboard::FirmwareHoldGlobalLock(10);
        EXPECT_EQ(vboard::GlobalLockWord(), 3u) << "the firmware marked itself waiting";
        ReleaseGlobalLock();
        // The firmware takes the lock only once board time moves on, so the events are read after
        // this step.
        vboard::AdvanceBoardTime(1);
        EXPECT_EQ(Kinds(), (std::vector<Event::Kind> { Event::Pending, Event::OsReleased, Event::Acquired }));
        EXPECT_EQ(vboard::GlobalLockWord(), 2u);
        vboard::AdvanceBoardTime(10);
        EXPECT_EQ(vboard::GlobalLockWord(), 0u);
        auto const events = vboard::FirmwareGlobalLockEvents();
        // We never tried for the lock while the firmware had it, so its release found no pending
        // bit and had nobody to signal.
        EXPECT_FALSE(events.back().signalled) << "nobody waited for the firmware";
    });
}

} // namespace
