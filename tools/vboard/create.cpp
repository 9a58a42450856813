// vboard create [--board DIR] [--description FILE] [--force]
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/nexd/control.h"
#include "platform/nexd/flash_writer_lock.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

void AddCreateCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("create", "Create a board directory from a description");
    // Static, since the parser fills these after this function has returned.
    static std::string descriptionFile;
    static bool force = false;
    cmd->add_option("--description", descriptionFile,
           "Board description (JSON, merged over the built-in default board)")
        ->check(CLI::ExistingFile);
    cmd->add_flag("--force", force, "Replace a board that exists there (its stores are lost)");
    cmd->callback([&options] {
        std::string description;
        // Without the option the description stays empty and is passed to CreateBoard like that.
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
        // A board whose flash is being written is not replaced under its
        // writer: the flash-writer lock is held while the board is made anew.
        std::unique_ptr<FlashWriterLock> writer;
        std::error_code ec;
        // Without --force no lock is needed, as CreateBoard then refuses a directory that holds a
        // board. A failed lookup of the lock file counts as there being none.
        if (force && std::filesystem::exists(std::filesystem::path(dir) / "flash-writer.lock", ec)) {
            FlashWriter holder;
            std::string why;
            switch (FlashWriterLock::Take(dir, "vboard create --force", &writer, &holder, &why)) {
            case FlashWriterLock::Outcome::Taken:
                break;
            case FlashWriterLock::Outcome::Busy:
                // Fail is called only to print; its own return code is dropped so that the command
                // ends with kFlashBusy. Exit throws, so control does not fall into the next case.
                Fail("the flash is being written by " + DescribeFlashWriter(holder) + "; the board was not replaced");
                Exit(flashtools::kFlashBusy);
            case FlashWriterLock::Outcome::Failed:
                Exit(Fail(why));
            }
        }
        // The hint depends on the words "already holds" in CreateBoard's error text; if that
        // wording changes, the hint silently disappears. writer is still in scope here, so a lock
        // taken above spans the replacement.
        if (!CreateBoard(dir, description, &error, force))
            Exit(Fail(error + (error.find("already holds") != std::string::npos ? " (--force replaces it)" : "")));
        if (options.json)
            fmt::print("{{\"board\": \"{}\"}}\n", dir);
        else
            fmt::print("created board {}\n", dir);
    });
}

} // namespace vboard::tool
