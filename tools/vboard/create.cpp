// vboard create [--board DIR] [--description FILE] [--force]
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

void AddCreateCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("create", "Create a board directory from a description");
    static std::string descriptionFile;
    static bool force = false;
    cmd->add_option("--description", descriptionFile,
           "Board description (JSON, merged over the built-in default board)")
        ->check(CLI::ExistingFile);
    cmd->add_flag("--force", force, "Replace a board that exists there (its stores are lost)");
    cmd->callback([&options] {
        std::string description;
        if (!descriptionFile.empty()) {
            std::ifstream in(descriptionFile);
            std::stringstream text;
            text << in.rdbuf();
            if (!in)
                Exit(Fail("cannot read " + descriptionFile));
            description = text.str();
        }
        const std::string dir = BoardDir(options);
        std::string error;
        if (!CreateBoard(dir, description, &error, force))
            Exit(Fail(error + (error.find("already holds") != std::string::npos ? " (--force replaces it)" : "")));
        if (options.json)
            fmt::print("{{\"board\": \"{}\"}}\n", dir);
        else
            fmt::print("created board {}\n", dir);
    });
}

} // namespace vboard::tool
