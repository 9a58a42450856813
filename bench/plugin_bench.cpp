// Benchmarks of the plug-in as a host drives it: loading it (the attach
// routine builds and registers every item), a cached item get through the
// host callback, and a get of each class of the CPU tuning group. Each runs
// on a board of its own in a temporary directory; board time is reported
// beside wall time (the overclocking mailbox's waits are board time).
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/nexd/control.h"
#include "platform/qelma/qelma_host.h"
#include "tools/boardctl/host.h"

namespace {

class TempBoard {
public:
    TempBoard()
    {
        char pattern[] = "/tmp/plugin-bench-XXXXXX";
        if (mkdtemp(pattern)) {
            root_ = pattern;
            // Only vboard create makes a board for the tools; the benchmark makes its own.
            std::string error;
            (void)vboard::CreateBoard(Dir(), "", &error);
            vboard::CloseBoard();
        }
    }
    ~TempBoard()
    {
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }
    [[nodiscard]] std::string Dir() const { return (root_ / "board").string(); }

private:
    std::filesystem::path root_;
};

// Board time spent per iteration, next to the wall time Google Benchmark reports.
void ReportBoardTime(benchmark::State& state, uint64_t startMs)
{
    state.counters["board_ms"] = benchmark::Counter(static_cast<double>(vboard::BoardTimeMs() - startMs),
        benchmark::Counter::kAvgIterations);
}

void BM_Attach(benchmark::State& state)
{
    TempBoard board;
    std::string error;
    if (!vboard::UseBoard(board.Dir(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::string plugin = boardctl::DefaultPluginPath();
    uint64_t startMs = vboard::BoardTimeMs();
    for (auto _ : state) {
        qelma::ClearRegistrations();
        void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            state.SkipWithError(dlerror());
            return;
        }
        // A library that stayed loaded would not attach again and register nothing.
        if (qelma::Registered().empty()) {
            dlclose(library);
            state.SkipWithError("the plug-in registered no items: it was not unloaded");
            return;
        }
        benchmark::DoNotOptimize(qelma::Registered().size());
        qelma::ClearRegistrations();
        dlclose(library);
    }
    ReportBoardTime(state, startMs);
}
BENCHMARK(BM_Attach)->Unit(benchmark::kMicrosecond);

// A get of an item that answers from its cache (or a constant) after the
// first read, through the item's get callback as the host calls it.
void BM_CachedGet(benchmark::State& state, const char* name)
{
    TempBoard board;
    std::string error;
    auto session = boardctl::Session::Open({ board.Dir(), {}, false }, &error);
    if (!session) {
        state.SkipWithError(error.c_str());
        return;
    }
    const boardctl::Item* item = session->catalogue().Find(name, boardctl::Purpose::Read, &error);
    if (!item) {
        state.SkipWithError(error.c_str());
        return;
    }
    ITEM_STATUS record {};
    item->callbacks.get(&record); // fills the cache
    uint64_t startMs = vboard::BoardTimeMs();
    for (auto _ : state) {
        record.value = 0;
        item->callbacks.get(&record);
        benchmark::DoNotOptimize(record.value);
    }
    if (!boardctl::IsSuccess(record.status))
        state.SkipWithError(boardctl::StatusName(record.status).c_str());
    ReportBoardTime(state, startMs);
}
// "Item flag" is a constant of the system group; "Fast Boot" a cached firmware setting.
BENCHMARK_CAPTURE(BM_CachedGet, item_flag, "Item flag");
BENCHMARK_CAPTURE(BM_CachedGet, fast_boot, "Fast Boot");

// A get of one item of each class of the CPU tuning group, as the host asks
// it: the items that read the processor, its mailbox or a regulator do so on
// every get. The board's firmware picks a core-voltage mode outside 0 to 3,
// so the regulator-driven "CPU Core Voltage" is registered too.
void BM_CpuGet(benchmark::State& state, const char* item)
{
    TempBoard board;
    std::string error;
    const char* modeOutsideRange
        = R"({"nvram": {"variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"fields": {"0x140": 4}}}}})";
    if (!vboard::CreateBoard(board.Dir(), modeOutsideRange, &error, false)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto session = boardctl::Session::Open({ board.Dir(), {}, false }, &error);
    if (!session) {
        state.SkipWithError(error.c_str());
        return;
    }
    const boardctl::Item* found = session->catalogue().Find(item, boardctl::Purpose::Read, &error);
    if (!found) {
        state.SkipWithError(error.c_str());
        return;
    }
    boardctl::Answer answer;
    uint64_t startMs = vboard::BoardTimeMs();
    for (auto _ : state) {
        answer = boardctl::Get(*found);
        benchmark::DoNotOptimize(answer.value);
    }
    if (!boardctl::IsSuccess(answer.status))
        state.SkipWithError(boardctl::StatusName(answer.status).c_str());
    ReportBoardTime(state, startMs);
}
BENCHMARK_CAPTURE(BM_CpuGet, header, "0x030600A0")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, bclk, "BCLK Frequency")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, gt_ratio, "CPU Graphics Frequency")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, core_select, "Physical performance core select")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, turbo_ratio, "Performance Core Ratio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, ring_ratio, "CPU Cache Ratio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, avx_offset, "AVX Offset")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, internal_voltage, "CPU System Agent Voltage(Adaptive)")->Unit(benchmark::kMicrosecond);
// By id: "CPU Core Voltage" and "DRAM Voltage" are also names of monitor readings.
BENCHMARK_CAPTURE(BM_CpuGet, vrm_voltage, "0x03020012")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, misc_voltage, "0x03020015")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuGet, gpio_voltage, "CPU 1.8V Small Rail")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
