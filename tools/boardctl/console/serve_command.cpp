// `boardctl serve`: opens the board, makes the token, keeps it in a file only
// this user can read, prints the address to open and serves until SIGINT or
// SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/boardctl/console/backend.h"
#include "tools/boardctl/console/firmware.h"
#include "tools/boardctl/console/server.h"
#include "tools/boardctl/exit_codes.h"
#include "tools/host/loader.h"
#include "tools/text/numbers.h"

namespace boardctl::console {
namespace {

// Runs the serve subcommand in two steps: AddServeCommand binds the command-line flags to a
// ServeOptions, and RunServe, called with the parsed values, does the rest. RunServe refuses bad
// options first, then opens the backend, blocks the stop signals, binds the server, writes the
// token file and only then blocks in the server's loop. A second thread waits for a signal and
// stops that loop. The backend and the firmware object are locals declared ahead of the server
// that refers to them, so they are destroyed after it.
struct Listen {
    std::string address;
    int port = 0;
};

std::optional<Listen> ParseListen(const std::string& text, std::string* error)
{
    size_t const colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        *error = fmt::format("--listen {}: give ADDR:PORT", text);
        return std::nullopt;
    }
    Listen listen { text.substr(0, colon), 0 };
    std::string const port = text.substr(colon + 1);
    // As strtol reads it: leading white space and a sign ("-0" is port 0).
    auto const n = text::ParseNumber(port,
        { .blanks = text::Blanks::Leading, .sign = text::Sign::Signed, .max = 65535 });
    if (!n) {
        *error = fmt::format("--listen {}: {} is not a port", text, port);
        return std::nullopt;
    }
    listen.port = int(*n);
    return listen;
}

// fwflash next to boardctl, or in the build tree beside it.
std::string FindFwflash()
{
    // The variable wins without a check that the file exists; an empty value counts as unset.
    if (const char* env = std::getenv("BOARDCTL_FWFLASH"); env && *env)
        return env;
    std::filesystem::path const dir = host::ProgramDir();
    for (auto const& candidate : { dir / "fwflash", dir.parent_path() / "fwflash" / "fwflash" })
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    return "fwflash";
}

std::string DefaultTokenFile()
{
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return fmt::format("{}/boardctl-serve.token", run);
    const char* home = std::getenv("HOME");
    return fmt::format("{}/.local/state/boardctl/serve.token", home && *home ? home : "/tmp");
}

// Written 0600 whatever the umask, never through a link an attacker left there.
bool WriteTokenFile(const std::string& path, const std::string& text, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // O_EXCL below fails on an existing file, so one left by an earlier run has to go first.
    // Errors in ec are not looked at here: what they cause shows up when open fails.
    std::filesystem::remove(path, ec);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands left of && so that the descriptor is closed even when the write failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        *error = fmt::format("cannot write the token file {}", path);
    return ok;
}

} // namespace

// The parser keeps references to the fields of options and fills them during parsing, so options
// must outlive app's parse.
ServeCommand AddServeCommand(CLI::App& app, ServeOptions& options)
{
    ServeCommand command;
    command.app = app.add_subcommand("serve", "the board console: a local web page with live sensors, items, fans, profiles and firmware updates");
    command.app->add_flag("--hardware", options.hardware, "the machine's own board instead of a virtual one (not in this build)");
    command.app->add_option("--listen", options.listen, "ADDR:PORT to listen on (default 127.0.0.1:8740; port 0 picks one)");
    command.app->add_option("--token-file", options.tokenFile, "where the token is kept (default $XDG_RUNTIME_DIR/boardctl-serve.token)");
    command.app->add_option("--fwflash", options.fwflash, "path of the fwflash tool (default: next to boardctl)");
    command.app->add_option("--threads", options.threads, "worker threads (default 8)")->check(CLI::Range(2, 64));
    command.app->add_option("--poll", options.pollSeconds, "seconds between the page's sensor polls (default 1)")->check(CLI::Range(0.2, 60.0));
    command.app->footer("The address printed carries a token made at start; the page keeps it in a cookie.\n"
                        "Every API request needs it (or \"Authorization: Bearer TOKEN\").");
    return command;
}

int RunServe(const std::string& boardDir, const std::string& pluginPath, const ServeOptions& options)
{
    if (options.hardware) {
        fmt::print(stderr, "boardctl: serve: this build drives the virtual board only; --hardware is not available\n");
        return kNoBoard;
    }
    std::string error;
    auto listen = ParseListen(options.listen, &error);
    if (!listen) {
        fmt::print(stderr, "boardctl: {}\n", error);
        return kBadInput;
    }
    if (listen->address != "127.0.0.1" && listen->address != "localhost")
        fmt::print(stderr, "boardctl: warning: listening on {}: other machines can reach the console; anyone with the token controls the board\n",
            listen->address);
    if (listen->address == "localhost")
        listen->address = "127.0.0.1";

    BackendOptions backendOptions { boardDir, pluginPath, true };
    auto backend = Backend::Open(backendOptions, &error);
    if (!backend) {
        fmt::print(stderr, "boardctl: {}\n", error);
        return kNoBoard;
    }
    Firmware firmware({ options.fwflash.empty() ? FindFwflash() : options.fwflash, backend->BoardDir() });

    // Signals go to the waiting thread only, not to the server's workers.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the server's threads start, since a new thread inherits the mask; sigwait
    // also needs the signals blocked.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string const token = MakeToken();
    Server server(*backend, firmware, token, Limits {}, options.pollSeconds);
    // Binding comes before the address is built: with port 0 the real port is known only
    // afterwards, through Port().
    if (!server.Bind(listen->address, listen->port, options.threads, &error)) {
        fmt::print(stderr, "boardctl: {}\n", error);
        return kBadInput;
    }
    // A wildcard bind answers on loopback too, and a browser opens no 0.0.0.0 address.
    std::string const host = listen->address == "0.0.0.0" ? "127.0.0.1" : listen->address;
    std::string const url = fmt::format("http://{}:{}/?token={}", host, server.Port(), token);
    std::string const tokenFile = options.tokenFile.empty() ? DefaultTokenFile() : options.tokenFile;
    if (!WriteTokenFile(tokenFile, url + "\n", &error)) {
        fmt::print(stderr, "boardctl: {}\n", error);
        return kBadInput;
    }
    fmt::print("board console of {}\nopen {}\n(the address is also in {})\n", backend->BoardDir(), url, tokenFile);
    // Run below blocks, and a piped stdout would hold the address back in its buffer until exit.
    std::fflush(stdout);

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    });
    server.Run();
    // Run also ends when the server fails; wake the waiter then.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // A joinable std::thread must be joined before it is destroyed, and the waiter uses
    // stopSignals and server by reference.
    waiter.join();
    // The token is made anew at each start, so the file is useless once the server has stopped.
    std::error_code ec;
    std::filesystem::remove(tokenFile, ec);
    return kOk;
}

} // namespace boardctl::console
