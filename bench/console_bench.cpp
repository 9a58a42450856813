// An item set through the console's API beside the same set in-process, the
// way `boardctl set` makes it (lookup, parse, set, read-back), and a request
// that does not reach the board. server_us: the processor time of the
// server's threads per request.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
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

double CpuSeconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The processor time the server's threads take per request: the process's
// time less the client's (this thread's).
struct ServerCpu {
    double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double client = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    void Report(benchmark::State& state) const
    {
        double const server = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client);
        state.counters["server_us"] = benchmark::Counter(server * 1e6 / double(state.iterations()));
    }
};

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

// A client that sends each request whole, headers and body in one write, as
// the page's fetch does with a small body, on one kept-alive connection, and
// accepts the encodings a browser accepts.
class PageClient {
public:
    explicit PageClient(int port) : port_(port) { Connect(); }
    ~PageClient() { ::close(fd_); }
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // The status of the answer; its body in *body. 0 when the connection failed.
    int Send(std::string_view method, std::string_view path, const std::string& cookie, std::string_view json, std::string* body)
    {
        std::string request = fmt::format(
            "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nCookie: {}\r\n", method, path, port_, cookie);
        if (method == "POST")
            request += fmt::format("Origin: http://127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n", port_,
                json.size());
        request += "\r\n";
        request += json;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return 0;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return 0;
        int const status = std::atoi(buffer_.c_str() + 9);
        size_t length = 0;
        if (size_t const at = buffer_.find("Content-Length: "); at < end)
            length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < end + 4 + length)
            if (!Fill())
                return 0;
        body->assign(buffer_, end + 4, length);
        // The server ends a connection after its keep-alive count; the next
        // request goes on a new one, as a browser's would.
        if (buffer_.find("Connection: close") < end)
            Connect();
        else
            buffer_.erase(0, end + 4 + length);
        return status;
    }

private:
    void Connect()
    {
        if (fd_ >= 0)
            ::close(fd_);
        buffer_.clear();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int const one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
    }
    bool Fill()
    {
        char chunk[16384];
        ssize_t const n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    int port_;
    int fd_ = -1;
    std::string buffer_;
};

std::string SetBody(size_t i, bool save)
{
    return nlohmann::json({ { "item", "CPU Load-line Calibration" }, { "value", kLevels[i & 1] }, { "save", save }, { "apply", true } })
        .dump();
}

void SetThroughApi(benchmark::State& state)
{
    Console& c = Shared();
    PageClient client(c.server->Port());
    std::string const cookie = "boardctl_token=" + c.token;
    std::string answer;
    size_t i = 0;
    ServerCpu const cpu;
    for (auto _ : state) {
        if (client.Send("POST", "/api/set", cookie, SetBody(i++, state.range(0) != 0), &answer) != 200)
            state.SkipWithError("the API refused the set");
    }
    cpu.Report(state);
}
BENCHMARK(SetThroughApi)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The same through cpp-httplib's client, which writes a request's headers and
// its body apart (two segments, each waking the server).
void SetThroughHttplibClient(benchmark::State& state)
{
    Console& c = Shared();
    httplib::Client client("127.0.0.1", c.server->Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers const headers = { { "Cookie", "boardctl_token=" + c.token },
        { "Origin", "http://127.0.0.1:" + std::to_string(c.server->Port()) } };
    size_t i = 0;
    ServerCpu const cpu;
    for (auto _ : state) {
        auto res = client.Post("/api/set", headers, SetBody(i++, state.range(0) != 0), "application/json");
        if (!res || res->status != 200)
            state.SkipWithError("the API refused the set");
    }
    cpu.Report(state);
}
BENCHMARK(SetThroughHttplibClient)->Arg(0)->Unit(benchmark::kMicrosecond);

// A request that does not reach the board: what HTTP itself costs a request.
void ApiRoundTrip(benchmark::State& state)
{
    Console& c = Shared();
    PageClient client(c.server->Port());
    std::string const cookie = "boardctl_token=" + c.token;
    std::string answer;
    ServerCpu const cpu;
    for (auto _ : state) {
        if (client.Send("GET", "/api/session", cookie, "", &answer) != 200)
            state.SkipWithError("the API refused the request");
    }
    cpu.Report(state);
}
BENCHMARK(ApiRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
