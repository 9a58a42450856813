// Parsing a tool's command line with CLI11: help that was asked for is
// printed and ends the run with 0, and the option parser's own exit codes
// never reach the user, since each tool says what a usage error is.
#pragma once

#include <functional>
#include <optional>

#include <CLI/CLI.hpp>

namespace text {

// nullopt when the command line parsed and the run goes on; otherwise the
// run's exit code: 0 after help, else what usageError makes of the error.
[[nodiscard]] inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv,
                                                         const std::function<int(const CLI::ParseError&)>& usageError)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(e);
    }
    return std::nullopt;
}

} // namespace text
