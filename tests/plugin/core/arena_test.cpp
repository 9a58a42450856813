// Runs alone: it uses up the process's one item arena.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/kernel32/trace_sink.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_arena.h"
#include "plugin/core/item_chains.h"

namespace {

TEST(ItemArena, HandsOutExactlyFourMebibytesThenFailsForGood)
{
    auto* first = static_cast<uint8_t*>(ItemArenaAlloc(0x100));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kItemAlignment, 0u);
    EXPECT_TRUE(std::all_of(first, first + 0x100, [](uint8_t b) { return b == 0; })) << "the pool starts zero-filled";

    // Back to back, no padding between requests.
    auto* odd = static_cast<uint8_t*>(ItemArenaAlloc(3));
    EXPECT_EQ(odd, first + 0x100);
    auto* rest = static_cast<uint8_t*>(ItemArenaAlloc(kItemArenaSize - 0x103));
    ASSERT_EQ(rest, first + 0x103);
    rest[kItemArenaSize - 0x104] = 1; // the last byte is ours

    EXPECT_EQ(ItemArenaAlloc(1), nullptr);
    // The counter stays past the end: nothing is handed out any more.
    EXPECT_EQ(ItemArenaAlloc(0), nullptr);

    // Builders then skip their items: traced, but never registered or stored.
    qelma::ClearRegistrations();
    kernel32::ClearDebugOutput();
    RunItemChain(kSystemChain);
    EXPECT_TRUE(qelma::Registered().empty());
    EXPECT_EQ(g_itemTable[ItemSlotOf(0x00060001)], nullptr);
    auto const trace = kernel32::DebugOutput();
    ASSERT_EQ(trace.size(), 6u);
    EXPECT_EQ(trace.front(), "to initialize item 000600A0\r\n");
    EXPECT_EQ(trace.back(), "to initialize item 0006000C\r\n");
}

} // namespace
