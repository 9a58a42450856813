// vboard reset [--board DIR]: a power cycle.
#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

// Power-cycles the opened board. If that is refused, the message is printed and the exit code
// tells a flash writer holding the board (kFlashBusy) from other causes (kRefused). With --json a
// success prints nothing.
void AddResetCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("reset", "Power-cycle the board: registers and board time back to power-on values");
    cmd->callback([&options] {
        if (!OpenBoard(options))
            Exit(1);
        std::string error;
        if (!ResetBoard(&error)) {
            Fail(error);
            Exit(FlashWriterLock::Holder(CurrentBoardDir()) ? flashtools::kFlashBusy : flashtools::kRefused);
        }
        if (!options.json)
            fmt::print("board {} power-cycled\n", CurrentBoardDir());
    });
}

} // namespace vboard::tool
