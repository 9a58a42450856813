// Fault names: each resolves to its own fault when the board opens or the
// fault is set, and a name the board does not know is refused by name
// rather than left to never fire.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/platform/nexd/board_fixture.h"

namespace {

using vboard::Fault;
using FaultsTest = vboard::testing::TempBoard;

// Follows fault names along the ways they enter a board: the description given at creation,
// SetFault on an open board, and a board file read at opening. A known name can then be looked up
// by its Fault value; an unknown one makes the call fail with a message holding the full name.
TEST_F(FaultsTest, ADescriptionFaultReachesItsDeviceByName)
{
    vboard::Board& board = MakeBoard(R"({"faults": {"hw_monitor.registers": {"0x71": "0x2D"}, "smbus.fail_address": 32}})");
    const nlohmann::json* registers = board.Faults().Named(Fault::HwMonitorRegisters);
    ASSERT_NE(registers, nullptr);
    EXPECT_EQ(*registers, nlohmann::json({ { "0x71", "0x2D" } }));
    ASSERT_NE(board.Faults().Named(Fault::SmbusFailAddress), nullptr);
    EXPECT_EQ(*board.Faults().Named(Fault::SmbusFailAddress), 32);
    // A fault nobody set gives a null pointer, so callers have to test the result before reading
    // the value.
    EXPECT_EQ(board.Faults().Named(Fault::HwMonitorAbsent), nullptr);

    vboard::SetFault("nvram.write_fails", "true");
    ASSERT_NE(board.Faults().Named(Fault::NvramWriteFails), nullptr);
    // The value is JSON text, and a JSON null takes the fault away again.
    vboard::SetFault("nvram.write_fails", "null");
    EXPECT_EQ(board.Faults().Named(Fault::NvramWriteFails), nullptr);
}

TEST_F(FaultsTest, AnUnknownNameIsRefusedNamingIt)
{
    std::string error;
    EXPECT_FALSE(vboard::CreateBoard(Dir().string(), R"({"faults": {"smbus.fail_adress": 32}})", &error, true));
    EXPECT_NE(error.find("faults.smbus.fail_adress: no such fault"), std::string::npos) << error;

    MakeBoard();
    // The first name is a misspelling. SetFault has no error parameter here, so the message is
    // read from stderr, captured afresh for each name.
    for (const char* name : { "smbus.fail_adress", "rsdp" }) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(vboard::SetFault(name, "true")) << name << " was taken as a device fault";
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(std::string("faults.") + name + ": no such fault"), std::string::npos) << said;
    }
}

TEST_F(FaultsTest, ABoardFileWithAnUnknownFaultDoesNotOpen)
{
    MakeBoard();
    // The board has to be closed first, so that CurrentBoard opens it again and reads the file
    // written next.
    vboard::CloseBoard();
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before the board is opened.
    std::ofstream(Dir() / "board.json") << R"({"faults": {"fan_headers.stuk": true}})";
    std::string error;
    EXPECT_EQ(vboard::CurrentBoard(&error), nullptr);
    EXPECT_NE(error.find("faults.fan_headers.stuk: no such fault"), std::string::npos) << error;
}

} // namespace
