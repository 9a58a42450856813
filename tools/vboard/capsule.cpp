// vboard capsule [--from installed|default|FILE] OUT.CAP: builds a capsule of
// a 16 MiB image, with the digest the board's secure-flash service verifies.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"
#include "tools/vboard/command.h"

namespace vboard::tool {

// The image a subcommand starts from: the board's installed firmware, the
// default image of a new board, or a 16 MiB file.
std::vector<uint8_t> SourceImage(const Options& options, const std::string& from)
{
    // The two keywords are matched before any path, so a file called "default" has to be given as
    // ./default.
    if (from == "default")
        return firmware::BuildDefaultImage();
    // OpenBoard ends the command itself when it fails, so its result carries nothing here. It must
    // run before CurrentBoard, which depends on the board it selects.
    if (from == "installed") {
        (void)OpenBoard(options);
        auto* board = CurrentBoard();
        auto* flash = board ? board->Find<SpiFlash>() : nullptr;
        if (!flash)
            Exit(Fail("the board has no flash"));
        auto content = flash->Content();
        // The caller gets its own copy, so edits to it do not reach the flash.
        return {content.begin(), content.end()};
    }
    // Only a regular file of an image's or a capsule's size is read, and no further.
    std::error_code ec;
    const auto status = std::filesystem::status(from, ec);
    if (ec)
        Exit(Fail(fmt::format("cannot read {}: {}", from, ec.message()), flashtools::kBadInput));
    if (!std::filesystem::is_regular_file(status))
        Exit(Fail(fmt::format("{} is not a regular file", from), flashtools::kBadInput));
    const auto size = std::filesystem::file_size(from, ec);
    // The error is tested first because size holds no usable value after a failure; the message
    // then shows 0.
    if (ec || (size != firmware::kFlashSize && size != firmware::kCapsuleSize))
        Exit(Fail(fmt::format("{} holds {} bytes; an image has {:#x} (or a capsule {:#x})", from, ec ? 0 : size,
                              firmware::kFlashSize, firmware::kCapsuleSize), flashtools::kBadInput));
    std::ifstream in(from, std::ios::binary);
    std::vector<uint8_t> image(size);
    // Asking for exactly size bytes makes a file that has shrunk since the check fail here too.
    if (!in || !in.read(reinterpret_cast<char*>(image.data()), std::streamsize(size)))
        Exit(Fail(fmt::format("cannot read {}: {}", from, std::strerror(errno)), flashtools::kBadInput));
    if (image.size() == firmware::kCapsuleSize && firmware::ReadCapsuleLayout(image)) {
        auto rom = firmware::CapsuleImage(image);
        return {rom.begin(), rom.end()};
    }
    // Two sizes passed the check above, so only a capsule-sized file without a valid capsule
    // layout ends here.
    if (image.size() != firmware::kFlashSize)
        Exit(Fail(fmt::format("{} holds {} bytes but is not a capsule; an image has {:#x}", from, image.size(),
                              firmware::kFlashSize), flashtools::kBadInput));
    return image;
}

void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test covers them as
    // well as the flush.
    if (!out.flush())
        Exit(Fail(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
}

void AddCapsuleCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("capsule", "Build a capsule (.CAP) of a firmware image");
    // Static because CLI11 keeps references to the option variables and runs the callback after
    // this function has returned. For the same reason options, captured by reference, must outlive
    // the parsing.
    static std::string from = "installed";
    static std::string output;
    cmd->add_option("--from", from, "installed (the board's flash), default (a new board's image) or an image file")
        ->capture_default_str();
    cmd->add_option("OUT", output, "capsule file to write")->required();
    cmd->callback([&options] {
        // The capsule is complete before the output is opened, so a bad source leaves an existing
        // output file untouched.
        const auto capsule = firmware::BuildCapsule(SourceImage(options, from));
        WriteOutput(output, capsule);
        if (options.json)
            fmt::print("{{\"capsule\": \"{}\", \"bytes\": {}}}\n", output, capsule.size());
        else
            fmt::print("capsule of {} written to {} ({:#x} bytes)\n", from, output, capsule.size());
    });
}

} // namespace vboard::tool
