// Board time: Sleep advances it at once, every GetTickCount by a step, so
// busy waits end after a bounded number of calls and no wall time.
#include <chrono>

#include "common/platform.h"
#include "platform/nexd/services.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

// Checks the simulated clock through the calls that code under test makes, Sleep and GetTickCount,
// and through the board's own clock object. Each test makes its own board, so the sums start from
// a known state. Reading the tick count moves time on, so the expected values count the calls made
// as well as the milliseconds slept.
class ClockTest : public testing::TempBoard { };

TEST_F(ClockTest, TickCountAndSleepRunOnBoardTime)
{
    MakeBoard();
    const uint32_t t0 = GetTickCount();
    EXPECT_EQ(GetTickCount(), t0 + 1) << "each call is a 1 ms step";
    Sleep(250);
    // One step for the call above, 250 for the sleep and one for this call make 252.
    EXPECT_EQ(GetTickCount(), t0 + 252);

    // A 1000 ms busy wait ends after about 1000 calls.
    const uint32_t start = GetTickCount();
    int calls = 0;
    // The first call in the loop sees a difference of 1 and the 1000th sees 1000 and ends it, so
    // the body runs 999 times.
    while (GetTickCount() - start < 1000)
        ++calls;
    EXPECT_EQ(calls, 999);
    const uint32_t last = GetTickCount();
    // BoardTimeMs does not step the clock, and GetTickCount returns the time after its own step;
    // otherwise the two would differ by 1.
    EXPECT_EQ(BoardTimeMs(), last);
}

TEST_F(ClockTest, TickStepFromTheDescription)
{
    MakeBoard(R"({"clock": {"tick_step_ms": 5}})");
    const uint32_t t0 = GetTickCount();
    EXPECT_EQ(GetTickCount() - t0, 5u);
}

TEST_F(ClockTest, ScheduledEventsRunInTimeOrderOnceDue)
{
    Board& board = MakeBoard();
    std::vector<int> ran;
    const uint64_t now = board.Clock().Now();
    board.Clock().Schedule(now + 30, [&] { ran.push_back(30); });
    board.Clock().Schedule(now + 10, [&] { ran.push_back(10); });
    // Schedule returns an id that Cancel takes. This event would come due during the last sleep,
    // so its absence from ran shows the cancelling worked.
    const uint64_t cancelled = board.Clock().Schedule(now + 20, [&] { ran.push_back(20); });
    board.Clock().Cancel(cancelled);
    Sleep(9);
    EXPECT_TRUE(ran.empty());
    // This brings the clock to exactly now + 10: an event is due at its time, not one tick later.
    Sleep(1);
    EXPECT_EQ(ran, (std::vector<int> { 10 }));
    Sleep(100);
    EXPECT_EQ(ran, (std::vector<int> { 10, 30 }));
}

TEST_F(ClockTest, BoardTimeIsSharedAndStartsAgainAtPowerOn)
{
    MakeBoard();
    Sleep(5000);
    EXPECT_EQ(testing::InChildProcess(Dir(), [] {
        if (BoardTimeMs() < 5000)
            return 1;
        Sleep(1000);
        return 0;
    }),
        0);
    // The child's 1000 ms come on top of the parent's 5000 without the parent reopening the board.
    EXPECT_GE(BoardTimeMs(), 6000u);
    ASSERT_TRUE(ResetBoard(nullptr));
    EXPECT_EQ(BoardTimeMs(), 0u);
}

TEST_F(ClockTest, WaitsCostNoWallTime)
{
    MakeBoard();
    const auto wall = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
        Sleep(1);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(5));
    EXPECT_GE(BoardTimeMs(), 10000u);
}

} // namespace
} // namespace vboard
