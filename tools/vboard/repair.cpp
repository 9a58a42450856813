// vboard repair [--board DIR]: restores every store of the board that is
// missing or damaged to factory state, and says which and why.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/control.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

void AddRepairCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("repair",
        "Restore the board's missing or damaged stores to factory state (the others are kept)");
    cmd->callback([&options] {
        const std::string dir = BoardDir(options);
        std::vector<std::string> repaired;
        std::string error;
        if (!RepairBoard(dir, &repaired, &error))
            Exit(Fail(error));
        if (options.json) {
            fmt::print("{}\n", nlohmann::json { { "board", dir }, { "repaired", repaired } }.dump(2));
            return;
        }
        if (repaired.empty())
            fmt::print("every store of {} is sound; nothing was changed\n", dir);
        for (const auto& what : repaired)
            fmt::print("restored {}\n", what);
    });
}

} // namespace vboard::tool
