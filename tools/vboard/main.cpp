// vboard: creates, power-cycles and inspects virtual boards.
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

std::string BoardDir(const Options& options)
{
    if (!options.board.empty())
        return std::filesystem::absolute(options.board).lexically_normal().string();
    if (const char* env = std::getenv("VBOARD_DIR"); env && *env)
        return std::filesystem::absolute(env).lexically_normal().string();
    return DefaultBoardDir();
}

bool OpenBoard(const Options& options, bool createIfMissing)
{
    const std::string dir = BoardDir(options);
    if (!createIfMissing && !std::filesystem::exists(std::filesystem::path(dir) / "board.json")) {
        Fail(fmt::format("no board at {} (make one with: vboard create --board {})", dir, dir));
        return false;
    }
    std::string error;
    if (!UseBoard(dir, &error)) {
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Subcommands end with CLI::RuntimeError(exit code) when they fail.
        return app.exit(e);
    }
    return 0;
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
