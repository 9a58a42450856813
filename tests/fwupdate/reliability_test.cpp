// An update run killed at any block leaves the update marker set, a power
// cycle then leaves the flash as the kill left it, and a new validation and
// update run then completes and leaves exactly the image an
// uninterrupted update leaves. Each killed run is a process of its own.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/cmos.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"

extern char** environ;

namespace {

namespace fw = vboard::firmware;
constexpr uint32_t kSeed = 3;

// Exit status of the helper, or -signal when a signal ended it.
int RunHelper(const std::string& board, unsigned killAt)
{
    const std::string seed = std::to_string(kSeed), at = std::to_string(killAt);
    char* argv[] = {const_cast<char*>(KILL_HELPER_PATH), const_cast<char*>(board.c_str()), const_cast<char*>(seed.c_str()),
                    const_cast<char*>(at.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, KILL_HELPER_PATH, nullptr, nullptr, argv, environ) != 0)
        return -1000;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fwflash-kill-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        vboard::CloseBoard();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string NewBoard(const std::string& name)
    {
        std::string error, dir = root_ + "/" + name;
        EXPECT_TRUE(vboard::CreateBoard(dir, "", &error)) << error;
        return dir;
    }

    std::vector<uint8_t> Flash(const std::string& dir)
    {
        std::string error;
        EXPECT_TRUE(vboard::UseBoard(dir, &error)) << error;
        auto content = vboard::CurrentBoard()->Find<vboard::SpiFlash>()->Content();
        return {content.begin(), content.end()};
    }

    std::string root_;
};

TEST_F(ReliabilityTest, AKilledUpdateIsCompletedByTheNextRun)
{
    const std::string reference = NewBoard("reference");
    ASSERT_EQ(RunHelper(reference, 0), 0);
    const auto expected = Flash(reference);
    vboard::CloseBoard();

    for (unsigned killAt : {1u, 300u, 1249u, 2500u, 2772u}) {
        const std::string board = NewBoard("killed-" + std::to_string(killAt));
        ASSERT_EQ(RunHelper(board, killAt), -SIGKILL) << killAt;
        std::string error;
        ASSERT_TRUE(vboard::UseBoard(board, &error)) << error;
        EXPECT_EQ(vboard::CurrentBoard()->Find<vboard::Cmos>()->Get(0x6E), 0x5A) << killAt;
        const auto killed = Flash(board);
        EXPECT_FALSE(killed == expected) << killAt;
        // The capsule was handed over to the firmware before the host began
        // writing; a power cycle now must not write it behind the host's back.
        ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
        EXPECT_TRUE(Flash(board) == killed) << "reset after a kill at block " << killAt;
        vboard::CloseBoard();

        ASSERT_EQ(RunHelper(board, 0), 0) << killAt;
        EXPECT_TRUE(Flash(board) == expected) << "after a kill at block " << killAt;
        EXPECT_EQ(vboard::CurrentBoard()->Find<vboard::Cmos>()->Get(0x6E), 0) << killAt;
        vboard::CloseBoard();
    }
}

} // namespace
