// Benchmarks of the plug-in as a host drives it: loading it (the attach
// routine builds and registers every item) and a cached item get through the
// host callback. Both run on a board of their own in a temporary directory.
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
        if (mkdtemp(pattern))
            root_ = pattern;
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

} // namespace

BENCHMARK_MAIN();
