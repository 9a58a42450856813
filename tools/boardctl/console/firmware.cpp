/*
 * Runs an external firmware tool in child processes and reports what it says. Check and Info run
 * it to its end on two pipes and return the collected output. StartUpdate puts it on a
 * pseudo-terminal instead and leaves the reading to a thread in Follow, which cuts the output into
 * lines and has ParseProgress pick out the progress reports. That thread and the callers share
 * state_ under mutex_, and State hands out a copy. One update runs at a time, and the destructor
 * waits for it to end.
 */
#include "tools/boardctl/console/firmware.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "tools/text/numbers.h"

namespace boardctl::console {
namespace {

// The tool comes first because Exec uses that entry as the path to run; execv does not search
// PATH. The board option goes before the subcommand and is left out when no directory is given.
std::vector<std::string> ToolArgs(const FirmwareOptions& options, std::vector<std::string> rest)
{
    std::vector<std::string> args { options.tool };
    if (!options.boardDir.empty()) {
        args.push_back("--board");
        args.push_back(options.boardDir);
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// In the child: the tool gets none of the server's sockets and files, and
// the signals the server keeps for its own waiting thread.
[[noreturn]] void Exec(const std::vector<std::string>& args)
{
    ::close_range(3, ~0u, 0);
    // The signal mask survives execv, so a signal left blocked here would stay blocked in the
    // tool.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null pointer. It returns only on failure, and the child then leaves
    // with 127 through _exit, which skips the exit handlers copied from the server.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Reaps the child and gives its exit code, or 128 plus the signal number: a child ended by SIGKILL
// (9) gives 137.
int WaitExit(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs the tool to its end with stdout and stderr on pipes; no shell.
RunResult Run(const std::vector<std::string>& args)
{
    RunResult result;
    int out[2], err[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The
    // copies dup2 makes in the child do not have the flag, so the tool keeps its stdout and
    // stderr.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const int pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        Exec(args);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are polled together, since a tool blocked on one full pipe would never finish the
    // other. End of file arrives only because the parent has closed its own write ends above.
    pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    int open = 2;
    char buffer[4096];
    while (pid > 0 && open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // goes on.
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.output : result.errors).append(buffer, size_t(n));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    // The child is waited for after its output has been read; waiting first could hang on a full
    // pipe.
    if (pid > 0)
        result.exitCode = WaitExit(pid);
    return result;
}

} // namespace

// Accepts a JSON object or a drawn bar. For nullopt, Follow keeps the line as ordinary output.
std::optional<Progress> ParseProgress(std::string_view line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    if (line.front() == '{') {
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return std::nullopt;
        auto text = [&](const char* key) {
            return json.contains(key) && json[key].is_string() ? json[key].get<std::string>() : std::string();
        };
        Progress p;
        p.phase = text("phase");
        p.region = text("region");
        const bool percent = json.contains("percent") && json["percent"].is_number();
        // Without a percent, a line counts only as the start of a region, which needs both names.
        if (!percent && (p.phase.empty() || p.region.empty()))
            return std::nullopt;
        if (p.phase.empty())
            p.phase = std::move(p.region);
        // -1 stands for "no percent given"; Follow replaces it with the last one reported.
        p.percent = percent ? std::clamp(json["percent"].get<int>(), 0, 100) : -1;
        return p;
    }
    // "updating   [#####     ]   12/345 blocks  0x123000"
    static const std::regex bar(R"(^([A-Za-z][A-Za-z ]*?)\s*\[[# ]*\]\s*(\d+)/(\d+) blocks)");
    std::cmatch m;
    if (!std::regex_search(line.data(), line.data() + line.size(), m, bar))
        return std::nullopt;
    // The counts are digits by the pattern; a count too large for a long
    // makes the line no progress line.
    constexpr text::NumberFormat kCount { .max = LONG_MAX };
    auto const doneCount = text::ParseNumber(m[2].str(), kCount);
    auto const totalCount = text::ParseNumber(m[3].str(), kCount);
    if (!doneCount || !totalCount)
        return std::nullopt;
    Progress p;
    p.phase = m[1].str();
    const long done = long(*doneCount);
    const long total = long(*totalCount);
    // For "12/345 blocks" this is 1200 / 345, cut to 3. A total of 0 gives 0 instead of a division
    // by zero.
    p.percent = total > 0 ? int(std::clamp(done * 100 / total, 0L, 100L)) : 0;
    return p;
}

Firmware::Firmware(FirmwareOptions options) : options_(std::move(options)) { }

// Follow uses this object, so destruction blocks until the tool has ended.
Firmware::~Firmware()
{
    if (thread_.joinable())
        thread_.join();
}

RunResult Firmware::Check(const std::string& capsule) const { return Run(ToolArgs(options_, { "--json", "check", capsule })); }

RunResult Firmware::Info() const { return Run(ToolArgs(options_, { "--json", "info" })); }

bool Firmware::StartUpdate(const std::string& capsule, std::string* error)
{
    std::lock_guard lock(mutex_);
    if (state_.running) {
        *error = "an update is running";
        return false;
    }
    // The thread of a finished update is still joinable, and assigning over it would end the
    // program. Joining under the lock cannot deadlock: running is false, so Follow has already
    // released the mutex for the last time.
    if (thread_.joinable())
        thread_.join();
    // The tool reports its progress as JSON lines on stderr; it runs on a
    // terminal so that its output is not held back in a pipe's buffer.
    int fd = -1;
    winsize size {};
    size.ws_col = 200;
    size.ws_row = 50;
    const auto args = ToolArgs(options_, { "--progress=json", "update", capsule });
    const int pid = ::forkpty(&fd, nullptr, nullptr, &size);
    if (pid < 0) {
        *error = std::string("cannot start the update tool: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0)
        Exec(args);
    // Cleared only once the fork has worked, so a failed start keeps the last update's result. The
    // new thread cannot store a line before this lock is released.
    state_ = UpdateState {};
    state_.running = true;
    thread_ = std::thread([this, fd, pid] { Follow(fd, pid); });
    return true;
}

void Firmware::Follow(int fd, int pid)
{
    // Carries an unfinished line from one read to the next.
    std::string pending;
    char buffer[4096];
    auto takeLine = [&](std::string line) {
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Taken per line, not around the read, so State can answer while the tool is silent.
        std::lock_guard lock(mutex_);
        if (auto p = ParseProgress(line)) {
            // A region's start carries no percent; a percent line names no
            // region: each goes on from the last report.
            if (p->percent < 0)
                p->percent = state_.progress.percent;
            if (p->region.empty() && p->phase == state_.progress.phase)
                p->region = state_.progress.region;
            // The history grows only when the phase or percent changes; a new region alone shows
            // just in progress.
            if (state_.history.empty() || state_.history.back().phase != p->phase || state_.history.back().percent != p->percent)
                state_.history.push_back(*p);
            state_.progress = *p;
        } else if (!line.empty()) {
            state_.output += line + "\n";
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO once the child has closed the terminal
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            // A carriage return also ends a line, so each redraw of a bar is seen. The empty line
            // that "\r\n" leaves is dropped by takeLine.
            if (c == '\r' || c == '\n') {
                takeLine(std::move(pending));
                pending.clear();
            } else {
                pending += c;
            }
        }
    }
    // The last line may have come without a line end.
    takeLine(std::move(pending));
    ::close(fd);
    // Waits before taking the lock, as the tool may close its terminal some time before it exits.
    const int code = WaitExit(pid);
    std::lock_guard lock(mutex_);
    state_.running = false;
    state_.finished = true;
    state_.exitCode = code;
    // A failed update keeps the percent it reached.
    if (code == 0)
        state_.progress.percent = 100;
}

UpdateState Firmware::State()
{
    std::lock_guard lock(mutex_);
    return state_;
}

} // namespace boardctl::console
