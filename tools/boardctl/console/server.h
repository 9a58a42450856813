// `boardctl serve`: the board console, a local web page with its JSON API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace boardctl::console {

class Backend;
class Firmware;

struct ServeOptions {
    std::string listen = "127.0.0.1:8740"; // ADDR:PORT; port 0 picks a free one
    std::string tokenFile;                 // empty: the default place
    std::string fwflash;                   // empty: next to boardctl
    unsigned threads = 8;
    double pollSeconds = 1.0; // sensor poll interval of the page
    bool hardware = false;
};

// The limits a request meets before any of it reaches the board.
struct Limits {
    size_t jsonBody = 64 * 1024;
    size_t profileBody = 512 * 1024;
    size_t capsuleBody = 0; // the one size a capsule has
    unsigned burst = 200;      // requests allowed at once ...
    unsigned perSecond = 100;  // ... and refilled per second
    int readTimeoutSeconds = 5;
    int writeTimeoutSeconds = 5;
};

class Server {
public:
    Server(Backend& backend, Firmware& firmware, std::string token, Limits limits, double pollSeconds);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds ADDR:PORT; false with a message when it cannot.
    [[nodiscard]] bool Bind(const std::string& address, int port, unsigned threads, std::string* error);
    [[nodiscard]] int Port() const;
    // Serves until Stop.
    void Run();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh random token: 32 bytes as hex.
[[nodiscard]] std::string MakeToken();

struct ServeCommand {
    CLI::App* app = nullptr;
};
ServeCommand AddServeCommand(CLI::App& app, ServeOptions& options);
[[nodiscard]] int RunServe(const std::string& boardDir, const std::string& pluginPath, const ServeOptions& options);

} // namespace boardctl::console
