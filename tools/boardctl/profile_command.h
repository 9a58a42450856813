// `boardctl profile save FILE` and `boardctl profile load FILE`.
#pragma once

#include <string>

#include "tools/boardctl/host.h"

namespace CLI {
class App;
}

namespace boardctl {

struct ProfileOptions {
    std::string file;
    bool dryRun = false;
    bool save = false;
    bool apply = false;
};

struct ProfileCommand {
    CLI::App* profile = nullptr;
    CLI::App* save = nullptr;
    CLI::App* load = nullptr;
};

// Adds "profile" with its "save" and "load" subcommands to the application.
ProfileCommand AddProfileCommand(CLI::App& app, ProfileOptions& options);

// Runs the parsed profile subcommand; returns boardctl's exit code.
int RunProfileCommand(const ProfileCommand& command, const ProfileOptions& options, const SessionOptions& session,
    bool json);

} // namespace boardctl
