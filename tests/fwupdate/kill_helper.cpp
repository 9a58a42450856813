// Runs a validation and an update of a changed image on a board, and kills
// itself when the progress callback announces the Nth block write.
//   fwupdate_kill_helper BOARD_DIR SEED N
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nexd/control.h"
#include "platform/nexd/firmware_image.h"

namespace {

// Builds a capsule from a changed default image, loads the flash library at run time and passes
// the capsule to its check and then its update, with Progress as callback for both. Progress
// counts block writes across the two calls and ends the process at the chosen one. Exit codes tell
// the stages apart: 2 for setup, 3 for a failed check, 4 for a failed update, 0 for a completed
// run.
unsigned g_killAt = 0;
unsigned g_writes = 0;

void Progress(void* record)
{
    // The count rises before it is compared, so N = 1 stops at the first announced write. SIGKILL
    // can't be caught, so no cleanup runs.
    if (static_cast<const uint8_t*>(record)[16] == 0x23 && ++g_writes == g_killAt)
        std::raise(SIGKILL);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BOARD_DIR SEED N\n", argv[0]);
        return 2;
    }
    namespace fw = vboard::firmware;
    std::string error;
    if (!vboard::UseBoard(argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const uint32_t seed = uint32_t(std::strtoul(argv[2], nullptr, 0));
    g_killAt = unsigned(std::strtoul(argv[3], nullptr, 0));
    auto image = fw::BuildDefaultImage();
    for (const fw::Region& region : fw::kRegions) {
        if (region.offset >= 0x500000 && std::string_view(region.name) != "gap")
            fw::ChangeRegion(image, region, seed);
    }
    // The library receives a raw pointer into this buffer, so it must outlive both calls.
    auto capsule = fw::BuildCapsule(image);

    void* lib = dlopen(FWFLASH64_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 2;
    auto check = reinterpret_cast<uint32_t (*)(uint8_t*, uint64_t, uint32_t)>(dlsym(lib, "VELD_check_bios_image"));
    auto update = reinterpret_cast<uint32_t (*)(uint8_t*, uint64_t, uint32_t)>(dlsym(lib, "VELD_update_bios_firmware"));
    *static_cast<int32_t*>(dlsym(lib, "VELD_caller_id")) = 0x0102;
    const uint64_t callback = uint64_t(reinterpret_cast<uintptr_t>(&Progress));
    if (check(capsule.data(), callback, 0) != 0)
        return 3;
    return update(capsule.data(), callback, 0) == 0 ? 0 : 4;
}
