// `boardctl profile save` and `boardctl profile load`, run as a user runs
// them, with the build's plug-in on boards of their own.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"

#include "platform/nexd/control.h"
#include "tests/platform/nexd/board_variants.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

using tool_testing::Outcome;
using tool_testing::ReadWholeFile;

// Fixture that gives each test its own temporary directory, holding one or more boards and the
// path of one profile file. Values travel between the tool runs through the board directory and
// that file, so the order of the runs within a test matters: a save must come before the changes
// it is meant to undo.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to
        // a literal.
        char pattern[] = "/tmp/boardctl-profile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        profile_ = dir_ / "profile.json";
        UseBoard("board");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Creates the board dir_/name (the default, or a description patch over
    // it) and selects it for the next runs.
    void UseBoard(const std::string& name, const std::string& patch = "")
    {
        // Only board_ moves. profile_ stays where it is, so a profile saved on one board can be
        // loaded on the next.
        board_ = dir_ / name;
        std::string error;
        // A failed ASSERT returns from this helper only. When SetUp made the call, gtest then
        // skips the test body; a test that calls UseBoard itself runs on with its next line.
        ASSERT_TRUE(vboard::CreateBoard(board_.string(), patch, &error)) << error;
        vboard::CloseBoard();
    }

    Outcome Boardctl(std::vector<std::string> args)
    {
        // The board option comes first, so that args can begin with a global option such as --json
        // as well as with a command.
        std::vector<std::string> argv = { BOARDCTL_BINARY, "--board", board_.string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_testing::RunTool(argv, dir_);
    }

    // Each call overwrites profile_. The check is an EXPECT because ASSERT needs a function that
    // returns void; text that is not JSON makes json::parse throw, which gtest reports as a
    // failure of the test.
    json SaveProfile()
    {
        Outcome run = Boardctl({ "profile", "save", profile_.string() });
        EXPECT_EQ(run.exit, 0) << run.err;
        return json::parse(ReadWholeFile(profile_));
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next tool run reads it. Opening it discards the old contents.
    void WriteProfile(const json& profile) { std::ofstream(profile_) << profile.dump(2); }

    // The value of an item as `get --json` reports it.
    json Answer(const std::string& item)
    {
        Outcome run = Boardctl({ "--json", "get", item });
        EXPECT_EQ(run.exit, 0) << run.err;
        return json::parse(run.out)["item"]["answer"];
    }

    // Returns a pointer into the caller's profile, so that a test can edit the entry in place. It
    // is valid only until the items array grows or the profile is replaced.
    static json* Entry(json& profile, const std::string& id)
    {
        for (auto& entry : profile["items"])
            if (entry["id"] == id)
                return &entry;
        // The failure is recorded but does not stop the test; the null that follows is for the
        // caller to check.
        ADD_FAILURE() << "no " << id << " in the profile";
        return nullptr;
    }

    std::filesystem::path dir_;
    std::filesystem::path board_;
    std::filesystem::path profile_;
};

TEST_F(ProfileTest, SaveKeepsEverySettingWithItsValueAndRange)
{
    json profile = SaveProfile();
    EXPECT_EQ(profile["format"], "boardctl-profile-1");

    // Every setting the catalogue lists, in its order, and nothing else.
    Outcome list = Boardctl({ "--json", "list" });
    ASSERT_EQ(list.exit, 0) << list.err;
    json const catalogue = json::parse(list.out);
    std::vector<std::string> settings;
    for (auto const& item : catalogue["items"]) {
        std::vector<std::string> flags = item["flags"];
        // A header, a READ_ONLY item or a MONITOR reading cannot be set, so a profile has no
        // reason to hold it.
        bool const fixed = item["header"].get<bool>()
            || std::find_if(flags.begin(), flags.end(), [](auto const& f) { return f == "READ_ONLY" || f == "MONITOR"; })
                != flags.end();
        std::string const id = item["id"];
        // Write-only actions have no value to keep.
        if (!fixed && id != "0x10070002" && id != "0x11060007" && id != "0x0406002C")
            settings.push_back(id);
    }
    std::vector<std::string> kept;
    for (auto const& entry : profile["items"])
        kept.push_back(entry["id"]);
    // The fan switches' lists are requests, not settings that can be read back.
    std::vector<std::string> expected;
    // rfind with position 0 can match only at the start, so this is a prefix test: it drops every
    // id that begins with 0x040D.
    for (auto const& id : settings)
        if (id.rfind("0x040D", 0) != 0)
            expected.push_back(id);
    // Comparing whole vectors catches a missing entry, an extra one and a changed order alike.
    EXPECT_EQ(kept, expected);

    json* loadLine = Entry(profile, "0x0E080020");
    ASSERT_TRUE(loadLine);
    EXPECT_EQ((*loadLine)["name"], "CPU Load-line Calibration");
    // Values are indexes from 0, so "Level 4" is value 3 and the seven options run from 0 to 6.
    EXPECT_EQ((*loadLine)["value"], 3) << "the board's regulator holds level 4";
    EXPECT_EQ((*loadLine)["text"], "Level 4");
    EXPECT_EQ((*loadLine)["range"]["rangeCount"], 7);
    EXPECT_EQ((*loadLine)["range"]["options"].size(), 7u);

    json* saVoltage = Entry(profile, "0x030D0022");
    ASSERT_TRUE(saVoltage);
    EXPECT_EQ((*saVoltage)["subItems"].size(), 3u);

    // SaveProfile returns only the file's contents, so the save is run again to see what it
    // prints.
    Outcome run = Boardctl({ "profile", "save", profile_.string() });
    EXPECT_THAT(run.out, HasSubstr("not kept: 0x10070002 \"Enter Bios Setting\": write-only"));
}

TEST_F(ProfileTest, LoadSetsWhatDiffersAndReadsEverySettingBack)
{
    // Saved before the sets below, so the profile holds the fresh board's values and the sets are
    // what the load has to undo.
    json profile = SaveProfile();
    // A list item's sub-item: the system agent's voltage offset, 25 mV.
    (*Entry(profile, "0x030D0022"))["subItems"][0]["value"] = 25;
    WriteProfile(profile);
    ASSERT_EQ(Boardctl({ "set", "CPU Load-line Calibration", "Level 6" }).exit, 0);
    ASSERT_EQ(Boardctl({ "set", "Fast Boot", "Auto", "--save" }).exit, 0);
    // This set must not show up in the load: the item reads the stored setting, and without --save
    // that stays at the profile's value.
    ASSERT_EQ(Boardctl({ "set", "CPU Power Phase Control", "Extreme" }).exit, 0);

    Outcome dry = Boardctl({ "profile", "load", profile_.string(), "--dry-run" });
    ASSERT_EQ(dry.exit, 0) << dry.err;
    // Four things were altered but three count: the system agent's sub-item, the load-line and
    // Fast Boot. The power phase item still reads what the profile holds.
    EXPECT_THAT(dry.out, HasSubstr("3 to change"));
    // The left side lists every sub-item the board has, the right side starts with the one that
    // differs: key 0 goes from 0 to 25.
    EXPECT_THAT(dry.out, HasSubstr("0x030D0022 \"CPU System Agent Voltage(Adaptive)\": key 0: 0, key 1: 700, key 2: 0 -> key 0: 25"));
    EXPECT_THAT(dry.out, HasSubstr("0x0E080020 \"CPU Load-line Calibration\": Level 6 -> Level 4"));
    EXPECT_THAT(dry.out, HasSubstr("0x10080003 \"Fast Boot\": Auto -> Disabled"));
    EXPECT_THAT(dry.out, HasSubstr("nothing was changed"));
    // Still "Auto", index 1, which proves that the dry run wrote nothing.
    EXPECT_EQ(Answer("Fast Boot")["value"], 1);

    Outcome load = Boardctl({ "profile", "load", profile_.string() });
    ASSERT_EQ(load.exit, 0) << load.err;
    // Without --save on the command line a load both stores and applies; with it, the flags are
    // SET_SAVE alone, as a later test shows.
    EXPECT_THAT(load.out, HasSubstr("with SET_SAVE|SET_APPLY"));
    EXPECT_THAT(load.out, HasSubstr("every setting holds the profile's value"));
    EXPECT_EQ(Answer("Fast Boot")["value"], 0);
    EXPECT_EQ(Answer("CPU Load-line Calibration")["value"], 3);
    EXPECT_EQ(Answer("CPU System Agent Voltage(Adaptive)")["subItems"][0]["value"], 25);
    // The phase mode is not read back from the regulator: in this process it
    // reads the firmware's setting, which the profile holds already.
    EXPECT_EQ(Answer("CPU Power Phase Control")["value"], 0);
}

TEST_F(ProfileTest, ItemsThatFollowFromOthersAreSetAfterThem)
{
    // C-states that save power, but ASPM left off: "Set Power Save C-state"
    // reads 1, and setting it would switch every ASPM field on.
    ASSERT_EQ(Boardctl({ "set", "CPU C states", "1", "--save" }).exit, 0);
    ASSERT_EQ(Boardctl({ "set", "Package C State Limit", "6", "--save" }).exit, 0);
    json profile = SaveProfile();
    EXPECT_EQ((*Entry(profile, "0x0B060055"))["value"], 1);
    EXPECT_EQ((*Entry(profile, "0x0B070069"))["value"], 0);

    // Moves the combined item away from the profile's 1, so that the load has something to
    // restore.
    ASSERT_EQ(Boardctl({ "set", "Set Power Save C-state", "0" }).exit, 0);
    Outcome load = Boardctl({ "--json", "profile", "load", profile_.string() });
    ASSERT_EQ(load.exit, 0) << load.err << load.out;
    // Had the load set the combined item itself, the ASPM items would now be on. They stay at 0
    // while that item still comes back as 1.
    EXPECT_EQ(Answer("PEG - ASPM")["value"], 0);
    EXPECT_EQ(Answer("Native ASPM")["value"], 0);
    EXPECT_EQ(Answer("Set Power Save C-state")["value"], 1);
    json const loaded = json::parse(load.out);
    // The combined item is listed as a change, but its answer is null since no set was made for
    // it.
    for (auto const& change : loaded["changes"])
        if (change["id"] == "0x0B060055")
            EXPECT_TRUE(change["answer"].is_null()) << "it took its value through the C-state items";
}

TEST_F(ProfileTest, ASettingThatDoesNotTakeItsValueIsReported)
{
    // With an external core voltage mode the overclocking mode reads "Manual"
    // whatever is stored.
    UseBoard("external", R"({"nvram": {"variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"fields": {"0x140": 2}}}}})");
    json profile = SaveProfile();
    json* mode = Entry(profile, "0x09080000");
    ASSERT_TRUE(mode);
    // Index 1 is "Manual". The profile is then edited to ask for index 3, "Profile", which this
    // board can store but never reads back.
    EXPECT_EQ((*mode)["value"], 1);
    (*mode)["value"] = 3;
    WriteProfile(profile);

    Outcome load = Boardctl({ "profile", "load", profile_.string(), "--save" });
    // Exit code 1 means that the load ran and a setting did not hold. A profile refused before any
    // set gives 2.
    EXPECT_EQ(load.exit, 1);
    EXPECT_THAT(load.out, HasSubstr("with SET_SAVE"));
    EXPECT_THAT(load.err, HasSubstr("1 setting(s) did not take the profile's value"));
    EXPECT_THAT(load.err, HasSubstr("0x09080000 \"Zephyr Overclocking\": wanted Profile, reads Manual"));
}

TEST_F(ProfileTest, AProfileOfAnotherBoardIsRefusedWithNothingChanged)
{
    // Fast Boot is edited to differ from the board's 0. If the load set anything before it had
    // checked the whole profile, the last check of this test would read 1.
    json profile = SaveProfile();
    (*Entry(profile, "0x10080003"))["value"] = 1;
    WriteProfile(profile);

    // Without integrated graphics the graphics items are not offered.
    UseBoard("no_igd", vboard::testing::BoardVariant({ "no_igd" }));
    Outcome load = Boardctl({ "profile", "load", profile_.string() });
    EXPECT_EQ(load.exit, 2);
    EXPECT_THAT(load.err, HasSubstr("does not match this board; nothing was changed"));
    // Two items are expected in the same output, so the check must go on past its first mismatch.
    EXPECT_THAT(load.err, HasSubstr("0x03010060 \"CPU Graphics Frequency\" is not an item of this board"));
    EXPECT_THAT(load.err, HasSubstr("0x0E08002A \"CPU Graphics Load-line Calibration\" is not an item of this board"));
    EXPECT_EQ(Answer("Fast Boot")["value"], 0);
}

TEST_F(ProfileTest, EditedProfilesAreCheckedEntryByEntry)
{
    // Kept const and copied for each case, so that one case's edit cannot leak into the next.
    json const saved = SaveProfile();
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        const char* message;
    };
    // Returns a reference, so that each edit fits in one expression. With no null to return, a
    // missing id throws and ends the test.
    auto entry = [](json& p, const char* id) -> json& {
        for (auto& e : p["items"])
            if (e["id"] == id)
                return e;
        throw std::runtime_error(id);
    };
    // Each case breaks one thing in a profile that is otherwise valid, and names the words the
    // refusal must contain. For the value outside its range, the load-line has 7 options, so 6 is
    // the last index and 7 the first one refused.
    const Case cases[] = {
        { "unknown id", [&](json& p) { entry(p, "0x10080003")["id"] = "0x100800FF"; },
            "0x100800FF \"Fast Boot\" is not an item of this board" },
        { "other name", [&](json& p) { entry(p, "0x10080003")["name"] = "Quick Boot"; },
            "0x10080003 \"Quick Boot\" is named \"Fast Boot\" on this board" },
        { "other count", [&](json& p) { entry(p, "0x0E080026")["range"]["rangeCount"] = 3; },
            "0x0E080026 \"CPU Power Phase Control\" has the range rangeStart 0x00000000, rangeStep 0, rangeCount 2" },
        { "other labels", [&](json& p) { entry(p, "0x0E080026")["range"]["options"][1] = "Turbo"; },
            "options \"Standard\", \"Turbo\"" },
        { "value outside", [&](json& p) { entry(p, "0x0E080020")["value"] = 7; },
            "0x0E080020 \"CPU Load-line Calibration\": value 7 is outside its range 0 .. 6" },
        { "sub-item range", [&](json& p) { entry(p, "0x030D0022")["subItems"][0]["range"]["rangeCount"] = 5; },
            "sub-item key 0 has the range" },
        { "a header", [&](json& p) { p["items"].push_back({ { "id", "0x0E0600A0" }, { "name", nullptr }, { "value", 3 } }); },
            "0x0E0600A0 is a group header on this board" },
        { "twice", [&](json& p) { p["items"].push_back(entry(p, "0x10080003")); },
            "0x10080003 \"Fast Boot\" appears more than once" },
        { "no format", [&](json& p) { p.erase("format"); }, "it is not a boardctl profile" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        json profile = saved;
        c.edit(profile);
        WriteProfile(profile);
        Outcome load = Boardctl({ "profile", "load", profile_.string() });
        // Exit code 2 and "nothing was changed" hold for every case, whichever check refuses the
        // profile.
        EXPECT_EQ(load.exit, 2);
        EXPECT_THAT(load.err, HasSubstr(c.message));
        EXPECT_THAT(load.err, HasSubstr("nothing was changed"));
    }

    std::ofstream(profile_) << "{ not json";
    Outcome garbled = Boardctl({ "profile", "load", profile_.string() });
    EXPECT_EQ(garbled.exit, 2);
    EXPECT_THAT(garbled.err, HasSubstr("it is not JSON; nothing was changed"));

    // JSON of the wrong types is refused with a message, not an abort.
    for (const char* text : { R"({"format": 1, "items": []})", R"({"format": null})", "[1, 2]" }) {
        SCOPED_TRACE(text);
        // The three texts parse as JSON but have a number or null as the format, or an array where
        // the object should be.
        std::ofstream(profile_, std::ios::trunc) << text;
        Outcome typed = Boardctl({ "profile", "load", profile_.string() });
        EXPECT_EQ(typed.exit, 2);
        EXPECT_THAT(typed.err, HasSubstr("it is not a boardctl profile"));
    }
}

TEST_F(ProfileTest, ASaveThatCannotReadEverySettingWritesNoFile)
{
    // A board without the mailbox's ACPI name: no setting variable reaches the firmware.
    UseBoard("no_mailbox", R"({"acpi": {"names": {"RAMB": null}}})");
    Outcome run = Boardctl({ "profile", "save", profile_.string() });
    // Exit code 1, as for a load that ran and failed; 2 is kept for a profile that is refused.
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("could not be read, so no profile was written"));
    EXPECT_THAT(run.err, HasSubstr("0x10080003 \"Fast Boot\": STS_NOT_SUPPORT"));
    // This test saves nothing earlier and its directory is new, so a file here could only come
    // from the failed run.
    EXPECT_FALSE(std::filesystem::exists(profile_));
}

} // namespace
