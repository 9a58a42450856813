// The boot items end to end, as a user runs them: boardctl (the host with the
// built plug-in) and vboard on a board of their own, each command a new
// process, the variables checked in the board's files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

using tool_testing::Outcome;

// The two constants spell a variable in opposite orders: the board's files put the name before the
// GUID, while the tool's list puts the GUID first.
constexpr const char* kSetupFile = "nvram/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
constexpr const char* kOsIndications = "8be4df61-93ca-11d2-aa0d-00e098032b8c-OsIndications";

// A file that cannot be opened gives an empty vector, so a following at() throws. In a variable's
// file the first four bytes are the attributes and the data starts after them, hence the "4 +" in
// the offsets below.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class BootEndToEnd : public vboard::testing::TempBoard {
protected:
    void SetUp() override
    {
        TempBoard::SetUp();
        Outcome const created = Vboard({ "create" });
        ASSERT_EQ(created.exit, 0) << created.err;
    }

    Outcome Boardctl(std::vector<std::string> args) { return Run(BOARDCTL_BINARY, std::move(args)); }
    Outcome Vboard(std::vector<std::string> args) { return Run(VBOARD_BINARY, std::move(args)); }

private:
    Outcome Run(const char* tool, std::vector<std::string> args)
    {
        std::vector<std::string> argv = { tool, "--board", Dir().string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_testing::RunTool(std::move(argv), Root());
    }
};

TEST_F(BootEndToEnd, FastBootSavedReachesTheVariableFileAndANewProcessReadsItBack)
{
    Outcome const list = Boardctl({ "list" });
    ASSERT_EQ(list.exit, 0) << list.err;
    for (const char* shown : { "Enter Bios Setting", "Fast Boot", "Disabled", "Boot mode afer G3", "Normal Boot",
             "RGB LED S0 Switch", "RGB LED S5 Switch" })
        EXPECT_NE(list.out.find(shown), std::string::npos) << shown << " missing from:\n" << list.out;
    EXPECT_EQ(FileBytes(Dir() / kSetupFile).at(4 + 1), 0);

    Outcome const set = Boardctl({ "set", "Fast Boot", "Auto", "--save" });
    ASSERT_EQ(set.exit, 0) << set.err;
    auto const setup = FileBytes(Dir() / kSetupFile);
    ASSERT_EQ(setup.size(), 4u + 0x1000u);
    EXPECT_EQ(setup[4 + 1], 1);

    Outcome const get = Boardctl({ "--json", "get", "Fast Boot" });
    ASSERT_EQ(get.exit, 0) << get.err;
    auto const answer = nlohmann::json::parse(get.out)["item"]["answer"];
    EXPECT_EQ(answer["value"], 1);
    EXPECT_EQ(answer["status"], 1);
    EXPECT_NE(Boardctl({ "get", "Fast Boot" }).out.find("Auto"), std::string::npos);

    Outcome const shown = Vboard({ "nvram", "get", "Setup", "--offset", "1", "--size", "1", "--json" });
    ASSERT_EQ(shown.exit, 0) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out)["data"], "01");
}

TEST_F(BootEndToEnd, EnterBiosSettingSetsBitZeroOfOsIndicationsAndKeepsTheOthers)
{
    ASSERT_EQ(Vboard({ "nvram", "set", kOsIndications, "0600000000000080" }).exit, 0);
    Outcome const set = Boardctl({ "set", "Enter Bios Setting", "0", "--save" });
    ASSERT_EQ(set.exit, 0) << set.err;
    Outcome const get = Vboard({ "nvram", "get", "--json", kOsIndications });
    ASSERT_EQ(get.exit, 0) << get.err;
    EXPECT_EQ(nlohmann::json::parse(get.out)["data"], "0700000000000080");
}

TEST_F(BootEndToEnd, NvramListsGetsAndSetsInTheEfivarConventions)
{
    Outcome const list = Vboard({ "nvram", "list" });
    ASSERT_EQ(list.exit, 0) << list.err;
    EXPECT_NE(list.out.find("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9-Setup\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string(kOsIndications) + "\n"), std::string::npos) << list.out;

    Outcome const text = Vboard({ "nvram", "get", "SetupLedData" });
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out,
        "GUID: ec87d643-eba4-4bb5-a1e5-3f3e36b20da9\n"
        "Name: \"SetupLedData\"\n"
        "Attributes:\n"
        "\tNon-Volatile\n"
        "\tBoot Service Access\n"
        "\tRuntime Service Access\n"
        "Value:\n"
        "00000000  00 00 00 00 00 00 00 00                           |........|\n");

    // A new variable under a GUID, then bytes changed at an offset.
    Outcome const created = Vboard({ "nvram", "set", "01234567-89ab-cdef-0123-456789abcdef-Extra", "41424344", "--attributes", "3" });
    ASSERT_EQ(created.exit, 0) << created.err;
    ASSERT_EQ(Vboard({ "nvram", "set", "Extra-01234567-89ab-cdef-0123-456789abcdef", "7a", "--offset", "2" }).exit, 0);
    EXPECT_EQ(FileBytes(Dir() / "nvram/Extra-01234567-89ab-cdef-0123-456789abcdef"),
        (std::vector<uint8_t> { 3, 0, 0, 0, 'A', 'B', 'z', 'D' }));
    auto const json = nlohmann::json::parse(Vboard({ "nvram", "--json", "get", "Extra" }).out);
    EXPECT_EQ(json["attribute_names"], nlohmann::json::array({ "Non-Volatile", "Boot Service Access" }));
    EXPECT_EQ(json["data"], "41427a44");

    const struct {
        std::vector<std::string> args;
        const char* message;
    } errors[] = {
        { { "nvram", "get", "Nothing" }, "no variable named Nothing" },
        { { "nvram", "set", "Extra", "zz" }, "not hex bytes" },
        { { "nvram", "set", "Extra", "0102", "--offset", "3" }, "run past the end" },
        { { "nvram", "set", "01234567-89ab-cdef-0123-456789abcdef-Other", "00", "--offset", "0" }, "no variable" },
    };
    for (auto const& e : errors) {
        SCOPED_TRACE(testing::PrintToString(e.args));
        Outcome const run = Vboard(e.args);
        EXPECT_EQ(run.exit, 1);
        EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
    }
}

} // namespace
