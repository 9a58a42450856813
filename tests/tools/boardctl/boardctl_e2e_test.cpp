// The built boardctl, run as a user runs it, on a fresh board of its own.
#include <filesystem>
#include <fstream>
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

// Each test gets its own scratch directory and board, so a test may change settings freely. Within
// a test, successive commands share that board, and a later one sees what an earlier one wrote.
class BoardctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/boardctl-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        board_ = dir_ / "board";
        // A fatal failure in here marks SetUp as failed too: gtest then skips the test body but
        // still runs TearDown.
        MakeBoard("");
    }
    // A board of this description (a patch over the default), made as users make one.
    void MakeBoard(const std::string& patch)
    {
        // A test that needs a patched board calls this again after SetUp has already made one at
        // the same path, hence --force.
        std::vector<std::string> argv = { VBOARD_BINARY, "--board", board_.string(), "create", "--force" };
        if (!patch.empty()) {
            // The stream is a temporary, destroyed at the end of this statement. That flushes and
            // closes the patch before the tool is started to read it.
            std::ofstream(dir_ / "patch.json") << patch;
            argv.insert(argv.end(), { "--description", (dir_ / "patch.json").string() });
        }
        Outcome made = tool_testing::RunTool(argv, dir_);
        ASSERT_EQ(made.exit, 0) << made.err;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs boardctl with the test's board placed before args, so args may start with a global
    // option: { "--json", "get", "Item flag" } becomes --board <board_> --json get "Item flag".
    // The exit code is left to the caller, since many tests expect a failure.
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

// The heading stands for the header item; the five names below it must follow in the order of the
// remaining ids.
TEST_F(BoardctlTest, ListShowsTheSystemItemsUnderTheirHeading)
{
    Outcome run = Boardctl({ "list" });
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("== 0x00 System (header 0x000600A0, value 0) =="));
    size_t at = run.out.find("== 0x00 System");
    for (const char* name : { "Item flag", "Item capability", "Item control", "New CPU Installed", "(unnamed)" }) {
        // The search resumes from the previous hit, so a name that is printed too early is not
        // found and fails the test.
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
    // Fatal because the loop below indexes the array, and indexing a const JSON array past its end
    // is undefined.
    ASSERT_GE(items.size(), std::size(kSystemIds));
    for (size_t i = 0; i < std::size(kSystemIds); ++i) {
        SCOPED_TRACE(kSystemIds[i]);
        EXPECT_EQ(items[i]["id"], kSystemIds[i]);
        EXPECT_EQ(items[i]["flags"], nlohmann::json::array({ "READ_ONLY" }));
        EXPECT_EQ(items[i]["answer"]["statusName"], "STS_SUCCESS");
    }
    // The first system item is the header that gives the group its heading; its name is JSON null,
    // not an empty string.
    EXPECT_TRUE(items[0]["header"].get<bool>());
    EXPECT_TRUE(items[0]["name"].is_null());
    EXPECT_EQ(items[1]["name"], "Item flag");
    EXPECT_EQ(items[1]["answer"]["value"], 0x40);
    // The same range the text form prints as 0 .. 1, step 1: two values.
    EXPECT_EQ(items[4]["range"]["count"], 2);
}

TEST_F(BoardctlTest, GetByNameOrId)
{
    // Names match in any letter case, and an id is read as hexadecimal with or without its 0x. All
    // four spellings must end in the same output line.
    for (const char* spec : { "Item flag", "ITEM FLAG", "0x00060001", "00060001" }) {
        SCOPED_TRACE(spec);
        Outcome run = Boardctl({ "get", spec });
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("0x00060001 \"Item flag\" = 64 (0x40)"));
    }
    // --json is accepted before the command here and after it in the list test. The expected value
    // 0 and status 1 differ, so mixing up the two fields would show.
    Outcome json = Boardctl({ "--json", "get", "Item capability" });
    ASSERT_EQ(json.exit, 0) << json.err;
    auto answer = nlohmann::json::parse(json.out)["item"]["answer"];
    EXPECT_EQ(answer["value"], 0);
    EXPECT_EQ(answer["status"], 1);
}

TEST_F(BoardctlTest, BadInputIsRefusedWithAMessage)
{
    // One refused command line: the exit code and a part of the message expected on stderr.
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    // Exit 2 is a request refused before any write, exit 3 a plug-in that cannot be loaded. Rows
    // on the read-only item add --force to get past the read-only refusal and reach the check of
    // the value. Limits are probed just outside: #2 where the indexes are 0 and 1, 256 and -1 for
    // a field of 0 .. 255, 51 for a range ending at 50.
    const Case cases[] = {
        { { "get", "No Such Item" }, 2, "unknown item \"No Such Item\"" },
        { { "get", "0x7F000001" }, 2, "unknown item 0x7F000001" },
        { { "set", "New CPU Installed", "1" }, 2, "read-only; nothing was written (--force" },
        { { "set", "New CPU Installed", "#2", "--force", "--save" }, 2, "index #2 is outside the range" },
        { { "set", "New CPU Installed", "on", "--force", "--save" }, 2, "is not a value" },
        { { "get" }, 2, "ITEM is required" },
        // Items without a range: what their field can hold.
        { { "set", "Watch Dog Timer", "256" }, 2, "256 is outside what 0x11060007 \"Watch Dog Timer\" can hold: 0 .. 255; nothing was written" },
        { { "set", "GPU Temperature", "-1" }, 2, "-1 is outside what 0x0406002C \"GPU Temperature\" can hold: 0 .. 255" },
        { { "set", "Package C State Limit", "256", "--save", "--apply" }, 2, "can hold: 0 .. 255" },
        { { "set", "Package C State Limit", "99999", "--save" }, 2, "can hold: 0 .. 255" },
        { { "set", "Package C State Limit", "-1", "--save" }, 2, "can hold: 0 .. 255" },
        // Values in units; an index is #N.
        { { "set", "CPU Graphics Voltage", "1", "--apply" }, 2, "1.000 V is outside the range -0.635 V .. 0.635 V" },
        { { "set", "CPU Cache Ratio", "51", "--apply" }, 2, "51 is outside the range 8 .. 50" },
        // Flags that cannot take effect, and names that fit two items.
        { { "set", "Fast Boot", "0", "--apply" }, 2, "--apply alone changes nothing; give --save" },
        { { "set", "Fast Boot", "Auto" }, 2, "a set without --save changes nothing; give --save" },
        { { "set", "DRAM Voltage", "1.35", "--save" }, 2, "\"DRAM Voltage\" names 2 items" },
        { { "set", "Fast Boot", "" , "--save"}, 2, "give a value" },
        { { "--plugin", "/nonexistent/libsetupbridge32.so", "list" }, 3, "cannot load the plug-in" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome run = Boardctl(c.args);
        // Not fatal, so one wrong row does not hide the rows after it; the trace names the row by
        // its message.
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST_F(BoardctlTest, ItemsThatTakeEffectAtOnceNeedNoFlags)
{
    // Write-only items: sent, and said to be unconfirmed.
    for (const char* runtime : { "GPU Temperature", "Watch Dog Timer" }) {
        SCOPED_TRACE(runtime);
        Outcome run = Boardctl({ "set", runtime, "50" });
        ASSERT_EQ(run.exit, 0) << run.err;
        // "none" is how an empty set of flags is printed. The lack of a read-back is only a note
        // on stderr and the exit code stays 0.
        EXPECT_THAT(run.out, HasSubstr("set 50 (0x32) with none: STS_SUCCESS"));
        EXPECT_THAT(run.err, HasSubstr("cannot be read back; the value is sent, not confirmed"));
    }
}

// After a set the value is read back from its source: an applied one from
// the item, a saved one through a fresh attach of the plug-in.
TEST_F(BoardctlTest, ASetIsConfirmedFromItsSource)
{
    Outcome ratio = Boardctl({ "set", "CPU Cache Ratio", "45", "--save", "--apply" });
    ASSERT_EQ(ratio.exit, 0) << ratio.err;
    // #37 is the index of the value: the range starts at 8 and goes up by 1, so 45 - 8 = 37.
    EXPECT_THAT(ratio.out, HasSubstr("set 45 (#37) with SET_SAVE|SET_APPLY"));
    // With both flags given, the saved value is the one that is confirmed; with --apply alone, as
    // in the next command, the item itself is read.
    EXPECT_THAT(ratio.out, HasSubstr("\"CPU Cache Ratio\" = 45 (read back from the firmware)"));
    // Given by id because the name "DRAM Voltage" fits two items and would be refused.
    Outcome dram = Boardctl({ "set", "0x03020015", "1.35", "--apply" });
    ASSERT_EQ(dram.exit, 0) << dram.err;
    EXPECT_THAT(dram.out, HasSubstr("= 1.350 V (read back from the item)"));
    EXPECT_THAT(Boardctl({ "get", "CPU Cache Ratio" }).out, HasSubstr("= 45"));

    // A read-only item forced: the plug-in answers success, nothing changes.
    Outcome bclk = Boardctl({ "set", "BCLK Frequency", "101MHz", "--save", "--apply", "--force" });
    // Exit 1 means the set was sent but did not hold, unlike exit 2, where nothing is sent. The
    // read-back decides this, not the plug-in's answer: 101 MHz was asked for and 40 MHz is still
    // there.
    EXPECT_EQ(bclk.exit, 1);
    EXPECT_THAT(bclk.err, HasSubstr("did not take 101.00 MHz: the item reads back 40.00 MHz"));
    Outcome json = Boardctl({ "--json", "set", "BCLK Frequency", "#0", "--save", "--force" });
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["result"], "done") << json.out;
}

// Items that act on the hardware at once keep no firmware setting: a save
// of them would be gone at the next power cycle.
TEST_F(BoardctlTest, ASaveOfAnItemThatKeepsNoFirmwareSettingIsRefused)
{
    struct Case {
        const char* item;
        const char* value;
    };
    const Case cases[] = {
        { "CPU Cache Ratio", "45" },
        { "AVX Offset", "3" },
        { "CPU Load-line Calibration", "Level 2" },
        { "CPU Power Phase Control", "Extreme" },
        { "SYS Fan Low Speed Control Switch", "pwm" },
        { "VENTO Multi Source Switch", "SYS: CPU" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // The whole output is kept and compared after the refused set, which shows that nothing
        // was written without the test having to know the starting value.
        const std::string before = Boardctl({ "get", c.item }).out;
        Outcome run = Boardctl({ "set", c.item, c.value, "--save" });
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr("keeps no firmware setting: it takes effect at once and lasts until the next power cycle"));
        EXPECT_THAT(run.err, HasSubstr("give --apply; nothing was written"));
        EXPECT_EQ(Boardctl({ "get", c.item }).out, before);
    }
    // This item's refusal also tells the user where the lasting setting is changed.
    EXPECT_THAT(Boardctl({ "set", "CPU Load-line Calibration", "Level 2", "--save" }).err,
        HasSubstr("what power-on applies is the firmware's own setting, changed in its setup"));

    // With --apply as well the value is applied, and the save is warned about;
    // a power cycle brings the processor's own offset back.
    const std::string before = Boardctl({ "get", "AVX Offset" }).out;
    Outcome both = Boardctl({ "set", "AVX Offset", "3", "--save", "--apply" });
    ASSERT_EQ(both.exit, 0) << both.err;
    EXPECT_THAT(both.err, HasSubstr("warning: --save has no effect on 0x03060F0A \"AVX Offset\""));
    EXPECT_THAT(Boardctl({ "get", "AVX Offset" }).out, HasSubstr("= 3"));
    // The power cycle belongs to the vboard tool, so this bypasses the Boardctl helper and passes
    // the board itself.
    Outcome reset = tool_testing::RunTool({ VBOARD_BINARY, "--board", board_.string(), "reset" }, dir_);
    ASSERT_EQ(reset.exit, 0) << reset.err;
    EXPECT_EQ(Boardctl({ "get", "AVX Offset" }).out, before);
    Outcome sw = Boardctl({ "set", "SYS Fan Low Speed Control Switch", "pwm", "--save", "--apply" });
    EXPECT_EQ(sw.exit, 0) << sw.err;
    EXPECT_THAT(sw.err, HasSubstr("warning: --save has no effect"));
}

TEST_F(BoardctlTest, ASaveTheFirmwareCannotStoreIsNotTaken)
{
    // Replaces the board from SetUp with one whose firmware store fails its writes.
    MakeBoard(R"({"faults": {"nvram.write_fails": true}})");
    Outcome run = Boardctl({ "set", "Fast Boot", "Auto", "--save" });
    // The failure is found by reading the setting back: Auto was asked for and Disabled is still
    // stored, so the result is "not taken" with exit 1.
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("\"Fast Boot\" did not take Auto: the firmware reads back Disabled"));
    Outcome json = Boardctl({ "--json", "set", "Fast Boot", "#1", "--save" });
    EXPECT_EQ(json.exit, 1);
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["result"], "not taken");
    EXPECT_EQ(parsed["readBack"]["from"], "firmware");
    EXPECT_EQ(parsed["readBack"]["text"], "Disabled");
    EXPECT_THAT(Boardctl({ "get", "Fast Boot" }).out, HasSubstr("= Disabled"));
}

// The limits are the items' ranges; a reading beyond them is an ALARM in
// every form, as lm-sensors users read them.
TEST_F(BoardctlTest, SensorsShowAnAlarmBeyondTheItemsRange)
{
    // Makes the CPU temperature read 110, five degrees above the item's upper limit of 105.
    MakeBoard(R"({"faults": {"hw_monitor.registers": {"0x71": 110}}})");
    Outcome text = Boardctl({ "sensors" });
    // An alarm is part of the reading, not an error of the command.
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("+110.0°C  (low = +35.0°C, high = +105.0°C)  ALARM\n"));
    EXPECT_THAT(text.out, HasSubstr("RPM  (min = 300 RPM, max = 7300 RPM)\n"));
    Outcome raw = Boardctl({ "sensors", "-u", "-f" });
    // -f converts the limits along with the reading: 110 °C is 110 * 9 / 5 + 32 = 230 °F, and 35
    // and 105 become 95 and 221.
    EXPECT_THAT(raw.out, HasSubstr("CPU:\n  temp1_input: 230.000\n  temp1_min: 95.000\n  temp1_max: 221.000\n  temp1_alarm: 1.000\n"));
    Outcome json = Boardctl({ "sensors", "-j" });
    auto cpu = nlohmann::json::parse(json.out)["sensors"][0];
    EXPECT_EQ(cpu["label"], "CPU");
    EXPECT_EQ(cpu["alarm"], true);
    Outcome count = Boardctl({ "sensors", "--count", "2" });
    EXPECT_EQ(count.exit, 2);
    EXPECT_THAT(count.err, HasSubstr("--count requires --watch"));
}

TEST_F(BoardctlTest, OnlyVboardCreateMakesABoard)
{
    const auto missing = dir_ / "typo";
    Outcome run = tool_testing::RunTool({ BOARDCTL_BINARY, "--board", missing.string(), "list" }, dir_);
    EXPECT_EQ(run.exit, 3);
    EXPECT_THAT(run.err, HasSubstr("no board at " + missing.string() + " (make one with: vboard create --board"));
    // The failed command must not have created the directory as a side effect.
    EXPECT_FALSE(std::filesystem::exists(missing));

    // The Boardctl helper always passes --board, so the tool is run directly here to make it take
    // the board from the environment.
    setenv("VBOARD_DIR", board_.c_str(), 1);
    Outcome fromEnv = tool_testing::RunTool({ BOARDCTL_BINARY, "--json", "get", "Item flag" }, dir_);
    setenv("VBOARD_DIR", missing.c_str(), 1);
    Outcome missingEnv = tool_testing::RunTool({ BOARDCTL_BINARY, "get", "Item flag" }, dir_);
    // Cleared before the checks, because parsing bad JSON throws and would leave the variable set
    // for later tests in this process.
    unsetenv("VBOARD_DIR");
    EXPECT_EQ(fromEnv.exit, 0) << fromEnv.err;
    EXPECT_EQ(nlohmann::json::parse(fromEnv.out)["item"]["answer"]["value"], 0x40);
    EXPECT_EQ(missingEnv.exit, 3);
    EXPECT_THAT(missingEnv.err, HasSubstr("vboard create"));
}

TEST_F(BoardctlTest, ForcedWriteOfAFixedItemReportsTheFailureStatus)
{
    // --force gets past boardctl's own read-only refusal, so the request reaches the plug-in, and
    // it is the plug-in's status that is reported.
    Outcome run = Boardctl({ "set", "New CPU Installed", "1", "--force", "--save", "--apply" });
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("answered STS_NOT_IMPLEMENTED"));

    Outcome json = Boardctl({ "set", "0x00070005", "1", "--force", "--save", "--json" });
    EXPECT_EQ(json.exit, 1);
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_FALSE(parsed["ok"].get<bool>());
    EXPECT_EQ(parsed["answer"]["statusName"], "STS_NOT_IMPLEMENTED");

    // A new run still reads 0, so the two forced writes of 1 left the item unchanged.
    Outcome after = Boardctl({ "get", "New CPU Installed" });
    EXPECT_THAT(after.out, HasSubstr("= 0 (index 0)"));
}

TEST_F(BoardctlTest, TraceShowsThePluginsLinesOnStderrOnly)
{
    // The run without --trace comes first to show that the plug-in's lines appear only on request.
    Outcome quiet = Boardctl({ "get", "Item flag" });
    EXPECT_THAT(quiet.err, Not(HasSubstr("register item")));

    Outcome run = Boardctl({ "--trace", "get", "Item flag" });
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("to initialize item 00060001"));
    EXPECT_THAT(run.err, HasSubstr("register item 00060001"));
    EXPECT_THAT(run.out, Not(HasSubstr("register item")));
    // A message without a line end still ends its line.
    Outcome bclk = Boardctl({ "--trace", "get", "BCLK Frequency" });
    // The expected text includes the newline, so the next message cannot run on in the same line.
    EXPECT_THAT(bclk.err, HasSubstr("C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK\n"));
}

TEST_F(BoardctlTest, PluginFromTheEnvironment)
{
    setenv("BOARDCTL_PLUGIN", "/nonexistent/from-env.so", 1);
    Outcome run = Boardctl({ "--json", "list" });
    // Unset right after the run, so that no later test loads its plug-in from this path.
    unsetenv("BOARDCTL_PLUGIN");
    EXPECT_EQ(run.exit, 3);
    // With --json a failure is still a JSON object on stdout, with ok false and the message under
    // error.
    auto json = nlohmann::json::parse(run.out);
    EXPECT_FALSE(json["ok"].get<bool>());
    EXPECT_THAT(json["error"].get<std::string>(), HasSubstr("/nonexistent/from-env.so"));
}

} // namespace
