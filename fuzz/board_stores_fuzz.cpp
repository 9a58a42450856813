// The readers of the board-directory stores on fuzzed file content: the
// shared page's header and section table, cmos.bin, an nvram variable file,
// uefi_vars.json, staged.cap, board.json (parse, merge and schema check), and
// flash.journal through the flash store's open and replay on a board
// directory in memory (/dev/shm) with a sparse 16 MiB flash.bin.
//
// The input: a selector byte, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nexd/board_dir.h"
#include "platform/nexd/description.h"
#include "platform/nexd/flash_store.h"
#include "platform/nexd/store_formats.h"

namespace {

std::filesystem::path g_dir;

void RemoveDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

// The shared page, reused: only the bytes an input wrote are cleared after it.
uint8_t* SharedPage()
{
    static std::unique_ptr<uint8_t[]> page(new uint8_t[vboard::BoardDir::kSharedSize]());
    return page.get();
}

void FuzzShared(const uint8_t* data, size_t size)
{
    uint8_t* page = SharedPage();
    const size_t n = size < vboard::BoardDir::kSharedSize ? size : vboard::BoardDir::kSharedSize;
    std::memcpy(page, data, n);
    if (!vboard::CheckSharedPage({ page, vboard::BoardDir::kSharedSize })) {
        // A sound table keeps every section inside the page.
        vboard::SharedHeader header;
        std::memcpy(&header, page, sizeof header);
        for (uint32_t i = 0; i < header.sectionCount; ++i) {
            if (uint64_t(header.sections[i].offset) + header.sections[i].size > vboard::BoardDir::kSharedSize)
                __builtin_trap();
        }
    }
    std::memset(page, 0, n);
}

void FuzzJournal(const uint8_t* data, size_t size)
{
    {
        std::ofstream(g_dir / "flash.journal", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    std::string error;
    auto store = vboard::FlashStore::Open(g_dir, [] { return std::vector<uint8_t>(); }, &error);
    if (!store && error.find("flash.journal") == std::string::npos)
        __builtin_trap(); // only the journal may be refused here
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = "/dev/shm/fuzz_board_stores.XXXXXX";
    if (!mkdtemp(dir.data()))
        std::abort();
    g_dir = dir;
    std::atexit(RemoveDir);
    std::ofstream(g_dir / "flash.bin", std::ios::binary).close();
    std::filesystem::resize_file(g_dir / "flash.bin", vboard::FlashStore::kSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    const std::span<const uint8_t> bytes(data, size);
    switch (selector % 7) {
    case 0:
        FuzzShared(data, size);
        break;
    case 1:
        (void)vboard::FixedSizeFormat(128, "CMOS RAM").check(bytes);
        break;
    case 2:
        (void)vboard::VariableFileFormat(selector & 0x80 ? 4096 : 0).check(bytes);
        break;
    case 3:
        (void)vboard::UefiVariablesFormat().check(bytes);
        break;
    case 4:
        (void)vboard::CheckStagedCapsule(bytes);
        break;
    case 5: {
        const auto patch = nlohmann::json::parse(data, data + size, nullptr, false);
        if (!patch.is_discarded() && patch.is_object())
            (void)vboard::DescriptionProblems(patch);
        break;
    }
    default:
        FuzzJournal(data, size);
        break;
    }
    return 0;
}
