// What the board keeps: non-volatile stores across reopens, processes and
// power cycles; device registers shared by the processes on the board until a
// power cycle; files replaced atomically, and only when persistent state changed.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>

#include "common/platform.h"
#include "platform/nexd/board_dir.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/devices/cmos.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/nv_store.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

class PersistenceTest : public testing::TempBoard { };

uint8_t CmosByte(uint8_t index)
{
    WritePort(0x70, index, 1);
    return static_cast<uint8_t>(ReadPort(0x71, 1));
}

void SetCmosByte(uint8_t index, uint8_t value)
{
    WritePort(0x70, index, 1);
    WritePort(0x71, value, 1);
}

TEST_F(PersistenceTest, CmosSurvivesReopenOtherProcessesAndPowerCycles)
{
    MakeBoard();
    SetCmosByte(0x78, 0x42);
    Reopen();
    EXPECT_EQ(CmosByte(0x78), 0x42);

    // Another process sees the byte and changes it; this process sees the
    // change without reopening.
    EXPECT_EQ(testing::InChildProcess(Dir(), [] {
        if (CmosByte(0x78) != 0x42)
            return 1;
        SetCmosByte(0x78, 0x43);
        return 0;
    }),
        0);
    EXPECT_EQ(CmosByte(0x78), 0x43);

    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(ReadPort(0x70, 1), 0u) << "the index register is volatile";
    EXPECT_EQ(CmosByte(0x78), 0x43);
}

TEST_F(PersistenceTest, RegisterWritesCostNoFileWrite)
{
    Board& board = MakeBoard();
    BoardDir& dir = board.Dir();
    const uint16_t pm = board.Find<AcpiPm>()->Base();
    const uint64_t before = dir.FileWrites();
    WritePort(pm + 2, 0x0121, 2);
    WritePort(0x80, 0x55, 1);
    WritePort(0x70, 0x6E, 1);
    EXPECT_EQ(dir.FileWrites(), before) << "volatile registers only";
    WritePort(0x71, 0x01, 1);
    EXPECT_EQ(dir.FileWrites(), before + 1) << "a CMOS byte is persistent";
    WritePort(0x71, 0x01, 1);
    EXPECT_EQ(dir.FileWrites(), before + 1) << "rewriting the same value changes nothing";
}

TEST_F(PersistenceTest, RegistersAreSharedBetweenProcessesUntilAPowerCycle)
{
    Board& board = MakeBoard();
    const uint16_t pm = board.Find<AcpiPm>()->Base();
    EXPECT_EQ(testing::InChildProcess(Dir(), [pm] {
        WritePort(pm + 2, 0x0100, 2);
        return 0;
    }),
        0);
    EXPECT_EQ(ReadPort(pm + 2, 2), 0x0100u);
    Reopen();
    EXPECT_EQ(ReadPort(pm + 2, 2), 0x0100u) << "a reopen is no power cycle";

    // This process scribbles on the FACS; a power cycle made by another
    // process restores registers and, at this process's next call, its memory.
    const uint64_t facs = CurrentBoard()->Find<AcpiTables>()->Layout().facs;
    const uint32_t owned = 2;
    WritePhys(facs + 16, &owned, 4);
    EXPECT_EQ(testing::InChildProcess(Dir(), [] { return ResetBoard(nullptr) ? 0 : 1; }), 0);
    EXPECT_EQ(ReadPort(pm + 2, 2), uint32_t(PM1_GBL_EN));
    uint32_t lock = 0xFF;
    ReadPhys(facs + 16, &lock, 4);
    EXPECT_EQ(lock, 0u);
}

TEST_F(PersistenceTest, NvStoreReadModifyWriteAndReload)
{
    Board& board = MakeBoard();
    EXPECT_THROW(NvStore(board.Dir(), "nvram/Test-1234", { 1, 2, 3 }), std::runtime_error)
        << "an open board refuses a missing store";
    EXPECT_FALSE(std::filesystem::exists(Dir() / "nvram" / "Test-1234"));
    // A board being created writes its new stores out.
    std::string error;
    auto creating = BoardDir::Open(Dir(), &error, StoreMode::Create);
    ASSERT_TRUE(creating) << error;
    NvStore store(*creating, "nvram/Test-1234", { 1, 2, 3 });
    EXPECT_EQ(store.Bytes(), (std::vector<uint8_t> { 1, 2, 3 }));
    EXPECT_TRUE(std::filesystem::exists(Dir() / "nvram" / "Test-1234")) << "a new store is written out";
    EXPECT_TRUE(store.Update([](std::vector<uint8_t>& b) { b.push_back(4); }));

    EXPECT_EQ(testing::InChildProcess(Dir(), [] {
        NvStore other(CurrentBoard()->Dir(), "nvram/Test-1234", {});
        if (other.Bytes() != std::vector<uint8_t> { 1, 2, 3, 4 })
            return 1;
        return other.Update([](std::vector<uint8_t>& b) { b[0] = 9; }) ? 0 : 2;
    }),
        0);
    EXPECT_EQ(store.Bytes(), (std::vector<uint8_t> { 9, 2, 3, 4 }));
    auto const files = board.Dir().ListFiles("nvram");
    EXPECT_EQ(std::count(files.begin(), files.end(), "Test-1234"), 1);
}

// A small store rewritten in place keeps its inode and may keep its times;
// another cache of it sees every change all the same.
TEST_F(PersistenceTest, AStoreRewrittenInPlaceIsSeenChangedAtOnce)
{
    Board& board = MakeBoard();
    // A board being created writes the new store out.
    std::string error;
    auto creating = BoardDir::Open(Dir(), &error, StoreMode::Create);
    ASSERT_TRUE(creating) << error;
    NvStore writer(*creating, "small", std::vector<uint8_t>(16, 0), {}, /*inPlace=*/true);
    ASSERT_EQ(writer.Bytes().size(), 16u);
    NvStore reader(board.Dir(), "small", {}, {}, /*inPlace=*/true);
    ASSERT_EQ(reader.Bytes().size(), 16u);
    for (uint8_t value = 1; value <= 20; ++value) {
        ASSERT_TRUE(writer.Update([&](std::vector<uint8_t>& b) { b[3] = value; }));
        ASSERT_EQ(reader.Bytes()[3], value) << "change " << int(value);
    }
    auto const files = board.Dir().ListFiles("");
    EXPECT_EQ(std::count(files.begin(), files.end(), "small"), 1);
}

// A writer killed at any moment leaves the old or the new content.
TEST_F(PersistenceTest, ReplacedFilesAreNeverHalfWritten)
{
    MakeBoard();
    constexpr size_t kSize = 1 << 20;
    std::vector<uint8_t> first(kSize, 0x11);
    ASSERT_TRUE(CurrentBoard()->Dir().WriteFile("blob", first));
    for (int round = 0; round < 8; ++round) {
        ::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            vboard::CloseBoard();
            auto dir = BoardDir::Open(Dir(), nullptr);
            for (uint8_t fill = 0;; ++fill) {
                std::vector<uint8_t> bytes(kSize, fill);
                dir->WriteFile("blob", bytes);
            }
        }
        ::usleep(2000 + 3000 * round);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto bytes = CurrentBoard()->Dir().ReadFile("blob");
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), kSize) << "round " << round;
        EXPECT_EQ(std::count(bytes->begin(), bytes->end(), (*bytes)[0]), ptrdiff_t(kSize)) << "round " << round;
    }
    // Leftovers of the killed writers are swept when the board is opened.
    Reopen();
    for (auto& entry : std::filesystem::directory_iterator(Dir()))
        EXPECT_EQ(entry.path().filename().string().find(".vbtmp."), std::string::npos) << entry.path();
}

} // namespace
} // namespace vboard
