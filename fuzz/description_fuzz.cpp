// Board descriptions as vboard create and every board open read them: the
// JSON text, its merge over the default board, the schema check, and for a
// description that passes, the board built from it (every device's reading
// of its part) on a board directory in memory (/dev/shm).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/description.h"

namespace {

std::filesystem::path g_dir;

void RemoveDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = "/dev/shm/fuzz_description.XXXXXX";
    if (!mkdtemp(dir.data()))
        std::abort();
    g_dir = std::filesystem::path(dir) / "board";
    std::atexit(RemoveDir);
    std::string error;
    if (!vboard::CreateBoard(g_dir.string(), "", &error))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto patch = nlohmann::json::parse(data, data + size, nullptr, false);
    if (patch.is_discarded() || !patch.is_object())
        return 0;
    if (!vboard::CheckDescription(patch).empty())
        return 0;
    (void)vboard::MergeDescription(patch);
    {
        std::ofstream(g_dir / "board.json", std::ios::trunc) << patch.dump();
    }
    // Opening builds every device from the description; a description the
    // devices refuse gives an error, never an exception or a crash.
    std::string error;
    auto board = vboard::Board::Open(g_dir, &error);
    if (board)
        (void)board->Status().dump();
    return 0;
}
