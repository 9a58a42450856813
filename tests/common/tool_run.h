// Runs one of the built tools as a user would, each run a process of its own,
// and hands back its exit code and what it wrote to stdout and stderr.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tool_testing {

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv (argv[0] is the program's path) with stdout into the file out
// and stderr into err (null: the test's own; the same path: one file for
// both); the process id, or -1.
inline pid_t StartTool(std::vector<std::string> argv, const char* out = nullptr, const char* err = nullptr)
{
    std::vector<char*> raw;
    for (auto& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out)
        posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err && out && std::string(err) == out)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (err)
        posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// argv[0] is the program's path; the captured output passes through two files
// in scratch, which must exist.
inline Outcome RunTool(std::vector<std::string> argv, const std::filesystem::path& scratch)
{
    const auto outPath = scratch / "stdout";
    const auto errPath = scratch / "stderr";
    Outcome run;
    const pid_t pid = StartTool(argv, outPath.c_str(), errPath.c_str());
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    return run;
}

// RunTool of a command line, split into words as the shell would (quotes
// included) but with no command run and nothing expanded; out holds what the
// tool wrote to stdout, then what it wrote to stderr.
inline Outcome RunCommandLine(const std::string& line, const std::filesystem::path& scratch)
{
    wordexp_t words {};
    if (wordexp(line.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) {
        ADD_FAILURE() << "cannot split " << line;
        return {};
    }
    std::vector<std::string> argv(words.we_wordv, words.we_wordv + words.we_wordc);
    wordfree(&words);
    Outcome run = RunTool(std::move(argv), scratch);
    run.out += run.err;
    return run;
}

} // namespace tool_testing
