// fwflash and vboard's capsule and image subcommands as a user runs them,
// each call a process of its own on a scratch board.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Outcome {
    int code;
    std::string out;
};

Outcome Shell(const std::string& command)
{
    Outcome run {-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.out.append(chunk, n);
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class FwflashToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fwflash-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(Vboard("create").code, 0);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Outcome Vboard(const std::string& args) { return Shell(std::string(VBOARD_PATH) + " --board " + dir_ + "/board " + args); }
    Outcome Fwflash(const std::string& args) { return Shell(std::string(FWFLASH_PATH) + " --board " + dir_ + "/board " + args); }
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

TEST_F(FwflashToolTest, UpdateWritesADerivedCapsuleAndTheInstalledImageFollows)
{
    ASSERT_EQ(Vboard("image --from default --change-all --seed 7 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const Outcome check = Fwflash("--json check " + Path("new.cap"));
    ASSERT_EQ(check.code, 0) << check.out;
    const auto checked = nlohmann::json::parse(check.out);
    EXPECT_EQ(checked["validation"]["blocks"], 2772);
    EXPECT_EQ(checked["message"], "Image validation sucessfully completed. ");

    const Outcome update = Fwflash("--json update --verify " + Path("new.cap"));
    ASSERT_EQ(update.code, 0) << update.out;
    const auto updated = nlohmann::json::parse(update.out);
    EXPECT_EQ(updated["update"]["message"], "BIOS update successfully completed. ");
    EXPECT_GT(updated["update"]["board_time_ms"].get<uint64_t>(), 100000u) << "2772 blocks of 45 ms erase and 11.2 ms program";
    EXPECT_EQ(updated["verify"]["status"], 0x80001004u) << "a board with secure flash allows no backup";

    // The installed image is a whole image of this board: a capsule of it validates.
    ASSERT_EQ(Vboard("capsule --from installed " + Path("installed.cap")).code, 0);
    const Outcome again = Fwflash("--json check " + Path("installed.cap"));
    ASSERT_EQ(again.code, 0) << again.out;
}

TEST_F(FwflashToolTest, FailuresGiveTheStatusTheMessageAndANonZeroExit)
{
    ASSERT_EQ(Vboard("image --from installed --outdated --install").code, 0);
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    const Outcome run = Fwflash("check " + Path("new.cap"));
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("0x80000005"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Image outdated. "), std::string::npos) << run.out;
    const Outcome skipped = Fwflash("--flags 0x8 check " + Path("new.cap"));
    EXPECT_EQ(skipped.code, 0) << skipped.out;
}

TEST_F(FwflashToolTest, AFileThatIsNotAWholeCapsuleIsRefusedBeforeTheLibrary)
{
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    std::filesystem::resize_file(Path("new.cap"), 0x1000000);
    const Outcome run = Fwflash("update " + Path("new.cap"));
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("not a whole capsule"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("status"), std::string::npos) << "the library was called: " << run.out;
}

TEST_F(FwflashToolTest, AFirmwareDrivenUpdateIsReportedAsStagedForTheNextReset)
{
    ASSERT_EQ(Vboard("image --from default --change-all --seed 5 " + Path("new.rom")).code, 0);
    ASSERT_EQ(Vboard("capsule --from " + Path("new.rom") + " " + Path("new.cap")).code, 0);
    const Outcome text = Fwflash("--caller-id 0x0200 update " + Path("new.cap"));
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find("next reset (vboard reset)"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("board time"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Image integrity check failed."), std::string::npos) << text.out;

    const Outcome json = Fwflash("--caller-id 0x0200 --json update " + Path("new.cap"));
    ASSERT_EQ(json.code, 0) << json.out;
    const auto staged = nlohmann::json::parse(json.out);
    EXPECT_EQ(staged["path"], "firmware");
    EXPECT_FALSE(staged["update"].contains("board_time_ms"));

    // The firmware writes it at the reset.
    ASSERT_EQ(Vboard("reset").code, 0);
    ASSERT_EQ(Vboard("image --from installed " + Path("after.rom")).code, 0);
    std::ifstream a(Path("after.rom"), std::ios::binary), b(Path("new.rom"), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));

    const Outcome direct = Fwflash("--json check " + Path("new.cap"));
    ASSERT_EQ(direct.code, 0) << direct.out;
    EXPECT_EQ(nlohmann::json::parse(direct.out)["path"], "direct");
}

TEST_F(FwflashToolTest, ACapsuleWhoseRomImageEndsBeyondItsImageIsRefusedBeforeTheLibrary)
{
    ASSERT_EQ(Vboard("capsule --from default " + Path("new.cap")).code, 0);
    {
        std::fstream file(Path("new.cap"), std::ios::binary | std::ios::in | std::ios::out);
        const char offset[2] = {0x01, 0x10}; // 0x1001: one byte too far
        file.seekp(28);
        file.write(offset, 2);
    }
    const Outcome run = Fwflash("--json check " + Path("new.cap"));
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("ROM image at offset 0x1001"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("status"), std::string::npos) << "the library was called: " << run.out;
}

TEST_F(FwflashToolTest, ABoardWithoutSecureFlashHandsOutItsImageButTakesNoCapsule)
{
    std::ofstream(Path("plain.json")) << R"({"secure_flash": {"enabled": false}})";
    ASSERT_EQ(Vboard("create --force --description " + Path("plain.json")).code, 0);
    const Outcome backup = Fwflash("backup " + Path("backup.rom"));
    ASSERT_EQ(backup.code, 0) << backup.out;
    EXPECT_EQ(std::filesystem::file_size(Path("backup.rom")), 0x1000000u);
    ASSERT_EQ(Vboard("capsule --from " + Path("backup.rom") + " " + Path("same.cap")).code, 0);
    const Outcome check = Fwflash("check " + Path("same.cap"));
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.out.find("0x80001002"), std::string::npos) << check.out;
    // A refused capsule is not compared with the installed image.
    const Outcome json = Fwflash("--json check " + Path("same.cap"));
    EXPECT_EQ(json.code, 1);
    const nlohmann::json answer = nlohmann::json::parse(json.out);
    for (const auto& row : answer["regions"])
        EXPECT_FALSE(row.contains("differs")) << row.dump();
}

} // namespace
