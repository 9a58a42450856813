// vboard image [--from installed|default|FILE] [edits] [OUT] [--install]:
// derives a firmware image for tests and demos: changed regions, the
// outdated marker, another model, customer or project code, missing volume
// headers or identification block, several "SICF" records. --install writes
// the result into the board's flash; --regions lists the layout.
#include <fmt/format.h>
#include <iterator>
#include <optional>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

// Both are defined in capsule.cpp and declared again here, so a changed signature there must be
// repeated or the link fails.
std::vector<uint8_t> SourceImage(const Options& options, const std::string& from);
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes);

namespace {

// SICF records that fit in the record area beside the other records.
constexpr unsigned kMaxSicf = 256;

// An unknown name does not return: the command ends with a message listing the valid names, so
// callers need no check of their own.
const firmware::Region& RegionNamed(const std::string& name)
{
    if (const auto* region = firmware::FindRegion(name))
        return *region;
    std::string names;
    for (const auto& region : firmware::kRegions)
        names += std::string(names.empty() ? "" : ", ") + region.name;
    Exit(Fail(fmt::format("no region {} (regions: {})", name, names)));
}

} // namespace

void AddImageCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("image", "Derive a firmware image from the installed or the default one");
    struct Edits {
        std::string from = "installed";
        std::string output;
        std::vector<std::string> change;
        bool changeAll = false;
        uint32_t seed = 1;
        bool outdated = false;
        std::string model, customer, project;
        std::vector<std::string> noVolumeHeader;
        bool noIdBlock = false;
        std::optional<unsigned> sicf;
        bool install = false;
        bool regions = false;
    };
    static Edits e;
    cmd->add_option("--from", e.from, "installed, default or an image/capsule file")->capture_default_str();
    // Each repeatable option takes one value per use, so that OUT stays OUT.
    cmd->add_option("--change", e.change, "give a region new content (repeatable; see --regions)")->allow_extra_args(false);
    cmd->add_flag("--change-all", e.changeAll, "new content in every region an update writes");
    cmd->add_option("--seed", e.seed, "makes different new contents")->capture_default_str();
    cmd->add_flag("--outdated", e.outdated, "set the identification block's outdated marker");
    cmd->add_option("--model", e.model, "board model in the identification block");
    cmd->add_option("--customer", e.customer, "customer in the identification block");
    cmd->add_option("--project", e.project, "5-character project code in the identification block");
    cmd->add_option("--no-volume-header", e.noVolumeHeader, "remove a region's firmware volume signature (repeatable)")
        ->allow_extra_args(false);
    cmd->add_flag("--no-id-block", e.noIdBlock, "remove the $BOOTEFI$ identification block");
    cmd->add_option("--sicf", e.sicf, fmt::format("rewrite the record area with this many SICF records (0 .. {})", kMaxSicf))
        ->check(CLI::Range(0u, kMaxSicf));
    cmd->add_flag("--install", e.install, "write the image into the board's flash");
    cmd->add_flag("--regions", e.regions, "list the flash layout and stop");
    cmd->add_option("OUT", e.output, "image file to write");
    cmd->callback([&options] {
        if (e.regions) {
            for (const auto& region : firmware::kRegions)
                fmt::print("{:<12} {:#08x} {:>6} KiB{}\n", region.name, region.offset, region.length / 1024,
                           region.volume ? "  firmware volume" : "");
            return;
        }
        if (e.output.empty() && !e.install)
            Exit(Fail("name an output file, or --install"));
        // The identification block's fields: text up to a zero byte, the project code exactly 5 characters.
        if (e.model.size() >= firmware::kIdCustomerOffset - firmware::kIdModelOffset)
            Exit(Fail(fmt::format("--model is {} characters; the identification block holds at most {}", e.model.size(),
                firmware::kIdCustomerOffset - firmware::kIdModelOffset - 1)));
        if (e.customer.size() >= firmware::kIdProjectOffset - firmware::kIdCustomerOffset)
            Exit(Fail(fmt::format("--customer is {} characters; the identification block holds at most {}",
                e.customer.size(), firmware::kIdProjectOffset - firmware::kIdCustomerOffset - 1)));
        if (!e.project.empty() && e.project.size() != std::size(firmware::kProjectCode) - 1)
            Exit(Fail(fmt::format("--project is {} characters; a project code is exactly {}", e.project.size(),
                std::size(firmware::kProjectCode) - 1)));
        auto image = SourceImage(options, e.from);
        auto edit = [](bool ok, const std::string& what) {
            if (!ok)
                Exit(Fail("cannot " + what + ": the image has no identification block or region for it"));
        };
        for (const auto& name : e.change)
            edit(firmware::ChangeRegion(image, RegionNamed(name), e.seed), "change " + name);
        if (e.changeAll) {
            for (const auto& region : firmware::kRegions) {
                // Every region an update writes: from the NV store up, less the reserved gap.
                if (region.offset >= fwupdate::OffsetOf(fwupdate::Region::Nvram) && region.id != fwupdate::Region::Gap)
                    firmware::ChangeRegion(image, region, e.seed);
            }
        }
        if (e.sicf)
            firmware::SetSicfRecords(image, *e.sicf, e.seed);
        if (e.outdated)
            edit(firmware::SetOutdated(image, true), "mark the image outdated");
        if (!e.model.empty())
            edit(firmware::SetModel(image, e.model), "set the model");
        if (!e.customer.empty())
            edit(firmware::SetCustomer(image, e.customer), "set the customer");
        if (!e.project.empty())
            edit(firmware::SetProjectCode(image, e.project), "set the project code");
        for (const auto& name : e.noVolumeHeader)
            edit(firmware::RemoveVolumeHeader(image, RegionNamed(name)), "remove the volume header of " + name);
        if (e.noIdBlock)
            edit(firmware::RemoveIdBlock(image), "remove the identification block");

        if (!e.output.empty())
            WriteOutput(e.output, image);
        if (e.install) {
            if (!OpenBoard(options))
                Exit(flashtools::kNoBoard);
            std::unique_ptr<FlashWriterLock> writer;
            FlashWriter holder;
            std::string why;
            switch (FlashWriterLock::Take(CurrentBoardDir(), "vboard image --install", &writer, &holder, &why)) {
            case FlashWriterLock::Outcome::Taken:
                break;
            case FlashWriterLock::Outcome::Busy:
                Fail("the flash is being written by " + DescribeFlashWriter(holder) + "; nothing was installed");
                Exit(flashtools::kFlashBusy);
            case FlashWriterLock::Outcome::Failed:
                Exit(Fail(why));
            }
            auto* flash = CurrentBoard() ? CurrentBoard()->Find<SpiFlash>() : nullptr;
            if (!flash || !flash->ReplaceAll(image))
                Exit(Fail("cannot write the board's flash"));
        }
        if (options.json)
            fmt::print("{{\"image\": \"{}\", \"installed\": {}}}\n", e.output, e.install);
        else
            fmt::print("image{}{}\n", e.output.empty() ? "" : " written to " + e.output,
                       e.install ? " and installed in the board's flash" : "");
    });
}

} // namespace vboard::tool
