// One scripted session of the update library, written as a transcript: a
// validation run, an update run and a backup of one capsule (the factory
// image with changed regions), each with its status, message and every
// progress record, the backup's length and a digest of its contents. The same
// source runs on Linux (libfwflash64.so) and under Wine (fwflash64.dll); the
// windows preset compares the two transcripts byte for byte.
//
// The board has the firmware-table fault that Wine's own
// GetSystemFirmwareTable shows (it answers 0 for ACPI), on both sides.
//
//   fwflash_transcript BOARD_DIR TRANSCRIPT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fwupdate/veld.h"
#include "platform/nexd/control.h"
#include "platform/nexd/firmware_image.h"
#include "tools/host/loader.h"

namespace {

namespace fw = vboard::firmware;

constexpr const char* kDescription = R"({"faults": {"firmware_table": "zero"}})";
// A direct-write tool: its update run writes the flash region by region.
constexpr int32_t kDirectCaller = VELD_CALLER_DIRECT_TOOL;
constexpr uint32_t kFlashSize = VELD_FLASH_SIZE;

void* Open(std::string* error)
{
#if defined(_WIN32)
    return host::OpenLibrary(host::ProgramDir() / "fwflash64.dll", error);
#else
    return host::OpenLibrary(FWFLASH64_LIBRARY, error);
#endif
}

std::ofstream* g_out = nullptr;
const int32_t* g_blockCount = nullptr;

void Progress(void* record)
{
    VELD_progress_record p;
    std::memcpy(&p, record, sizeof p);
    *g_out << fmt::format("  progress command={:02X} buffer={:08X} offset={:06X} length={:X} checksum={:08X} blocks={}\n",
        p.command, p.dataAddress, p.offset, p.length, p.checksum, *g_blockCount);
}

// FNV-1a over a buffer: enough to tell two backups apart.
uint64_t Digest(const uint8_t* data, size_t size)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fwflash_transcript BOARD_DIR TRANSCRIPT\n");
        return 2;
    }
    std::string error;
    if (!vboard::CreateBoard(argv[1], kDescription, &error, true)) {
        std::fprintf(stderr, "cannot create the board %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!vboard::UseBoard(argv[1], &error)) {
        std::fprintf(stderr, "cannot use the board %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    g_out = &out;
    void* module = Open(&error);
    if (!module) {
        std::fprintf(stderr, "cannot load the update library: %s\n", error.c_str());
        return 1;
    }
    using Run = uint32_t (*)(uint8_t*, uint64_t, uint32_t);
    using Backup = uint32_t (*)(uint8_t*, uint32_t*);
    const auto check = reinterpret_cast<Run>(host::FindSymbol(module, "VELD_check_bios_image"));
    const auto update = reinterpret_cast<Run>(host::FindSymbol(module, "VELD_update_bios_firmware"));
    const auto backup = reinterpret_cast<Backup>(host::FindSymbol(module, "VELD_get_bios_image"));
    auto* callerId = static_cast<int32_t*>(host::FindSymbol(module, "VELD_caller_id"));
    g_blockCount = static_cast<const int32_t*>(host::FindSymbol(module, "VELD_block_count"));
    const auto* message = static_cast<const char*>(host::FindSymbol(module, "VELD_message"));
    if (!check || !update || !backup || !callerId || !g_blockCount || !message) {
        std::fprintf(stderr, "the update library lacks a VELD_ export\n");
        return 1;
    }
    auto report = [&](const char* call, uint32_t status) {
        out << fmt::format("{} {:08X} \"{}\"\n", call, status, std::string(message, strnlen(message, 128)));
    };

    auto image = fw::BuildDefaultImage();
    for (const char* name : { "oprom", "dxe", "recovery", "pei" })
        fw::ChangeRegion(image, *fw::FindRegion(name), 7);
    auto capsule = fw::BuildCapsule(image);
    *callerId = kDirectCaller;
    const auto callback = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&Progress));
    report("check", check(capsule.data(), callback, 0));
    report("update", update(capsule.data(), callback, 0));
    std::vector<uint8_t> backed(kFlashSize);
    uint32_t length = kFlashSize;
    const uint32_t status = backup(backed.data(), &length);
    report("backup", status);
    out << fmt::format("  length={:X} digest={:016X} image-digest={:016X}\n", length,
        Digest(backed.data(), std::min<size_t>(length, backed.size())), Digest(image.data(), image.size()));
    out.close();
    vboard::CloseBoard();
    return out ? 0 : 1;
}
