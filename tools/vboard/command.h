// The subcommands of vboard, one file each. A subcommand adds itself to the
// app in its Add...Command function and reads the shared options when it runs.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace vboard::tool {

struct Options {
    std::string board; // --board DIR; empty: $VBOARD_DIR or the default directory
    bool json = false;
};

// The board directory the options name.
[[nodiscard]] std::string BoardDir(const Options& options);
// Selects the board of the options for this process; false (with a message on
// stderr) when there is no board there and createIfMissing is off.
[[nodiscard]] bool OpenBoard(const Options& options, bool createIfMissing = false);
// Prints "vboard: <message>" to stderr and returns the exit code 1.
int Fail(const std::string& message);
// Ends a subcommand with an exit code (after its message was printed).
[[noreturn]] inline void Exit(int code) { throw CLI::RuntimeError(code); }

void AddCreateCommand(CLI::App& app, Options& options);
void AddResetCommand(CLI::App& app, Options& options);
void AddShowCommand(CLI::App& app, Options& options);
void AddCapsuleCommand(CLI::App& app, Options& options);
void AddImageCommand(CLI::App& app, Options& options);
void AddNvramCommand(CLI::App& app, Options& options);
void AddRepairCommand(CLI::App& app, Options& options);

} // namespace vboard::tool
