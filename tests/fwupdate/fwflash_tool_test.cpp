// fwflash and vboard's capsule and image subcommands as a user runs them,
// each call a process of its own on a scratch board.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"

namespace {

// A run's exit code, and what it wrote to stdout and then to stderr.
struct Outcome {
    int code;
    std::string out;
};

class FwflashToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fwflash-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ + "/scratch");
        ASSERT_EQ(Vboard("create").code, 0);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Outcome Run(const std::string& commandLine)
    {
        const auto run = tool_testing::RunCommandLine(commandLine, dir_ + "/scratch");
        return {run.exit, run.out};
    }
    Outcome Vboard(const std::string& args) { return Run(std::string(VBOARD_PATH) + " --board " + dir_ + "/board " + args); }
    Outcome Fwflash(const std::string& args) { return Run(std::string(FWFLASH_PATH) + " --board " + dir_ + "/board " + args); }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(FwflashToolTest, InfoShowsTheBoardTheLibraryServes)
{
    const Outcome run = Fwflash("--json info");
    ASSERT_EQ(run.code, 0) << run.out;
    const auto info = nlohmann::json::parse(run.out);
    EXPECT_EQ(info["model"], "KITE-RACING-M410-MAXI-NET-R2");
    EXPECT_EQ(info["customer"], "ORVO");
    EXPECT_EQ(info["version"], "12.03");
    EXPECT_EQ(info["flash_size"], 0x1000000);
}

// Follows one board through a whole cycle: check, refused update, real update, then a capsule of
// what is now installed. Each stage relies on the board state the previous one left behind.
TEST_F(FwflashToolTest, UpdateWritesADerivedCapsuleAndTheInstalledImageFollows)
{
    ASSERT_EQ(Vboard("image --from default --change-all --seed 7 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const Outcome check = Fwflash("--json check " + Path("new.cap"));
    ASSERT_EQ(check.code, 0) << check.out;
    const auto checked = nlohmann::json::parse(check.out);
    EXPECT_EQ(checked["validation"]["blocks"], 2772);
    // The text is compared in full, including its spelling and the trailing space.
    EXPECT_EQ(checked["message"], "Image validation sucessfully completed. ");

    // A board with secure flash allows no read-back: --verify is refused before anything is written.
    const Outcome unverifiable = Fwflash("--json update --verify " + Path("new.cap"));
    EXPECT_EQ(unverifiable.code, 6) << unverifiable.out;
    const auto refused = nlohmann::json::parse(unverifiable.out);
    EXPECT_FALSE(refused["ok"].get<bool>());
    EXPECT_EQ(refused["status"], "0x80001004");
    EXPECT_NE(refused["message"].get<std::string>().find("nothing was written"), std::string::npos);
    // contains() is the way to ask for a key that should be absent: operator[] on a const json
    // object requires the key to exist.
    EXPECT_FALSE(refused.contains("update"));

    // The same capsule without --verify goes through, so the refusal above came from the option
    // and not from the capsule.
    const Outcome update = Fwflash("--json update " + Path("new.cap"));
    ASSERT_EQ(update.code, 0) << update.out;
    const auto updated = nlohmann::json::parse(update.out);
    EXPECT_TRUE(updated["ok"].get<bool>());
    EXPECT_EQ(updated["status"], "0x00000000");
    EXPECT_EQ(updated["update"]["message"], "BIOS update successfully completed. ");
    // At 45 + 11.2 = 56.2 ms a block, 2772 blocks take about 155,800 ms, so the limit of 100,000
    // leaves room for small changes in the timing but not for an update that skips much of the
    // image.
    EXPECT_GT(updated["update"]["board_time_ms"].get<uint64_t>(), 100000u) << "2772 blocks of 45 ms erase and 11.2 ms program";

    // The installed image is a whole image of this board: a capsule of it
    // validates, and changes nothing.
    ASSERT_EQ(Vboard("capsule --from installed " + Path("installed.cap")).code, 0);
    const Outcome again = Fwflash("--json check " + Path("installed.cap"));
    ASSERT_EQ(again.code, 0) << again.out;
    const auto same = nlohmann::json::parse(again.out);
    EXPECT_EQ(same["message"], "identical to the installed image: nothing to do");
    for (const auto& row : same["regions"])
        EXPECT_FALSE(row["differs"].get<bool>()) << row.dump();
    // A plain update with identical content counts as success but stops before writing; the
    // missing "update" object is the evidence for that.
    const Outcome nothing = Fwflash("--json update " + Path("installed.cap"));
    ASSERT_EQ(nothing.code, 0) << nothing.out;
    EXPECT_EQ(nlohmann::json::parse(nothing.out)["name"], "identical");
    EXPECT_FALSE(nlohmann::json::parse(nothing.out).contains("update")) << "nothing was written";
    // --reinstall overrides that early stop, so this time the same capsule does yield an "update"
    // result.
    const Outcome reinstall = Fwflash("--json update --reinstall " + Path("installed.cap"));
    ASSERT_EQ(reinstall.code, 0) << reinstall.out;
    EXPECT_EQ(nlohmann::json::parse(reinstall.out)["update"]["message"], "BIOS update successfully completed. ");
}

// A run's peak resident memory in KiB, as the kernel accounts the process
// once it has ended; -1 when it did not exit with 0.
long PeakKiB(std::vector<std::string> argv)
{
    const pid_t pid = tool_testing::StartTool(std::move(argv), "/dev/null", "/dev/null");
    int status = 0;
    rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// The capsule is the one 16 MiB the update holds: the firmware stages its
// copy in board memory and the flash is read a piece at a time.
TEST_F(FwflashToolTest, AFullUpdateTakesAtMostTwiceTheCapsuleInMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory is part of every process";
#endif
    ASSERT_EQ(Vboard("image --from default --change-all --seed 8 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const long capsuleKiB = long(std::filesystem::file_size(Path("new.cap")) / 1024);
    for (const char* command : {"check", "update"}) {
        const long peak = PeakKiB({FWFLASH_PATH, "--board", dir_ + "/board", command, Path("new.cap")});
        ASSERT_GT(peak, 0) << command << " failed";
        EXPECT_LE(peak, 2 * capsuleKiB) << command << ": " << peak << " KiB for a capsule of " << capsuleKiB << " KiB";
    }
}

TEST_F(FwflashToolTest, ACapsuleThatDiffersInOneRegionShowsThatRegionAndItsFlashTime)
{
    // Starting from the installed image, not from a seeded one, leaves microcode as the only
    // region that can differ.
    ASSERT_EQ(Vboard("image " + Path("new.rom") + " --from installed --change microcode").code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const Outcome check = Fwflash("--json check " + Path("new.cap"));
    ASSERT_EQ(check.code, 0) << check.out;
    const auto checked = nlohmann::json::parse(check.out);
    for (const auto& row : checked["regions"]) {
        const std::string name = row["name"];
        // Comparing two booleans checks both directions at once: microcode must be marked as
        // different, and any other region must not be.
        EXPECT_EQ(row["differs"].get<bool>(), name == "microcode") << row.dump();
    }
    // At 56.2 ms a block, 20,000 ms is enough for about 355 blocks. The 16 microcode blocks need
    // some 900 ms of it, while a full update would need about 155,800.
    EXPECT_LT(checked["flash_ms"].get<double>(), 20000) << "16 microcode blocks and the two NV areas, not 2772 blocks";
}

TEST_F(FwflashToolTest, FailuresGiveTheStatusTheMessageAndANonZeroExit)
{
    // With --install the result goes onto the board itself, so no output file is named. The
    // default capsule built next is then judged against this altered board.
    ASSERT_EQ(Vboard("image --from installed --outdated --install").code, 0);
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    const Outcome run = Fwflash("check " + Path("new.cap"));
    // Exit code 1 goes with a status returned by the library; input that the tool turns down by
    // itself ends with 2, as the tests below show.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("0x80000005"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Image outdated. "), std::string::npos) << run.out;
    // Board and capsule are unchanged, so the flag alone makes the difference between refusal and
    // success.
    const Outcome skipped = Fwflash("--flags 0x8 check " + Path("new.cap"));
    EXPECT_EQ(skipped.code, 0) << skipped.out;
}

TEST_F(FwflashToolTest, AFileThatIsNotAWholeCapsuleIsRefusedBeforeTheLibrary)
{
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    // A whole capsule here is 0x1001000 bytes, 0x1000 ahead of a 0x1000000-byte image. Cutting it
    // to 0x1000000 removes the last 4096 bytes of the image, although the file is still as long as
    // a bare image.
    std::filesystem::resize_file(Path("new.cap"), 0x1000000);
    const Outcome run = Fwflash("update " + Path("new.cap"));
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.out.find("not a whole capsule"), std::string::npos) << run.out;
    // The tool prints a status line once the library has answered, so the absence of the word
    // shows that the call never took place.
    EXPECT_EQ(run.out.find("status"), std::string::npos) << "the library was called: " << run.out;
}

TEST_F(FwflashToolTest, AFirmwareDrivenUpdateIsReportedAsStagedForTheNextReset)
{
    ASSERT_EQ(Vboard("image --from default --change-all --seed 5 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    // Caller id 0x0200 selects the path on which the update is only staged. That is why the output
    // points to the reset and gives no board time.
    const Outcome text = Fwflash("--caller-id 0x0200 update " + Path("new.cap"));
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find("next reset (vboard reset)"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("board time"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Image integrity check failed."), std::string::npos) << text.out;

    // Staging the same capsule a second time still yields an "update" object and not the
    // "identical" answer, because the installed image doesn't change before the reset.
    const Outcome json = Fwflash("--caller-id 0x0200 --json update " + Path("new.cap"));
    ASSERT_EQ(json.code, 0) << json.out;
    const auto staged = nlohmann::json::parse(json.out);
    EXPECT_EQ(staged["path"], "firmware");
    EXPECT_FALSE(staged["update"].contains("board_time_ms"));

    // The firmware writes it at the reset.
    ASSERT_EQ(Vboard("reset").code, 0);
    // The installed image is read only after the reset; before it, the board would still hold the
    // old contents.
    ASSERT_EQ(Vboard("image --from installed " + Path("after.rom")).code, 0);
    std::ifstream a(Path("after.rom"), std::ios::binary), b(Path("new.rom"), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));

    // Without the caller id the tool is back on the direct path, so the staged update left no
    // lasting change of mode.
    const Outcome direct = Fwflash("--json check " + Path("new.cap"));
    ASSERT_EQ(direct.code, 0) << direct.out;
    EXPECT_EQ(nlohmann::json::parse(direct.out)["path"], "direct");
}

TEST_F(FwflashToolTest, ACapsuleWhoseRomImageEndsBeyondItsImageIsRefusedBeforeTheLibrary)
{
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    {
        // Opening with in and out together keeps the existing contents, so only the two bytes at
        // offset 28 change. The enclosing block closes the file, and so flushes it, before fwflash
        // reads it.
        std::fstream file(Path("new.cap"), std::ios::binary | std::ios::in | std::ios::out);
        // The bytes are stored low byte first: 0x01, 0x10 reads as 0x1001. An image of 0x1000000
        // bytes from there ends at 0x1001001, while the capsule ends at 0x1001000.
        const char offset[2] = {0x01, 0x10}; // 0x1001: one byte too far
        file.seekp(28);
        file.write(offset, 2);
    }
    const Outcome run = Fwflash("--json check " + Path("new.cap"));
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.out.find("ROM image at offset 0x1001"), std::string::npos) << run.out;
    EXPECT_FALSE(nlohmann::json::parse(run.out).contains("validation")) << "the library was called: " << run.out;
}

TEST_F(FwflashToolTest, ABoardWithoutSecureFlashHandsOutItsImageButTakesNoCapsule)
{
    std::ofstream(Path("plain.json")) << R"({"secure_flash": {"enabled": false}})";
    // SetUp has already created a board at this path, so --force is needed to replace it with one
    // that follows the description.
    ASSERT_EQ(Vboard("create --force --description " + Path("plain.json")).code, 0);
    const Outcome backup = Fwflash("backup " + Path("backup.rom"));
    ASSERT_EQ(backup.code, 0) << backup.out;
    EXPECT_EQ(std::filesystem::file_size(Path("backup.rom")), 0x1000000u);
    // An existing file is replaced only with --force.
    std::filesystem::resize_file(Path("backup.rom"), 10);
    // The file was shrunk to 10 bytes as a marker: if the refused backup had touched it, the size
    // checked below would no longer be 10.
    const Outcome again = Fwflash("backup " + Path("backup.rom"));
    EXPECT_EQ(again.code, 2) << again.out;
    EXPECT_NE(again.out.find("--force"), std::string::npos) << again.out;
    EXPECT_EQ(std::filesystem::file_size(Path("backup.rom")), 10u);
    ASSERT_EQ(Fwflash("backup --force " + Path("backup.rom")).code, 0);
    EXPECT_EQ(std::filesystem::file_size(Path("backup.rom")), 0x1000000u);
    const Outcome noDir = Fwflash("backup " + Path("missing/backup.rom"));
    EXPECT_EQ(noDir.code, 2);
    EXPECT_NE(noDir.out.find("No such file or directory"), std::string::npos) << noDir.out;
    // The capsule is made from the board's own backup, so a difference in content can't be the
    // reason for the refusal that follows.
    ASSERT_EQ(Vboard("capsule --from " + Path("backup.rom") + " " + Path("same.cap")).code, 0);
    const Outcome check = Fwflash("check " + Path("same.cap"));
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.out.find("0x80001002"), std::string::npos) << check.out;
    // A refused capsule is not compared with the installed image.
    const Outcome json = Fwflash("--json check " + Path("same.cap"));
    EXPECT_EQ(json.code, 1);
    const nlohmann::json answer = nlohmann::json::parse(json.out);
    // value() supplies an empty array when the answer has no "regions", so both forms are accepted
    // as long as no row claims a comparison.
    for (const auto& row : answer.value("regions", nlohmann::json::array()))
        EXPECT_FALSE(row.contains("differs")) << row.dump();
}

TEST_F(FwflashToolTest, WhatIsNotACapsuleIsAnErrorWithTheReasonAndExitCode2)
{
    ASSERT_EQ(Vboard("capsule --from default " + Path("good.cap")).code, 0);
    std::filesystem::copy_file(Path("good.cap"), Path("short.cap"));
    std::filesystem::resize_file(Path("short.cap"), 0x1000 + 16);
    std::filesystem::copy_file(Path("good.cap"), Path("long.cap"));
    std::filesystem::resize_file(Path("long.cap"), 0x1001000 + 1);
    std::filesystem::copy_file(Path("good.cap"), Path("noguid.cap"));
    {
        std::fstream file(Path("noguid.cap"), std::ios::binary | std::ios::in | std::ios::out);
        file.write("\x78\xE5\x8C\x8C", 4);
    }
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("dir"));
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {Path("dir"), "is a directory"},
        {"/dev/zero", "is a character device"},
        {Path("fifo"), "is a FIFO"},
        {Path("short.cap"), "4112 bytes"},
        {Path("long.cap"), "16781313 bytes"},
        {Path("noguid.cap"), "is not a capsule: it does not begin with the capsule GUID"},
        {Path("absent.cap"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"check", "update"}) {
            const Outcome text = Fwflash(std::string(command) + " " + c.path);
            EXPECT_EQ(text.code, 2) << c.path << ": " << text.out;
            EXPECT_NE(text.out.find(c.says), std::string::npos) << text.out;
        }
        const Outcome json = Fwflash("--json check " + c.path);
        EXPECT_EQ(json.code, 2) << json.out;
        const auto answer = nlohmann::json::parse(json.out);
        EXPECT_FALSE(answer["ok"].get<bool>());
        EXPECT_EQ(answer["name"], "bad_input");
        EXPECT_TRUE(answer["status"].is_string());
        // vboard takes the same files no further than their size.
        EXPECT_EQ(Vboard("capsule --from " + c.path + " " + Path("out.cap")).code, 2) << c.path;
    }
    // A board directory that cannot be a directory.
    const Outcome board = Run(std::string(FWFLASH_PATH) + " --board " + Path("good.cap") + "/board check " + Path("good.cap"));
    EXPECT_EQ(board.code, 3) << board.out;
    EXPECT_NE(board.out.find("no board at"), std::string::npos) << board.out;
    const Outcome vboard = Run(std::string(VBOARD_PATH) + " --board " + Path("good.cap") + "/board show");
    EXPECT_EQ(vboard.code, 3) << vboard.out;
}

TEST_F(FwflashToolTest, ACapsuleForAnotherBoardIsRefusedNamingTheFieldUnlessForced)
{
    const struct {
        const char* edit;
        const char* says;
    } cases[] = {
        {"--customer XRVO", "customer XRVO (the board has ORVO)"},
        {"--project R3072", "project code R3072 (the board has R3071)"},
        {"--no-id-block", "the capsule has no identification block"},
    };
    for (const auto& c : cases) {
        // The microcode change keeps the image from being identical to the installed one, and the
        // edit then alters the identification. Both output files are overwritten in each round.
        ASSERT_EQ(Vboard(std::string("image --from default --change microcode ") + c.edit + " " + Path("other.rom")).code, 0);
        ASSERT_EQ(Vboard("capsule --from " + Path("other.rom") + " " + Path("other.cap")).code, 0);
        for (const char* command : {"check", "update"}) {
            const Outcome run = Fwflash(std::string("--json ") + command + " " + Path("other.cap"));
            EXPECT_EQ(run.code, 2) << c.edit << ": " << run.out;
            const auto answer = nlohmann::json::parse(run.out);
            EXPECT_EQ(answer["name"], "foreign_capsule");
            EXPECT_NE(answer["message"].get<std::string>().find(c.says), std::string::npos) << answer.dump();
            EXPECT_FALSE(answer.contains("validation")) << "nothing may reach the firmware";
        }
    }
    // Forced, the check goes on to the library, and says what it risks.
    const Outcome forced = Fwflash("check --force " + Path("other.cap"));
    EXPECT_NE(forced.out.find("--force: going on"), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("may not start"), std::string::npos) << forced.out;
}

TEST_F(FwflashToolTest, UsageErrorsAndHelpUseTheToolsOwnExitCodes)
{
    const Outcome help = Fwflash("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("4  flash busy"), std::string::npos) << help.out;
    const Outcome unknown = Fwflash("--frobnicate info");
    EXPECT_EQ(unknown.code, 2) << unknown.out;
    // check lacks its file argument here. Since --json was already given, the usage error must be
    // valid JSON too.
    const Outcome json = Fwflash("--json check");
    EXPECT_EQ(json.code, 2) << json.out;
    EXPECT_FALSE(nlohmann::json::parse(json.out)["ok"].get<bool>());
    // info needs no further argument and is valid by itself, so the unusable option value is the
    // only cause of the exit code.
    EXPECT_EQ(Fwflash("--progress sideways info").code, 2);
    EXPECT_EQ(Fwflash("--caller-id banana info").code, 2);
    EXPECT_EQ(Vboard("--frobnicate show").code, 2);
    EXPECT_NE(Vboard("--help").out.find("6  verification failed"), std::string::npos);
    // A caller the library does not accept is told so, not answered with a stale text.
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    // The number is well formed, so it gets past option parsing and fails in the library: exit
    // code 1, not the 2 of the malformed "banana".
    const Outcome caller = Fwflash("--caller-id 0x0400 check " + Path("new.cap"));
    EXPECT_EQ(caller.code, 1);
    EXPECT_NE(caller.out.find("does not accept caller id 0x0400"), std::string::npos) << caller.out;
    EXPECT_EQ(caller.out.find("security policy"), std::string::npos) << caller.out;
}

TEST_F(FwflashToolTest, ProgressGoesToStderrAsJsonLinesOrOneLinePerRegion)
{
    ASSERT_EQ(Vboard("image " + Path("new.rom") + " --from installed --change microcode").code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const std::string progress = Path("progress.json");
    const pid_t json = tool_testing::StartTool({FWFLASH_PATH, "--board", dir_ + "/board", "--progress", "json", "update", Path("new.cap")},
                                               "/dev/null", progress.c_str());
    int status = -1;
    ASSERT_EQ(waitpid(json, &status, 0), json);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream lines(Path("progress.json"));
    int regions = 0, percents = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        regions += record.contains("region");
        percents += record.contains("percent");
    }
    EXPECT_GE(regions, 3) << "validation and update regions";
    EXPECT_GE(percents, 10);
    const Outcome lines2 = Fwflash("update --reinstall " + Path("new.cap"));
    EXPECT_EQ(lines2.code, 0) << lines2.out;
    // Identical regions are left out; the NV areas and the record area are written all the same.
    EXPECT_NE(lines2.out.find("updating: NV store spare at 0x530000"), std::string::npos) << lines2.out;
    EXPECT_EQ(lines2.out.find("updating: microcode"), std::string::npos) << lines2.out;
}

TEST_F(FwflashToolTest, OnABoardThatGrantsReadBackUpdateVerifiesAndBackupWorks)
{
    // The secure-flash device's setting that still grants read-back.
    std::ofstream(Path("readback.json")) << R"({"secure_flash": {"allow_read_back": true}})";
    const Outcome create = Vboard("create --force --description " + Path("readback.json"));
    ASSERT_EQ(create.code, 0) << create.out;
    ASSERT_EQ(Vboard("image --from default --change-all --seed 4 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    // This is the option that ended with code 6 on the default board; with read-back granted the
    // tool can compare the flash after writing.
    const Outcome update = Fwflash("update --verify " + Path("new.cap"));
    ASSERT_EQ(update.code, 0) << update.out;
    EXPECT_NE(update.out.find("verify: the flash holds the capsule's image"), std::string::npos) << update.out;
    ASSERT_EQ(Fwflash("backup " + Path("after.rom")).code, 0);
    // The same flash contents are fetched in two ways, by fwflash as a backup and by vboard as the
    // installed image, and the two files must agree.
    ASSERT_EQ(Vboard("image --from installed " + Path("installed.rom")).code, 0);
    std::ifstream a(Path("after.rom"), std::ios::binary), b(Path("installed.rom"), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
}

} // namespace
