// vboard: creates, power-cycles and inspects virtual boards.
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

std::string BoardDir(const Options& options) { return ToolBoardDir(options.board); }

bool OpenBoard(const Options& options)
{
    std::string error;
    if (!UseExistingBoard(options.board, &error)) {
        Fail(error);
        return false;
    }
    return true;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "vboard: %s\n", message.c_str());
    return 1;
}

} // namespace vboard::tool

int main(int argc, char** argv)
{
    using namespace vboard::tool;
    CLI::App app { "Create, power-cycle and inspect virtual boards" };
    app.require_subcommand(1);
    app.fallthrough();
    Options options;
    app.add_option("--board", options.board, "Board directory (default: $VBOARD_DIR or " + vboard::DefaultBoardDir() + ")");
    app.add_flag("--json", options.json, "Machine-readable output");

    AddCreateCommand(app, options);
    AddResetCommand(app, options);
    AddShowCommand(app, options);
    AddCapsuleCommand(app, options);
    AddImageCommand(app, options);
    AddNvramCommand(app, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Subcommands end with CLI::RuntimeError(exit code) when they fail.
        return app.exit(e);
    }
    return 0;
}
