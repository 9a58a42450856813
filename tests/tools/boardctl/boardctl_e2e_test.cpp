// The built boardctl, run as a user runs it, on a fresh board of its own.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using tool_testing::Outcome;

class BoardctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/boardctl-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        board_ = dir_ / "board"; // missing: boardctl creates it
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome Boardctl(std::vector<std::string> args)
    {
        std::vector<std::string> argv = { BOARDCTL_BINARY, "--board", board_.string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_testing::RunTool(argv, dir_);
    }

    std::filesystem::path dir_;
    std::filesystem::path board_;
};

// The six system items, in the order the host sees them.
const char* const kSystemIds[] = { "0x000600A0", "0x00060001", "0x00060008", "0x00060009", "0x00070005", "0x0006000C" };

TEST_F(BoardctlTest, ListShowsTheSystemItemsUnderTheirHeading)
{
    Outcome run = Boardctl({ "list" });
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(board_)) << "the board is created when missing";
    EXPECT_THAT(run.out, HasSubstr("== 0x00 System (header 0x000600A0, value 0) =="));
    size_t at = run.out.find("== 0x00 System");
    for (const char* name : { "Item flag", "Item capability", "Item control", "New CPU Installed", "(unnamed)" }) {
        size_t next = run.out.find(name, at);
        ASSERT_NE(next, std::string::npos) << name << " missing or out of order:\n" << run.out;
        at = next;
    }
    EXPECT_THAT(run.out, HasSubstr("64 (0x40)"));
    EXPECT_THAT(run.out, HasSubstr("0 .. 1, step 1 (2 values)"));
}

TEST_F(BoardctlTest, ListJsonDescribesEveryItem)
{
    Outcome run = Boardctl({ "list", "--json" });
    ASSERT_EQ(run.exit, 0) << run.err;
    auto json = nlohmann::json::parse(run.out);
    ASSERT_TRUE(json["ok"].get<bool>());
    const auto& items = json["items"];
    ASSERT_GE(items.size(), std::size(kSystemIds));
    for (size_t i = 0; i < std::size(kSystemIds); ++i) {
        SCOPED_TRACE(kSystemIds[i]);
        EXPECT_EQ(items[i]["id"], kSystemIds[i]);
        EXPECT_EQ(items[i]["flags"], nlohmann::json::array({ "READ_ONLY" }));
        EXPECT_EQ(items[i]["answer"]["statusName"], "STS_SUCCESS");
    }
    EXPECT_TRUE(items[0]["header"].get<bool>());
    EXPECT_TRUE(items[0]["name"].is_null());
    EXPECT_EQ(items[1]["name"], "Item flag");
    EXPECT_EQ(items[1]["answer"]["value"], 0x40);
    EXPECT_EQ(items[4]["range"]["count"], 2);
}

TEST_F(BoardctlTest, GetByNameOrId)
{
    for (const char* spec : { "Item flag", "ITEM FLAG", "0x00060001", "00060001" }) {
        SCOPED_TRACE(spec);
        Outcome run = Boardctl({ "get", spec });
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("0x00060001 \"Item flag\" = 64 (0x40)"));
    }
    Outcome json = Boardctl({ "--json", "get", "Item capability" });
    ASSERT_EQ(json.exit, 0) << json.err;
    auto answer = nlohmann::json::parse(json.out)["item"]["answer"];
    EXPECT_EQ(answer["value"], 0);
    EXPECT_EQ(answer["status"], 1);
}

TEST_F(BoardctlTest, BadInputIsRefusedWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const Case cases[] = {
        { { "get", "No Such Item" }, 2, "unknown item \"No Such Item\"" },
        { { "get", "0x7F000001" }, 2, "unknown item 0x7F000001" },
        { { "set", "New CPU Installed", "1" }, 2, "read-only; nothing was written (--force" },
        { { "set", "New CPU Installed", "2", "--force" }, 2, "index 2 is outside the range" },
        { { "set", "New CPU Installed", "on", "--force" }, 2, "is not a value" },
        { { "get" }, 2, "ITEM is required" },
        // Items without a range that keep one byte of the value.
        { { "set", "Watch Dog Timer", "256" }, 2, "256 is outside the range of 0x11060007 \"Watch Dog Timer\": 0 .. 255; nothing was written" },
        { { "set", "GPU Temperature", "-1" }, 2, "-1 is outside the range of 0x0406002C \"GPU Temperature\": 0 .. 255" },
        { { "--plugin", "/nonexistent/libsetupbridge32.so", "list" }, 3, "cannot load the plug-in" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome run = Boardctl(c.args);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST_F(BoardctlTest, TheNoteOnMissingFlagsIsLeftOutForItemsThatTakeEffectAtOnce)
{
    for (const char* runtime : { "Watch Dog Timer", "GPU Temperature" }) {
        SCOPED_TRACE(runtime);
        Outcome run = Boardctl({ "set", runtime, "0" });
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_THAT(run.err, Not(HasSubstr("neither --save nor --apply")));
    }
    Outcome setting = Boardctl({ "set", "Fast Boot", "1" });
    ASSERT_EQ(setting.exit, 0) << setting.err;
    EXPECT_THAT(setting.err, HasSubstr("note: neither --save nor --apply given"));
}

TEST_F(BoardctlTest, ForcedWriteOfAFixedItemReportsTheFailureStatus)
{
    Outcome run = Boardctl({ "set", "New CPU Installed", "1", "--force", "--save", "--apply" });
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("failed: STS_NOT_IMPLEMENTED"));

    Outcome json = Boardctl({ "set", "0x00070005", "1", "--force", "--json" });
    EXPECT_EQ(json.exit, 1);
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_FALSE(parsed["ok"].get<bool>());
    EXPECT_EQ(parsed["answer"]["statusName"], "STS_NOT_IMPLEMENTED");

    Outcome after = Boardctl({ "get", "New CPU Installed" });
    EXPECT_THAT(after.out, HasSubstr("= 0 (index 0)"));
}

TEST_F(BoardctlTest, TraceShowsThePluginsLinesOnStderrOnly)
{
    Outcome quiet = Boardctl({ "get", "Item flag" });
    EXPECT_THAT(quiet.err, Not(HasSubstr("register item")));

    Outcome run = Boardctl({ "--trace", "get", "Item flag" });
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("to initialize item 00060001"));
    EXPECT_THAT(run.err, HasSubstr("register item 00060001"));
    EXPECT_THAT(run.out, Not(HasSubstr("register item")));
}

TEST_F(BoardctlTest, PluginFromTheEnvironment)
{
    setenv("BOARDCTL_PLUGIN", "/nonexistent/from-env.so", 1);
    Outcome run = Boardctl({ "--json", "list" });
    unsetenv("BOARDCTL_PLUGIN");
    EXPECT_EQ(run.exit, 3);
    auto json = nlohmann::json::parse(run.out);
    EXPECT_FALSE(json["ok"].get<bool>());
    EXPECT_THAT(json["error"].get<std::string>(), HasSubstr("/nonexistent/from-env.so"));
}

} // namespace
