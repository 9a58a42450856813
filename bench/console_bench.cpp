// An item set through the console's API beside the same set in-process, the
// way `boardctl set` makes it (lookup, parse, set, read-back).
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/control.h"
#include "tools/boardctl/console/backend.h"
#include "tools/boardctl/console/firmware.h"
#include "tools/boardctl/console/server.h"

namespace {

using namespace boardctl::console;

// Holds one live console server on a fresh temporary board, with the objects the server needs. The
// constructor builds them in order of dependence and aborts if the board, backend or bind fails.
struct Console {
    Console()
    {
        char pattern[] = "/tmp/console-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::string error;
        if (!vboard::CreateBoard((dir / "board").string(), "", &error))
            std::abort();
        backend = Backend::Open({ (dir / "board").string(), "", true }, &error);
        if (!backend)
            std::abort();
        firmware = std::make_unique<Firmware>(FirmwareOptions { "fwflash", backend->BoardDir() });
        token = MakeToken();
        Limits limits;
        limits.burst = 1000000;
        limits.perSecond = 1000000;
        server = std::make_unique<Server>(*backend, *firmware, token, limits, 1.0);
        // Port 0 lets the system pick a free port, so clients must ask Port() for the number.
        if (!server->Bind("127.0.0.1", 0, 4, &error))
            std::abort();
        thread = std::thread([this] { server->Run(); });
        // Run starts on another thread, so this polls until a request gets a response. Any HTTP
        // status ends the wait, since only a missing response makes the result false.
        while (!httplib::Client("127.0.0.1", server->Port()).Get("/app.css"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Console()
    {
        // Stop must precede join, which waits for Run to return. The server goes before the
        // backend it was built on, and the board's directory goes last.
        server->Stop();
        thread.join();
        server.reset();
        backend.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<Firmware> firmware;
    std::unique_ptr<Server> server;
    std::string token;
    std::thread thread;
};

// The first call builds the console, before the caller's timed loop. Both benchmarks then share
// one board and server until exit.
Console& Shared()
{
    static Console console;
    return console;
}

const char* const kLevels[] = { "Level 2", "Level 3" };

void SetInProcess(benchmark::State& state)
{
    Console& c = Shared();
    // Its low bit picks the level: 0, 1, 2 give "Level 2", "Level 3", "Level 2", so successive
    // sets always ask for a different value.
    size_t i = 0;
    for (auto _ : state) {
        // Arg 1: saved and applied (the saved value read back from a fresh
        // attach); 0: applied only (read back from the item).
        auto out = c.backend->Set({ "CPU Load-line Calibration", kLevels[i++ & 1], state.range(0) != 0, true, false });
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(SetInProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void SetThroughApi(benchmark::State& state)
{
    Console& c = Shared();
    // One kept-alive client serves the whole loop, so connection setup is not paid on each set.
    // TCP_NODELAY keeps small writes from waiting to be merged.
    httplib::Client client("127.0.0.1", c.server->Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers const headers = { { "Cookie", "boardctl_token=" + c.token },
        { "Origin", "http://127.0.0.1:" + std::to_string(c.server->Port()) } };
    size_t i = 0;
    for (auto _ : state) {
        // Building the JSON is timed too, as part of the cost of a set through the API.
        std::string const body = nlohmann::json({ { "item", "CPU Load-line Calibration" }, { "value", kLevels[i++ & 1] },
                                                    { "save", state.range(0) != 0 }, { "apply", true } }).dump();
        auto res = client.Post("/api/set", headers, body, "application/json");
        if (!res || res->status != 200)
            state.SkipWithError("the API refused the set");
    }
}
BENCHMARK(SetThroughApi)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
