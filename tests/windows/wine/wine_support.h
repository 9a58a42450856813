// What the Wine tests share: a fresh board directory of their own, and
// running a host program in a process of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace winetest {

// A directory under the Windows temporary directory, empty, unique to this
// process and name; removed again by the destructor.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    [[nodiscard]] std::string Board() const { return (path_ / "board").string(); }

private:
    std::filesystem::path path_;
};

struct ProgramRun {
    int exitCode = -1;
    std::string output; // stdout and stderr, in the order written
};

// Runs a program of the test's own directory with the arguments (each passed
// as one argument) and waits for it.
[[nodiscard]] ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments);

} // namespace winetest
