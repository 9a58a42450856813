// fwflash: the firmware update host on Windows. Loads fwflash64.dll on a
// virtual board and validates a capsule, updates the flash with it, or backs
// the installed image up, through the library's VELD_ exports.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "fwupdate/veld.h"
#include "platform/nexd/control.h"
#include "tools/host/loader.h"
#include "tools/text/command_line.h"

namespace {

enum Exit : int {
    kOk = 0,
    kLibraryFailed = 1, // the library returned a failure status
    kBadInput = 2,      // usage, unreadable capsule, unwritable backup file
    kNoBoard = 3,       // the board or the library could not be set up
};

constexpr uint32_t kFlashSize = VELD_FLASH_SIZE;
// A direct-write tool (second byte 0x01): validations verify the capsule and
// updates write the flash region by region.
constexpr int32_t kDefaultCallerId = VELD_CALLER_DIRECT_TOOL;

// The library as this host sees it: its exports, found by name.
struct Veld {
    void* module = nullptr;
    uint32_t(__cdecl* check)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t(__cdecl* update)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t(__cdecl* backup)(uint8_t*, uint32_t*) = nullptr;
    int32_t* callerId = nullptr;
    int32_t* blockCount = nullptr;
    const char* message = nullptr;

    template <typename T>
    bool Bind(T*& slot, const char* name)
    {
        slot = reinterpret_cast<T*>(host::FindSymbol(module, name));
        return slot != nullptr;
    }
    template <typename R, typename... A>
    bool Bind(R(__cdecl*& slot)(A...), const char* name)
    {
        slot = reinterpret_cast<R(__cdecl*)(A...)>(host::FindSymbol(module, name));
        return slot != nullptr;
    }
};

struct Options {
    std::string board;
    std::string library;
    int32_t callerId = kDefaultCallerId;
    uint32_t flags = 0;
    std::string file;
};

// Set by the progress callback's owner, read by the callback (which has no context argument).
const Veld* g_progressLibrary = nullptr;

void __cdecl OnProgress(void* record)
{
    VELD_progress_record progress;
    std::memcpy(&progress, record, sizeof progress);
    fmt::print("progress: command 0x{:02X} offset 0x{:06X} length 0x{:X}, {} blocks left\n", progress.command,
        progress.offset, progress.length, g_progressLibrary ? *g_progressLibrary->blockCount : 0);
}

int Fail(int code, const std::string& message)
{
    fmt::print(stderr, "fwflash: {}\n", message);
    return code;
}

bool Open(const Options& options, Veld* veld, int* code)
{
    std::string error;
    if (!vboard::UseExistingBoard(options.board, &error)) {
        *code = Fail(kNoBoard, error);
        return false;
    }
    const auto path = options.library.empty() ? host::ProgramDir() / "fwflash64.dll" : std::filesystem::path(options.library);
    veld->module = host::OpenLibrary(path, &error);
    if (!veld->module) {
        *code = Fail(kNoBoard, fmt::format("cannot load {}: {}", path.string(), error));
        return false;
    }
    if (!veld->Bind(veld->check, "VELD_check_bios_image") || !veld->Bind(veld->update, "VELD_update_bios_firmware")
        || !veld->Bind(veld->backup, "VELD_get_bios_image") || !veld->Bind(veld->callerId, "VELD_caller_id")
        || !veld->Bind(veld->blockCount, "VELD_block_count") || !veld->Bind(veld->message, "VELD_message")) {
        *code = Fail(kNoBoard, fmt::format("{} lacks a VELD_ export", path.string()));
        return false;
    }
    *veld->callerId = options.callerId;
    return true;
}

constexpr uint32_t kCapsuleSize = VELD_CAPSULE_SIZE;

// The library reads a whole capsule from the buffer it is given: only a
// regular file of exactly that size is read, and no further.
bool ReadCapsule(const std::string& file, std::vector<uint8_t>* capsule, std::string* error)
{
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec) {
        *error = fmt::format("cannot read {}: {}", file, ec.message());
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        *error = fmt::format("{} is not a regular file", file);
        return false;
    }
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size != kCapsuleSize) {
        *error = fmt::format("{} is not a whole capsule: {} bytes, a capsule has {} (0x{:X})", file, ec ? 0 : size,
            kCapsuleSize, kCapsuleSize);
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    capsule->assign(kCapsuleSize, 0);
    if (!in || !in.read(reinterpret_cast<char*>(capsule->data()), std::streamsize(kCapsuleSize))) {
        *error = fmt::format("cannot read {}", file);
        return false;
    }
    return true;
}

// Reports one call's outcome; true when it returned 0.
bool Report(const Veld& veld, const char* call, uint32_t status)
{
    fmt::print("{}: 0x{:08X} {}\n", call, status, veld.message);
    return status == 0;
}

int RunCheckOrUpdate(const Options& options, bool update)
{
    std::vector<uint8_t> capsule;
    std::string error;
    if (!ReadCapsule(options.file, &capsule, &error))
        return Fail(kBadInput, error);
    Veld veld;
    int code = kOk;
    if (!Open(options, &veld, &code))
        return code;
    g_progressLibrary = &veld;
    const auto callback = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&OnProgress));

    // The validation run comes first: it hands the capsule to the firmware and
    // counts the blocks the update run then writes.
    if (!Report(veld, "VELD_check_bios_image", veld.check(capsule.data(), callback, options.flags)))
        return kLibraryFailed;
    fmt::print("blocks to write: {}\n", *veld.blockCount);
    if (update && !Report(veld, "VELD_update_bios_firmware", veld.update(capsule.data(), callback, options.flags)))
        return kLibraryFailed;
    return kOk;
}

int RunBackup(const Options& options)
{
    Veld veld;
    int code = kOk;
    if (!Open(options, &veld, &code))
        return code;
    std::vector<uint8_t> image(kFlashSize);
    uint32_t length = kFlashSize;
    if (!Report(veld, "VELD_get_bios_image", veld.backup(image.data(), &length)))
        return kLibraryFailed;
    std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(length));
    out.close();
    if (!out)
        return Fail(kBadInput, fmt::format("cannot write {}", options.file));
    fmt::print("wrote {} bytes to {}\n", length, options.file);
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app { "fwflash: validate a capsule, update the flash with it, or back the flash up, on a virtual board", "fwflash" };
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--board", options.board, "board directory (default: $VBOARD_DIR, then the board's default directory)");
    app.add_option("--library", options.library, "path of fwflash64.dll (default: next to this program)");
    app.add_option("--caller-id", options.callerId, fmt::format("VELD_caller_id to set (default 0x{:04X})", kDefaultCallerId));
    app.add_option("--flags", options.flags, "update flags (default 0)");
    app.footer("Numbers may be given in hex (0x...). Exit codes: 0 done, 1 the library reported a failure,\n"
               "2 bad input, 3 no board or library.");

    auto* check = app.add_subcommand("check", "a validation run of the capsule");
    check->add_option("CAPSULE", options.file, "capsule file (.CAP)")->required();
    auto* update = app.add_subcommand("update", "a validation run, then the update run, of the capsule");
    update->add_option("CAPSULE", options.file, "capsule file (.CAP)")->required();
    auto* backup = app.add_subcommand("backup", "copy the installed 16 MiB image into a file");
    backup->add_option("FILE", options.file, "file to write")->required();

    if (const auto code = text::ParseCommandLine(app, argc, argv, [&](const CLI::ParseError& e) {
            app.exit(e);
            return int(kBadInput);
        }))
        return *code;

    if (check->parsed())
        return RunCheckOrUpdate(options, false);
    if (update->parsed())
        return RunCheckOrUpdate(options, true);
    return RunBackup(options);
}
