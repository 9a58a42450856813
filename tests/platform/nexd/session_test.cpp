// Choosing, creating and recreating board directories.
#include <cstdlib>
#include <fstream>

#include "common/platform.h"
#include "platform/nexd/description.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

// Checks how a board directory is picked, created, replaced and reopened, using the session calls
// together with port, mapping and tick calls that act on whichever board is current. The CMOS
// helpers go through the port pair 0x70/0x71, so a value read back tells which state the current
// board holds. Selection through environment variables runs inside InChildProcess and reports the
// step that failed as a number, and the last test checks a host callback without making a board.
class SessionTest : public testing::TempBoard { };

void SetCmosByte(uint8_t index, uint8_t value)
{
    // Port 0x70 holds the index that the next access to 0x71 uses, so the index has to be written
    // first.
    WritePort(0x70, index, 1);
    WritePort(0x71, value, 1);
}

uint8_t CmosByte(uint8_t index)
{
    WritePort(0x70, index, 1);
    return static_cast<uint8_t>(ReadPort(0x71, 1));
}

TEST_F(SessionTest, CreateRefusesToOverwriteUnlessToldAndThenStartsAfresh)
{
    MakeBoard(R"({"cmos": {"initial": {"0x6E": 1}}})");
    // 7 differs from the initial 1 and from the 2 given below, so a later read tells an untouched
    // board from a rebuilt one.
    SetCmosByte(0x6E, 7);
    WritePort(0x1802, 0x0100, 2); // PM1_EN
    std::string error;
    EXPECT_FALSE(CreateBoard(Dir().string(), "", &error));
    EXPECT_NE(error.find("already holds a board"), std::string::npos) << error;
    EXPECT_EQ(CmosByte(0x6E), 7) << "the refused create changed nothing";

    ASSERT_TRUE(CreateBoard(Dir().string(), R"({"cmos": {"initial": {"0x6E": 2}}})", &error, true)) << error;
    EXPECT_EQ(CmosByte(0x6E), 2) << "a recreated board starts from its description";
    EXPECT_EQ(ReadPort(0x1802, 2), 0x0020u) << "and its registers from power-on values";
}

TEST_F(SessionTest, CreateRefusesADirectoryThatIsNotABoard)
{
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() / "notes.txt") << "mine";
    std::string error;
    EXPECT_FALSE(CreateBoard(Dir().string(), "", &error, true));
    EXPECT_FALSE(UseBoard(Dir().string(), &error));
    EXPECT_TRUE(std::filesystem::exists(Dir() / "notes.txt"));
    // The path is new, so the refusal can come only from the description: valid JSON, but an
    // array.
    EXPECT_FALSE(CreateBoard((Root() / "b").string(), "[1, 2]", &error));
}

TEST_F(SessionTest, UseBoardCreatesAMissingBoardFromTheDefault)
{
    std::string error;
    ASSERT_TRUE(UseBoard((Root() / "new" / "board").string(), &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(Root() / "new" / "board" / "board.json"));
    EXPECT_EQ(CurrentBoardDir(), (Root() / "new" / "board").string());
    EXPECT_EQ(CurrentBoard()->Description(), DefaultBoardDescription());
}

TEST_F(SessionTest, WithoutSelectionTheEnvironmentOrTheDefaultDirectoryIsUsed)
{
    const auto root = Root();
    EXPECT_EQ(testing::InChildProcess(Dir(), [root] {
        ::setenv("VBOARD_DIR", (root / "from-env").c_str(), 1);
        if (!UseBoard("", nullptr) || CurrentBoardDir() != (root / "from-env").string())
            return 1;
        ::unsetenv("VBOARD_DIR");
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        if (DefaultBoardDir() != (root / "state" / "vboard" / "default").string())
            return 2;
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", (root / "home").c_str(), 1);
        // By the XDG convention $HOME/.local/state stands in when XDG_STATE_HOME is unset, so that
        // variable is removed first.
        if (DefaultBoardDir() != (root / "home" / ".local" / "state" / "vboard" / "default").string())
            return 3;
        // The from-env board is still open; left so, the port read would go to it and no default
        // board would be opened.
        CloseBoard();
        uint32_t value = 0;
        GetPortVal(0x80, &value, 1); // the first NEXD call opens the default board
        return CurrentBoardDir() == DefaultBoardDir() ? 0 : 4;
    }),
        0);
    EXPECT_TRUE(std::filesystem::exists(Root() / "home" / ".local" / "state" / "vboard" / "default" / "board.json"));
}

TEST_F(SessionTest, MappingsStayValidWhenTheBoardIsClosed)
{
    MakeBoard();
    void* handle = nullptr;
    auto* p = static_cast<volatile uint8_t*>(MapPhysToLin(0x7FE00000, 16, &handle));
    ASSERT_NE(p, nullptr);
    CloseBoard();
    p[0] = 1; // still board memory of the closed board
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(OpenMappingCount(), 0u) << "the reopened board has none";
}

TEST_F(SessionTest, ABoardThatCannotBeOpenedAnswersLikeAnEmptyBoard)
{
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() / "board.json") << "{ not json";
    std::string error;
    EXPECT_FALSE(UseBoard(Dir().string(), &error));
    EXPECT_NE(error.find("board.json"), std::string::npos) << error;
    uint32_t value = 0;
    // A failed read returns 0 and yields all ones; value starts at 0, so the ones must come from
    // the call.
    EXPECT_EQ(GetPortVal(0x80, &value, 4), 0);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    void* handle = nullptr;
    EXPECT_EQ(MapPhysToLin(0xE0000, 16, &handle), nullptr);
    EXPECT_EQ(AllocatePhysMemory(16, &handle), 0u);
    const uint32_t t = GetTickCount();
    EXPECT_NE(GetTickCount(), t) << "time still moves";
}

TEST(ProgressCallback, Seg32CallbackCallsTheHostWithTheRecord)
{
    static void* seen = nullptr;
    static int calls = 0;
    // The unary plus turns the lambda into a plain function pointer, which works only without
    // captures; hence the static variables.
    auto progress = +[](void* record) {
        seen = record;
        ++calls;
    };
    uint8_t record[17] = {};
    SEG32_CALLBACK(reinterpret_cast<uintptr_t>(progress), record);
    EXPECT_EQ(seen, record);
    // A zero address is skipped rather than called, so the count stays at 1.
    SEG32_CALLBACK(0, record);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace vboard
