// A validation run and an update run of a capsule that differs from the
// installed image in every region, on the virtual board, beside memcmp and
// memcpy over the same 16 MiB in the same run, and the ratio of the two.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fwupdate/veld.h"
#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"

namespace {

namespace fw = vboard::firmware;

struct Fixture {
    std::string dir;
    void* library = nullptr;
    uint32_t (*check)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*update)(uint8_t*, uint64_t, uint32_t) = nullptr;
    std::vector<uint8_t> installed;
    std::vector<uint8_t> capsule;

    Fixture()
    {
        char pattern[] = "/tmp/fwflash-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::string error;
        if (!vboard::CreateBoard(dir + "/board", "", &error) || !vboard::UseBoard(dir + "/board", &error))
            std::abort();
        library = dlopen(FWFLASH64_PATH, RTLD_NOW | RTLD_LOCAL);
        check = reinterpret_cast<decltype(check)>(dlsym(library, "VELD_check_bios_image"));
        update = reinterpret_cast<decltype(update)>(dlsym(library, "VELD_update_bios_firmware"));
        *static_cast<int32_t*>(dlsym(library, "VELD_caller_id")) = VELD_CALLER_DIRECT_TOOL;
        installed = fw::BuildDefaultImage();
        auto image = installed;
        for (const fw::Region& region : fw::kRegions) {
            if (region.offset >= fwupdate::OffsetOf(fwupdate::Region::Nvram) && region.id != fwupdate::Region::Gap)
                fw::ChangeRegion(image, region, 1);
        }
        capsule = fw::BuildCapsule(image);
    }
    ~Fixture()
    {
        vboard::CloseBoard();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

using Clock = std::chrono::steady_clock;

// One compare of the capsule's image with the installed one and one copy of it.
std::chrono::nanoseconds CompareAndCopy(const Fixture& f, std::vector<uint8_t>& target)
{
    const uint8_t* image = f.capsule.data() + fw::kCapsuleHeaderSize;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(std::memcmp(image, f.installed.data(), fw::kFlashSize));
    std::memcpy(target.data(), image, fw::kFlashSize);
    benchmark::ClobberMemory();
    return Clock::now() - start;
}

void BM_ValidateAndUpdateEveryRegion(benchmark::State& state)
{
    Fixture& f = TheFixture();
    auto* flash = vboard::CurrentBoard()->Find<vboard::SpiFlash>();
    std::vector<uint8_t> target(fw::kFlashSize);
    uint64_t boardMs = 0;
    std::chrono::nanoseconds runs {}, floor {};
    for (auto _ : state) {
        state.PauseTiming();
        flash->ReplaceAll(f.installed);
        auto capsule = f.capsule;
        const uint64_t start = vboard::BoardTimeMs();
        const auto runStart = Clock::now();
        state.ResumeTiming();
        if (f.check(capsule.data(), 0, 0) != 0 || f.update(capsule.data(), 0, 0) != 0)
            state.SkipWithError("the update failed");
        state.PauseTiming();
        runs += Clock::now() - runStart;
        boardMs += vboard::BoardTimeMs() - start;
        // The floor beside each run, so that both see the same machine state.
        floor += CompareAndCopy(f, target);
        state.ResumeTiming();
    }
    state.counters["board_s"] = benchmark::Counter(double(boardMs) / 1000 / double(state.iterations()));
    // Wall time of the two runs over that of one memcmp and one memcpy of the image.
    state.counters["x_memcmp_memcpy"] = benchmark::Counter(double(runs.count()) / double(std::max<int64_t>(floor.count(), 1)));
    state.SetBytesProcessed(int64_t(state.iterations()) * fw::kFlashSize);
}
BENCHMARK(BM_ValidateAndUpdateEveryRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one compare and one copy of the 16 MiB image.
void BM_MemcmpAndMemcpy16MiB(benchmark::State& state)
{
    Fixture& f = TheFixture();
    std::vector<uint8_t> target(fw::kFlashSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(CompareAndCopy(f, target));
    state.SetBytesProcessed(int64_t(state.iterations()) * fw::kFlashSize);
}
BENCHMARK(BM_MemcmpAndMemcpy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
