// The vboard tool end to end: create, show, reset on a board of its own.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/board_dir.h"
#include "tests/common/tool_run.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

// A run's exit code, and what it wrote to stdout and then to stderr.
struct ToolRun {
    int status;
    std::string out;
};

class VboardToolTest : public vboard::testing::TempBoard {
protected:
    ToolRun Vboard(const std::string& args)
    {
        const auto scratch = Root() / "scratch";
        std::filesystem::create_directories(scratch);
        const auto run = tool_testing::RunCommandLine(std::string(VBOARD_TOOL) + " " + args, scratch);
        return {run.exit, run.out};
    }
};

TEST_F(VboardToolTest, CreateShowReset)
{
    const std::string board = "--board " + Dir().string();
    const auto descriptionFile = Root() / "variant.json";
    std::ofstream(descriptionFile) << R"({"name": "variant", "acpi": {"rsdp": "0xE0011", "names": {"KVBR": null}}})";

    ToolRun created = Vboard("create " + board + " --description " + descriptionFile.string());
    ASSERT_EQ(created.status, 0) << created.out;

    ToolRun again = Vboard("create " + board);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("--force"), std::string::npos) << again.out;

    ToolRun shown = Vboard("show --json " + board);
    ASSERT_EQ(shown.status, 0) << shown.out;
    auto status = nlohmann::json::parse(shown.out);
    EXPECT_EQ(status["name"], "variant");
    // The description gave the address as a hex string; the status reports it as a number.
    EXPECT_EQ(status["devices"]["acpi"]["rsdp"], 0xE0011);
    EXPECT_TRUE(status["devices"]["acpi"]["names"]["KVBR"].is_null());
    // RAMB was not in the description, which shows that the given names are merged into the
    // defaults and do not replace them.
    EXPECT_EQ(status["devices"]["acpi"]["names"]["RAMB"], 0x7FE00000);
    EXPECT_EQ(status["power_cycles"], 0);

    ASSERT_EQ(Vboard("reset " + board).status, 0);
    // A new process reads the count, so the reset must have stored it in the board directory.
    EXPECT_EQ(nlohmann::json::parse(Vboard("show --json " + board).out)["power_cycles"], 1);

    ToolRun text = Vboard("show " + board);
    // The text form pads addresses to eight hex digits and writes a null name as "(not
    // published)".
    EXPECT_NE(text.out.find("0x000e0011"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("(not published)"), std::string::npos) << text.out;

    ASSERT_EQ(Vboard("create --force " + board).status, 0);
    // Forcing a create without a description drops the earlier variant altogether, including its
    // name.
    EXPECT_EQ(nlohmann::json::parse(Vboard("show --json " + board).out)["name"], "default");
}

TEST_F(VboardToolTest, ErrorsExitNonZeroWithAMessage)
{
    ToolRun missing = Vboard("show --board " + (Root() / "none").string());
    EXPECT_EQ(missing.status, 3) << "no board";
    EXPECT_NE(missing.out.find("no board at"), std::string::npos) << missing.out;
    // Unlike UseBoard, which creates a missing board, show leaves the path alone.
    EXPECT_FALSE(std::filesystem::exists(Root() / "none")) << "show creates nothing";

    std::ofstream(Root() / "bad.json") << R"({"acpi": {"rsdp": "0x10"}})";
    ToolRun bad = Vboard("create --board " + Dir().string() + " --description " + (Root() / "bad.json").string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("rsdp"), std::string::npos) << bad.out;
    EXPECT_NE(Vboard("frobnicate").status, 0);
}

// Variables follow a UEFI store's rules: a size changes only when asked, a
// variable keeps its attributes, and what the store refuses writes nothing.
TEST_F(VboardToolTest, NvramSetDeleteAndFromFile)
{
    const std::string board = "--board " + Dir().string() + " ";
    ASSERT_EQ(Vboard("create " + board).status, 0);
    // Name and GUID together name a variable that does not exist yet; once it has been created,
    // the cases use the name Extra alone.
    const std::string extra = "01234567-89ab-cdef-0123-456789abcdef-Extra";
    // The length is passed explicitly, so exactly three bytes are written; a later case expects to
    // hear that the variable "holds 3 bytes".
    std::ofstream(Root() / "data.bin", std::ios::binary) << std::string("\x01\x02\x03", 3);
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    // The cases run in order on one board. The refused writes to the new variable must not create
    // it, or --from-file would not answer "created"; the resize to two bytes is what lets the next
    // case fail on its attributes alone. UEFI defines 1 as non-volatile, 2 as boot service access,
    // 4 as runtime access and 0x40 as append write. So 5 lacks boot access, 0x47 is 7 plus append
    // write, and 0x100 is no defined attribute.
    const Case cases[] = {
        { "nvram set Setup \"\"", 1, "an empty variable is a deleted one" },
        { "nvram set Setup 00", 1, "give --resize to change its size" },
        { "nvram set Setup 00 --attributes 7", 1, "give --resize" },
        { "nvram set " + extra + " 41 --attributes 0", 1, "attributes 0 would delete the variable" },
        { "nvram set " + extra + " 41 --attributes 5", 1, "needs Boot Service Access" },
        { "nvram set " + extra + " 41 --attributes 0x47", 1, "keeps no Append Write variables" },
        { "nvram set " + extra + " 41 --attributes 0x100", 1, "bits no UEFI variable has" },
        { "nvram set " + extra, 1, "give the data as HEX or --from-file" },
        { "nvram set " + extra + " --from-file " + (Root() / "data.bin").string(), 0, "created" },
        { "nvram set Extra 0102", 1, "holds 3 bytes, the data 2: give --resize" },
        { "nvram set Extra 0102 --resize", 0, "changed" },
        { "nvram set Extra 0304 --attributes 3", 1, "a variable keeps its attributes" },
        { "nvram delete Extra", 0, "deleted " },
        { "nvram get Extra", 1, "no variable named Extra" },
        { "nvram delete Extra", 1, "no variable named Extra" },
        { "nvram delete Setup", 0, "the firmware restored its default" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun run = Vboard(board + c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // Setup was first refused a one-byte value and then deleted, so 4096 also shows that the
    // restored default has the full size. The store file is 4 bytes longer, 4100, because the
    // attributes precede the data.
    ToolRun setup = Vboard(board + "nvram list --json");
    EXPECT_NE(setup.out.find("\"size\": 4096"), std::string::npos) << "Setup kept its size: " << setup.out;
}

TEST_F(VboardToolTest, ImageOptionsAreParsedAsTyped)
{
    const std::string board = "--board " + Dir().string() + " ";
    ASSERT_EQ(Vboard("create " + board).status, 0);
    const std::string out = (Root() / "one.img").string();
    // Options stand before, between and after their values here; the last word still has to be
    // taken as the output path and not as a further volume to change.
    ToolRun changed = Vboard(board + "image --change dxe --no-volume-header pei " + out);
    EXPECT_EQ(changed.status, 0) << changed.out;
    EXPECT_TRUE(std::filesystem::exists(out)) << "OUT stays the output";

    struct Case {
        std::string args;
        const char* message;
    };
    // The text lengths are one over the limit: R30711 has 6 characters where 5 are required, and
    // 60 exceeds 59. The value -1 begins like an option, so the message must still name --sicf.
    const Case cases[] = {
        { "image --project R30711 " + out, "--project is 6 characters; a project code is exactly 5" },
        { "image --model " + std::string(60, 'M') + " " + out, "--model is 60 characters; the identification block holds at most 59" },
        { "image --sicf -1 " + out, "--sicf" },
        { "image --sicf 100000 " + out, "--sicf" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun run = Vboard(board + c.args);
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

// Damaged stores end as a message and exit 3 (no usable board) in every
// subcommand, a refused description as exit 1, and repair restores the board.
TEST_F(VboardToolTest, DamageIsReportedByNameAndRepaired)
{
    const std::string board = "--board " + Dir().string();
    std::ofstream(Root() / "name.json") << R"({"name": 2})";
    ToolRun typed = Vboard("create " + board + " --description " + (Root() / "name.json").string());
    EXPECT_EQ(typed.status, 1);
    EXPECT_NE(typed.out.find("name"), std::string::npos) << typed.out;
    // No board.json is left behind by the refused create, which is why the plain create below
    // works without --force.
    EXPECT_FALSE(std::filesystem::exists(Dir() / "board.json"));

    ASSERT_EQ(Vboard("create " + board).status, 0);
    ASSERT_EQ(Vboard("show " + board).status, 0);
    {
        // The first section entry's offset, far outside the shared page.
        std::fstream shared(Dir() / "shared", std::ios::in | std::ios::out | std::ios::binary);
        // 1 GiB, far more than the shared file holds. The enclosing block closes the stream, so
        // the bytes are written out before the tool runs.
        const uint32_t offset = 0x40000000;
        // The position of sections[0].offset in the file: where the table starts plus where the
        // field lies within an entry. The open mode includes reading, so the rest of the file is
        // kept.
        shared.seekp(offsetof(vboard::SharedHeader, sections) + offsetof(vboard::SharedSectionEntry, offset));
        shared.write(reinterpret_cast<const char*>(&offset), sizeof offset);
    }
    for (const char* command : { "show", "reset", "nvram list" }) {
        SCOPED_TRACE(command);
        ToolRun run = Vboard(std::string(command) + " " + board);
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_NE(run.out.find("shared is damaged"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("vboard repair"), std::string::npos) << run.out;
        // The first and the last occurrence are the same, so the message appears once.
        EXPECT_EQ(run.out.find("shared is damaged"), run.out.rfind("shared is damaged")) << "reported once: " << run.out;
    }
    // A damaged board still counts as a board, so create without --force does not replace it.
    ToolRun held = Vboard("create " + board);
    EXPECT_NE(held.out.find("already holds a board"), std::string::npos) << held.out;

    // A second damaged store, so that a single repair has to restore both; the message quotes the
    // 10 bytes it found.
    std::filesystem::resize_file(Dir() / "cmos.bin", 10);
    ToolRun repaired = Vboard("repair " + board);
    ASSERT_EQ(repaired.status, 0) << repaired.out;
    EXPECT_NE(repaired.out.find("restored shared"), std::string::npos) << repaired.out;
    EXPECT_NE(repaired.out.find("restored cmos.bin: 10 bytes"), std::string::npos) << repaired.out;
    EXPECT_EQ(Vboard("show " + board).status, 0);
    // Running repair on a sound board reports that and changes nothing, so it can be repeated.
    EXPECT_NE(Vboard("repair " + board).out.find("nothing was changed"), std::string::npos);
}

} // namespace
