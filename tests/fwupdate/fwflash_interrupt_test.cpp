// fwflash updates that are interrupted or raced, each run a process of its
// own: signals during the write phase are deferred, a killed update is
// reported and completed by the next one, and two updates started together
// never both write. fwflash here is the build with its test hook
// (FWFLASH_TEST_SIGNAL_AT_WRITE=N:SIG raises SIG at the Nth block write;
// FWFLASH_TEST_BEFORE_WRITING_FDS=R:W pauses before the first erase).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"

// Runs fwflash and the virtual board tool as child processes and judges them by exit status,
// output and the flash they leave. The suite prepares one capsule and one template board; tests
// work on copies of the template and compare the final flash with that of an uninterrupted update.
// Children inherit the environment, so the signal hook is set just before the run it is meant for
// and unset afterwards. Exit status 4 means here that another update holds the flash, 5 that an
// update was interrupted, and 128 plus a number that a signal came.
extern char** environ;

namespace {

using tool_testing::Outcome;
using tool_testing::ReadWholeFile;

// Block writes, counted from 1 in the order a full update writes them
// (flags 0, a capsule that differs in every region): the first and last
// block of every region, the identification block at 0xFFD000, the "BSA_"
// block at 0x692000 and the record area.
struct KillPoint {
    unsigned write;
    const char* what;
};
// The numbers run on from region to region in blocks of 0x1000 bytes. The BSA volume starts at
// 0x690000 with write 1185, so its block 0x692000 is write 1185 + 2 = 1187. A change to a region's
// size or to the order shifts the numbers after it, and a kill would then hit another block than
// the text says.
constexpr KillPoint kKillPoints[] = {
    {1, "boot block, first"},
    {254, "identification block 0xFFD000"},
    {256, "boot block, last"},
    {257, "pre-memory volume, first"},
    {624, "pre-memory volume, last"},
    {625, "recovery volume, first"},
    {816, "recovery volume, last"},
    {817, "option ROM volume, first"},
    {1072, "option ROM volume, last"},
    {1073, "microcode, first"},
    {1088, "microcode, last"},
    {1089, "NV store spare, first"},
    {1136, "NV store spare, last"},
    {1137, "NV store, first"},
    {1184, "NV store, last"},
    {1185, "BSA volume, first"},
    {1187, "BSA_ block 0x692000"},
    {1248, "BSA volume, last"},
    {1249, "main volume, first"},
    {2768, "main volume, last"},
    {2769, "record area, first"},
    {2772, "record area, last"},
};

// The images and one freshly made board are made once for the suite; each
// case's board is a file copy of that template, and the flash an uninterrupted
// update leaves is computed once.
class FwflashInterruptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The boards are scratch: in memory where there is a tmpfs, so that the
        // board's many durable writes do not wait on a busy disk.
        std::error_code ec;
        std::string pattern = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
            ? "/dev/shm/fwflash-interrupt-XXXXXX"
            : "/tmp/fwflash-interrupt-XXXXXX";
        // Fills in the name in place, so dir_, on which Path() depends, can be set only
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ + "/scratch");
        // The kill points count on a capsule that differs from the template's flash in every
        // region, hence --change-all; the fixed seed gives the same image on each run.
        ASSERT_EQ(Run({VBOARD_PATH, "image", "--from", "default", "--change-all", "--seed", "3", Path("new.rom")}).exit, 0);
        ASSERT_EQ(Run({VBOARD_PATH, "capsule", "--from", Path("new.rom"), Path("new.cap")}).exit, 0);
        ASSERT_EQ(Run({VBOARD_PATH, "--board", Path("template"), "create"}).exit, 0);
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
        // An empty expected_ makes Expected() compute it again, so a repeated run of the suite in
        // one process does not compare with an image from before.
        expected_.clear();
    }
    void TearDown() override
    {
        // A failed ASSERT can leave a test between setenv and unsetenv, and the hook must not
        // reach the next test's runs.
        unsetenv("FWFLASH_TEST_SIGNAL_AT_WRITE");
        DropBoards();
    }

    static std::string Path(const std::string& name) { return dir_ + "/" + name; }
    static Outcome Run(std::vector<std::string> argv) { return tool_testing::RunTool(std::move(argv), dir_ + "/scratch"); }
    // Removes the boards of the case so far.
    void DropBoards()
    {
        std::error_code ignored;
        for (const std::string& board : boards_)
            std::filesystem::remove_all(board, ignored);
        boards_.clear();
    }
    // Copies the template over any board of the same name and notes the copy for DropBoards(). A
    // failed copy fails the test but the name is still returned, as ASSERT cannot be used in a
    // method with a result.
    std::string NewBoard(const std::string& name)
    {
        const std::string board = Path(name);
        std::error_code ec;
        std::filesystem::remove_all(board, ec);
        std::filesystem::copy(Path("template"), board, std::filesystem::copy_options::recursive, ec);
        EXPECT_FALSE(ec) << ec.message();
        boards_.push_back(board);
        return board;
    }
    // The given arguments follow the common options, so a test can put a further option such as
    // --json before the command.
    Outcome Fwflash(const std::string& board, std::vector<std::string> args)
    {
        std::vector<std::string> argv {FWFLASH_PATH, "--board", board, "--progress", "none"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
    Outcome UpdateWithSignalAt(const std::string& board, unsigned write, int signal)
    {
        // For write 1187 and SIGTERM the variable reads "1187:15". It is unset before returning,
        // so the info and update runs that follow are not interrupted.
        setenv("FWFLASH_TEST_SIGNAL_AT_WRITE", (std::to_string(write) + ":" + std::to_string(signal)).c_str(), 1);
        Outcome run = Fwflash(board, {"update", Path("new.cap")});
        unsetenv("FWFLASH_TEST_SIGNAL_AT_WRITE");
        return run;
    }
    std::string Installed(const std::string& board)
    {
        const std::string out = board + ".rom";
        EXPECT_EQ(Run({VBOARD_PATH, "--board", board, "image", "--from", "installed", out}).exit, 0);
        std::string bytes = ReadWholeFile(out);
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        return bytes;
    }
    // The flash an uninterrupted update of new.cap leaves.
    const std::string& Expected()
    {
        // Kept in a static member, so the full update runs once for the suite; its board is
        // dropped with the others of the test that asked first.
        if (expected_.empty()) {
            const std::string board = NewBoard("reference");
            const Outcome run = Fwflash(board, {"update", Path("new.cap")});
            EXPECT_EQ(run.exit, 0) << run.err;
            expected_ = Installed(board);
        }
        return expected_;
    }

    static inline std::string dir_;
    static inline std::string expected_;
    std::vector<std::string> boards_;
};

TEST_F(FwflashInterruptTest, SignalsDuringTheWritePhaseAreDeferredUntilTheUpdateHasFinished)
{
    const std::string& expected = Expected();
    // The first write, one in between and the last: even a signal at block 2772 must wait for the
    // end. The exit status still tells of it, 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    for (const auto& [write, signal] : std::vector<std::pair<unsigned, int>> {{1, SIGINT}, {1187, SIGTERM}, {2772, SIGHUP}}) {
        const std::string board = NewBoard("signal-" + std::to_string(write));
        const Outcome run = UpdateWithSignalAt(board, write, signal);
        EXPECT_EQ(run.exit, 128 + signal) << write << ": " << run.err;
        const std::string notice = "cannot be stopped safely";
        const size_t first = run.err.find(notice);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(notice, first + 1), std::string::npos) << "printed once: " << run.err;
        EXPECT_TRUE(Installed(board) == expected) << "signal " << signal << " at block " << write;
        const Outcome info = Fwflash(board, {"info"});
        EXPECT_EQ(info.exit, 0) << info.out << info.err;
    }
}

TEST_F(FwflashInterruptTest, AKilledUpdateIsReportedAndTheNextUpdateLeavesTheUninterruptedImage)
{
    const std::string& expected = Expected();
    for (const KillPoint& point : kKillPoints) {
        SCOPED_TRACE(point.what);
        const std::string board = NewBoard("killed-" + std::to_string(point.write));
        // SIGKILL cannot be caught, so unlike the signals above it ends the process in the middle
        // of the writing; the outcome gives that as 128 + 9 = 137.
        ASSERT_EQ(UpdateWithSignalAt(board, point.write, SIGKILL).exit, 128 + SIGKILL);

        const Outcome info = Fwflash(board, {"--json", "info"});
        EXPECT_EQ(info.exit, 5) << info.out << info.err;
        // Only the first kill point also asks the board tool. With the process dead there is an
        // interrupted update but no writer.
        if (&point == &kKillPoints[0]) {
            const Outcome show = Run({VBOARD_PATH, "--board", board, "--json", "show"});
            ASSERT_EQ(show.exit, 0) << show.err;
            const auto update = nlohmann::json::parse(show.out)["firmware_update"];
            EXPECT_TRUE(update["interrupted"].get<bool>() && update["writer"].is_null()) << update;
        }
        EXPECT_TRUE(nlohmann::json::parse(info.out)["interrupted"].get<bool>()) << info.out;
        EXPECT_NE(info.out.find("to complete it"), std::string::npos) << info.out;

        const Outcome update = Fwflash(board, {"update", Path("new.cap")});
        ASSERT_EQ(update.exit, 0) << update.out << update.err;
        EXPECT_NE(update.out.find("resuming the interrupted update"), std::string::npos) << update.out;
        EXPECT_TRUE(Installed(board) == expected) << "after a kill at block " << point.write;
        EXPECT_EQ(Fwflash(board, {"info"}).exit, 0);
        EXPECT_FALSE(std::filesystem::exists(board + "/fwflash-resume.cap"));
        // Without this the copies for all 22 kill points would pile up until TearDown(), possibly
        // in memory.
        DropBoards();
    }
}

TEST_F(FwflashInterruptTest, AnUpdateRunningElsewhereIsNamedAndNothingElseWritesTheFlash)
{
    // An update stopped in the middle of its writing holds the flash.
    const std::string board = NewBoard("busy");
    setenv("FWFLASH_TEST_SIGNAL_AT_WRITE", ("600:" + std::to_string(SIGSTOP)).c_str(), 1);
    const pid_t pid = tool_testing::StartTool({FWFLASH_PATH, "--board", board, "--progress", "none", "update", Path("new.cap")});
    ASSERT_GT(pid, 0);
    unsetenv("FWFLASH_TEST_SIGNAL_AT_WRITE");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));

    const Outcome second = Fwflash(board, {"update", Path("new.cap")});
    EXPECT_EQ(second.exit, 4) << second.err;
    EXPECT_NE(second.err.find("pid " + std::to_string(pid) + " (fwflash"), std::string::npos) << second.err;
    const Outcome check = Fwflash(board, {"--json", "check", Path("new.cap")});
    EXPECT_EQ(check.exit, 4);
    EXPECT_EQ(nlohmann::json::parse(check.out)["name"], "flash_busy");
    EXPECT_NE(check.out.find("an update is running"), std::string::npos) << check.out;
    const Outcome install = Run({VBOARD_PATH, "--board", board, "image", "--from", "default", "--install"});
    EXPECT_EQ(install.exit, 4) << install.err;
    const Outcome info = Fwflash(board, {"info"});
    EXPECT_EQ(info.exit, 0);
    EXPECT_NE(info.out.find("an update is running"), std::string::npos) << info.out;
    const Outcome show = Run({VBOARD_PATH, "--board", board, "--json", "show"});
    ASSERT_EQ(show.exit, 0) << show.err;
    const auto update = nlohmann::json::parse(show.out)["firmware_update"];
    EXPECT_NE(update["writer"].get<std::string>().find("pid " + std::to_string(pid)), std::string::npos) << update;
    EXPECT_FALSE(update["interrupted"].get<bool>()) << "a running update is not an interrupted one";
    const Outcome replace = Run({VBOARD_PATH, "--board", board, "create", "--force"});
    EXPECT_EQ(replace.exit, 4) << replace.err;
    EXPECT_TRUE(std::filesystem::exists(board + "/flash-writer.lock"));
    // The running update writes from the capsule file itself, under a lease:
    // a writer cannot change it meanwhile.
    const int writer = open(Path("new.cap").c_str(), O_WRONLY | O_NONBLOCK);
    const int writeError = errno;
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(writeError, EWOULDBLOCK);
    if (writer >= 0)
        close(writer);

    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(Installed(board) == Expected());
}

// Whether /proc/locks shows a lease on the file with this inode being broken.
bool LeaseBreaking(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    const std::string node = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos
            && line.find(node) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(FwflashInterruptTest, AnUpdateWhoseCapsuleAnotherProcessWantsToWriteWritesNothing)
{
    const std::string board = NewBoard("writer-waiting");
    const std::string before = Installed(board);
    const std::string capsule = Path("waited.cap");
    std::filesystem::copy_file(Path("new.cap"), capsule, std::filesystem::copy_options::overwrite_existing);
    struct stat file {};
    ASSERT_EQ(stat(capsule.c_str(), &file), 0);

    // The update pauses after its validation, holding the capsule's lease.
    int go[2] = {}, paused[2] = {};
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(paused), 0);
    setenv("FWFLASH_TEST_BEFORE_WRITING_FDS", (std::to_string(go[0]) + ":" + std::to_string(paused[1])).c_str(), 1);
    const std::string output = Path("waited.out");
    const pid_t pid = tool_testing::StartTool({FWFLASH_PATH, "--board", board, "--progress", "none", "update", capsule},
                                              output.c_str(), output.c_str());
    ASSERT_GT(pid, 0);
    unsetenv("FWFLASH_TEST_BEFORE_WRITING_FDS");
    close(go[0]);
    close(paused[1]);
    char byte = 0;
    ASSERT_EQ(read(paused[0], &byte, 1), 1) << "the update stopped before its pause";

    // Another process opens the capsule for writing: it waits for the lease.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = open(capsule.c_str(), O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    for (int i = 0; i < 500 && !LeaseBreaking(file.st_ino); ++i)
        usleep(10000);
    EXPECT_TRUE(LeaseBreaking(file.st_ino));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    close(paused[0]);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string out = ReadWholeFile(output);
    EXPECT_NE(out.find(capsule + " is being written by another process; nothing was written"), std::string::npos) << out;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer got the file once the update had stopped";
    EXPECT_TRUE(Installed(board) == before) << "nothing was erased";
    EXPECT_EQ(Fwflash(board, {"info"}).exit, 0) << "no interrupted update is left";
}

TEST_F(FwflashInterruptTest, OfTwoUpdatesStartedTogetherOneRunsAndTheOtherIsRefused)
{
    ASSERT_EQ(Run({VBOARD_PATH, "image", "--from", "default", "--change-all", "--seed", "9", Path("other.rom")}).exit, 0);
    ASSERT_EQ(Run({VBOARD_PATH, "capsule", "--from", Path("other.rom"), Path("other.cap")}).exit, 0);
    const std::string images[2] = {Expected(), ""};
    const std::string reference = NewBoard("reference-other");
    ASSERT_EQ(Fwflash(reference, {"update", Path("other.cap")}).exit, 0);
    const std::string otherExpected = Installed(reference);

    // Each round is two whole updates; a few rounds show a race that lets both
    // write. Both wait for one byte each on a pipe before they try the lock, so
    // that they reach it together however loaded the machine is.
    for (int round = 0; round < 4; ++round) {
        const std::string board = NewBoard("race-" + std::to_string(round));
        int start[2] = {};
        ASSERT_EQ(pipe(start), 0);
        setenv("FWFLASH_TEST_START_FD", std::to_string(start[0]).c_str(), 1);
        pid_t pids[2] = {};
        const std::string caps[2] = {Path("new.cap"), Path("other.cap")};
        for (int i = 0; i < 2; ++i) {
            pids[i] = tool_testing::StartTool({FWFLASH_PATH, "--board", board, "--progress", "none", "update", caps[i]}, "/dev/null",
                                              "/dev/null");
            ASSERT_GT(pids[i], 0);
        }
        unsetenv("FWFLASH_TEST_START_FD");
        ASSERT_EQ(write(start[1], "go", 2), 2);
        close(start[0]);
        close(start[1]);
        int exits[2] = {};
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            waitpid(pids[i], &status, 0);
            exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ASSERT_TRUE((exits[0] == 0 && exits[1] == 4) || (exits[0] == 4 && exits[1] == 0))
            << "round " << round << ": exits " << exits[0] << " and " << exits[1];
        const std::string flash = Installed(board);
        EXPECT_TRUE(flash == (exits[0] == 0 ? images[0] : otherExpected)) << "round " << round;
        std::error_code ignored;
        std::filesystem::remove_all(board, ignored);
    }
}

} // namespace
