// A board of its own for each test: a temporary board directory created from
// the default description with the test's overrides (a merge patch), selected
// for the process, and removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"

namespace vboard::testing {

inline std::filesystem::path MakeTempDir(const char* stem = "vboard-test")
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class TempBoard : public ::testing::Test {
protected:
    void SetUp() override { root_ = MakeTempDir(); }

    void TearDown() override
    {
        vboard::CloseBoard();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Creates the board (default description + patch) and makes it current.
    Board& MakeBoard(const std::string& patch = "")
    {
        std::string error;
        EXPECT_TRUE(vboard::CreateBoard(Dir().string(), patch, &error, true)) << error;
        EXPECT_TRUE(vboard::UseBoard(Dir().string(), &error)) << error;
        Board* board = vboard::CurrentBoard(&error);
        if (!board)
            throw std::runtime_error("no board: " + error);
        return *board;
    }

    // Closes and opens the board again, as the next process would.
    Board& Reopen()
    {
        vboard::CloseBoard();
        std::string error;
        Board* board = vboard::CurrentBoard(&error);
        if (!board)
            throw std::runtime_error("no board: " + error);
        return *board;
    }

    [[nodiscard]] std::filesystem::path Dir() const { return root_ / "board"; }
    [[nodiscard]] const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Runs body in a child process that opens the same board afresh (its own
// lock and shared mapping); returns the child's exit status (0 = passed).
template <typename Body>
int InChildProcess(const std::filesystem::path& boardDir, Body body)
{
    ::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        vboard::CloseBoard();
        std::string error;
        if (!vboard::UseBoard(boardDir.string(), &error))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

} // namespace vboard::testing
