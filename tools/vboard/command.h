// The subcommands of vboard, one file each. A subcommand adds itself to the
// app in its Add...Command function and reads the shared options when it runs.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tools/fwflash/exit_codes.h"

namespace vboard::tool {

struct Options {
    std::string board; // --board DIR; empty: $VBOARD_DIR or the default directory
    bool json = false;
};

// The board directory the options name.
[[nodiscard]] std::string BoardDir(const Options& options);
// Selects the board of the options for this process. When there is no board
// there (the default board is made on first use) or it cannot be opened,
// prints why and ends the command with exit code 3; returns true otherwise.
[[nodiscard]] bool OpenBoard(const Options& options);
// Prints "vboard: <message>" to stderr and returns the exit code (1 by default).
int Fail(const std::string& message, int code = flashtools::kRefused);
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
