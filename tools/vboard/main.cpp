// vboard: creates, power-cycles and inspects virtual boards.
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"
#include "tools/text/command_line.h"

namespace vboard::tool {

std::string BoardDir(const Options& options) { return ToolBoardDir(options.board); }

bool OpenBoard(const Options& options)
{
    std::string error;
    if (!UseExistingBoard(options.board, &error)) {
        Fail(error);
        Exit(flashtools::kNoBoard);
    }
    return true;
}

int Fail(const std::string& message, int code)
{
    std::fprintf(stderr, "vboard: %s\n", message.c_str());
    return code;
}

} // namespace vboard::tool

namespace {

int Run(int argc, char** argv)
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
    AddRepairCommand(app, options);

    app.footer(flashtools::kExitCodeTable);
    try {
        return text::ParseCommandLine(app, argc, argv, [&](const CLI::ParseError& e) {
            // Subcommands end with CLI::RuntimeError(exit code) when they fail.
            if (const auto* failed = dynamic_cast<const CLI::RuntimeError*>(&e))
                return failed->get_exit_code();
            // The option parser's own codes are not ours: a usage error is bad input.
            app.exit(e);
            return int(flashtools::kBadInput);
        }).value_or(0);
    } catch (const std::exception& e) {
        Fail(e.what());
        return flashtools::kRefused;
    }
}

} // namespace

// No exception leaves vboard: whatever a subcommand meets ends as a message
// and an exit code.
int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return vboard::tool::Fail(e.what());
    } catch (...) {
        return vboard::tool::Fail("an unexpected error");
    }
}
