// Board memory through the driver calls: mappings are real pointers into the
// board, counted until unmapped; allocations come from the pool below 4 GiB.
#include <cstring>

#include "common/platform.h"
#include "platform/nexd/address_space.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

// The range ends just before 0x80000000. The boundary cases below add 0x200000 to this base, so
// base and size must both match the default board.
constexpr uint64_t kFirmware = 0x7FE00000; // default board: 2 MiB of firmware RAM

class MemoryTest : public testing::TempBoard { };

TEST_F(MemoryTest, MappingsAreRealPointersThatOverlapAndAreCountedUntilUnmapped)
{
    Board& board = MakeBoard();
    void* h1 = nullptr;
    void* h2 = nullptr;
    // The two views cover 0x7FE00000-0x7FE00FFF and 0x7FE00800-0x7FE017FF. They share 0x800 bytes,
    // which makes a[0x900] and b[0x100] the same byte at 0x7FE00900.
    auto* a = static_cast<uint8_t*>(MapPhysToLin(kFirmware, 0x1000, &h1));
    auto* b = static_cast<uint8_t*>(MapPhysToLin(kFirmware + 0x800, 0x1000, &h2));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(OpenMappingCount(), 2u);

    // Both views and the board see the same bytes.
    a[0x900] = 0x5A;
    EXPECT_EQ(b[0x100], 0x5A);
    EXPECT_EQ(board.Memory().Load<uint8_t>(kFirmware + 0x900), 0x5A);

    // Unmapping takes the handle together with the address it was returned with, and answers 1 for
    // success and 0 for a refusal.
    EXPECT_EQ(UnmapPhysicalMemory(h1, a), 1);
    EXPECT_EQ(OpenMappingCount(), 1u);
    // A handle that is gone, or a linear address that is not the mapping's, is refused.
    EXPECT_EQ(UnmapPhysicalMemory(h1, a), 0);
    // A refusal must leave the mapping open: the count stays at 1 and the correct pair still works
    // afterwards. This refusal and the one before it make up the 2 in BadUnmaps().
    EXPECT_EQ(UnmapPhysicalMemory(h2, b + 1), 0);
    EXPECT_EQ(OpenMappingCount(), 1u);
    EXPECT_EQ(UnmapPhysicalMemory(h2, b), 1);
    EXPECT_EQ(OpenMappingCount(), 0u);
    EXPECT_EQ(board.Memory().BadUnmaps(), 2u);
}

TEST_F(MemoryTest, MappingsOutsideBoardMemoryFail)
{
    MakeBoard();
    // Each row breaks one rule. The second asks for 0x7FFFFFF8 plus 16 bytes and so ends 8 bytes
    // past the range; the fourth runs from 0xFFFF0 to 0x10000F, across the 1 MiB border, and no
    // single mapping may join two ranges.
    struct Case {
        const char* what;
        uint64_t physical;
        uint32_t length;
    } cases[] = {
        { "nothing there", 0x40000000, 16 },
        { "runs past the end of a range", kFirmware + 0x200000 - 8, 16 },
        { "starts just past a range", kFirmware + 0x200000, 1 },
        { "spans two ranges", 0xFFFF0, 0x20 },
        { "empty", kFirmware, 0 },
    };
    for (const Case& c : cases) {
        void* handle = nullptr;
        EXPECT_EQ(MapPhysToLin(c.physical, c.length, &handle), nullptr) << c.what;
    }
    EXPECT_EQ(MapPhysToLin(kFirmware, 16, nullptr), nullptr) << "no handle";
    EXPECT_EQ(OpenMappingCount(), 0u);

    // The last byte of a range maps.
    void* handle = nullptr;
    // This is address 0x7FFFFFFF with length 1, so the end check must accept a mapping that stops
    // exactly at the range's end.
    void* last = MapPhysToLin(kFirmware + 0x200000 - 1, 1, &handle);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(UnmapPhysicalMemory(handle, last), 1);
}

TEST_F(MemoryTest, MapFaultsFromTheDescriptionAndTheControlApi)
{
    // The fault covers 0x7FE00000-0x7FE0FFFF. The three mappings below try its last byte, a larger
    // block that overlaps it, and the first byte after it.
    MakeBoard(R"({"faults": {"map_fail": [{"base": "0x7FE00000", "size": "0x10000"}]}})");
    void* handle = nullptr;
    EXPECT_EQ(MapPhysToLin(kFirmware + 0xFFFF, 1, &handle), nullptr);
    EXPECT_EQ(MapPhysToLin(kFirmware - 0, 0x20000, &handle), nullptr) << "a mapping that only touches the range";
    void* fine = MapPhysToLin(kFirmware + 0x10000, 16, &handle);
    ASSERT_NE(fine, nullptr);
    EXPECT_EQ(UnmapPhysicalMemory(handle, fine), 1);

    // The faulty 16 bytes lie inside the 0xE0000-0xFFFFF request and touch neither of its ends, so
    // testing only the first and last address would miss them.
    AddMapFault(0xF0000, 0x10);
    EXPECT_EQ(MapPhysToLin(0xE0000, 0x20000, &handle), nullptr);
    ClearFaults(); // back to the description's faults
    void* bios = MapPhysToLin(0xE0000, 0x20000, &handle);
    ASSERT_NE(bios, nullptr);
    EXPECT_EQ(UnmapPhysicalMemory(handle, bios), 1);
    // ClearFaults() drops what AddMapFault() added but keeps the description's own range, so this
    // address is still refused.
    EXPECT_EQ(MapPhysToLin(kFirmware, 1, &handle), nullptr);
}

TEST_F(MemoryTest, AllocationsAreDistinctMappableBuffersBelow4GiBAndCounted)
{
    Board& board = MakeBoard();
    void* h1 = nullptr;
    void* h2 = nullptr;
    const uintptr_t p1 = AllocatePhysMemory(0x20000, &h1);
    const uintptr_t p2 = AllocatePhysMemory(17, &h2);
    ASSERT_NE(p1, 0u);
    ASSERT_NE(p2, 0u);
    // The sum is widened to 64 bits first; with a 32-bit uintptr_t it could otherwise wrap and
    // pass the check.
    EXPECT_LT(uint64_t(p1) + 0x20000, uint64_t(1) << 32);
    // Either buffer may come first in the pool, so both orders are accepted.
    EXPECT_TRUE(p2 >= p1 + 0x20000 || p2 + 17 <= p1) << "buffers overlap";
    EXPECT_EQ(p1 % 4096, 0u);
    EXPECT_EQ(OpenAllocationCount(), 2u);

    // A fresh buffer is not zeroed (the description's fill byte), and it is
    // board memory that a mapping reaches.
    void* mh = nullptr;
    auto* view = static_cast<uint8_t*>(MapPhysToLin(p2, 17, &mh));
    ASSERT_NE(view, nullptr);
    // Index 16 is the last of the 17 bytes, so the fill has to reach the end of an odd-sized
    // buffer.
    EXPECT_EQ(view[16], 0xA5);
    view[0] = 1;
    EXPECT_EQ(board.Memory().Load<uint8_t>(p2), 1);
    EXPECT_EQ(UnmapPhysicalMemory(mh, view), 1);

    EXPECT_EQ(FreePhysMemory(h1), 1);
    EXPECT_EQ(FreePhysMemory(h1), 0) << "double free";
    EXPECT_EQ(OpenAllocationCount(), 1u);
    // The freed space is handed out again.
    void* h3 = nullptr;
    // The second buffer is still allocated here, so the pool has to reuse the hole left by the
    // first one, and a smaller request starts at the hole's base.
    EXPECT_EQ(AllocatePhysMemory(0x1000, &h3), p1);
    EXPECT_EQ(FreePhysMemory(h3), 1);
    EXPECT_EQ(FreePhysMemory(h2), 1);
    EXPECT_EQ(OpenAllocationCount(), 0u);
}

TEST_F(MemoryTest, AllocationFailures)
{
    // The "dma" range is the pool here. Its 0x4000 bytes make the 0x5000 request below impossible
    // even while nothing is allocated.
    MakeBoard(R"({"memory": {"ram": [{"name": "low", "base": 0, "size": "0x100000"},
                                     {"name": "dma", "base": "0x10000000", "size": "0x4000"},
                                     {"name": "firmware", "base": "0x7FE00000", "size": "0x200000"}]}})");
    void* h = nullptr;
    EXPECT_EQ(AllocatePhysMemory(0, &h), 0u);
    EXPECT_EQ(AllocatePhysMemory(16, nullptr), 0u);
    EXPECT_EQ(AllocatePhysMemory(0x5000, &h), 0u) << "larger than the pool";

    // The count is of allocations that may still succeed: with 1, the next call works and the one
    // after it fails. std::nullopt lifts the limit again.
    SetAllocationFailAfter(1);
    void* h1 = nullptr;
    EXPECT_NE(AllocatePhysMemory(16, &h1), 0u);
    EXPECT_EQ(AllocatePhysMemory(16, &h), 0u) << "injected failure";
    SetAllocationFailAfter(std::nullopt);
    void* h2 = nullptr;
    // The 16-byte buffer uses up a whole 4 KiB page, so 0x1000 + 0x3000 fills the 0x4000 pool and
    // even 16 more bytes fail. By plain byte count, 0xFF0 would still be free.
    EXPECT_NE(AllocatePhysMemory(0x3000, &h2), 0u);
    EXPECT_EQ(AllocatePhysMemory(16, &h), 0u) << "pool exhausted";
    EXPECT_EQ(OpenAllocationCount(), 2u);
    FreePhysMemory(h1);
    FreePhysMemory(h2);
}

TEST_F(MemoryTest, DeviceWindowsAreMappableAndSeeTheirMappings)
{
    Board& board = MakeBoard();
    // The callbacks hold references to these vectors, so the window must not be mapped or unmapped
    // after the test body ends.
    std::vector<std::pair<uint64_t, uint64_t>> maps, unmaps;
    // The first callback runs on map and the second on unmap, both with offsets relative to the
    // window. The returned pointer is the window's own storage, which mappings share.
    uint8_t* regs = board.Memory().AddDevice("test-window", 0xD0000000, 0x1000,
        MemoryOps {
            [&](uint64_t off, uint64_t len) { maps.emplace_back(off, len); },
            [&](uint64_t off, uint64_t len) { unmaps.emplace_back(off, len); } });
    regs[0x54] = 0x11;
    void* h = nullptr;
    // The mapping starts at offset 0x50, so view[4] is regs[0x54] and view[5] is regs[0x55].
    auto* view = static_cast<uint8_t*>(MapPhysToLin(0xD0000050, 8, &h));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[4], 0x11);
    view[5] = 0x22;
    EXPECT_EQ(UnmapPhysicalMemory(h, view), 1);
    EXPECT_EQ(regs[0x55], 0x22);
    EXPECT_EQ(maps, (std::vector<std::pair<uint64_t, uint64_t>> { { 0x50, 8 } }));
    EXPECT_EQ(unmaps, maps);
    // 0xD0000800 lies inside the device window, and ranges of board memory may not overlap,
    // whatever their kind.
    EXPECT_THROW(board.Memory().AddRam("overlap", 0xD0000800, 0x1000), std::runtime_error);
}

} // namespace
} // namespace vboard
