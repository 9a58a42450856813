// Firmware updates from the console: the update tool runs as a child
// process (so its one-writer lock applies), the console relays its output.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace boardctl::console {

// One progress report of the update tool: the phase or region it works on
// and how far it got.
struct Progress {
    std::string phase;
    std::string region; // the region the phase works on, when the tool names it
    int percent = 0;    // -1: not reported (a region starts; the percent goes on)
};

// Reads a progress report out of one line of the tool's output: a JSON line
// {"phase": ..., "percent": ...}, {"phase": ..., "region": ..., "offset": ...}
// (a region starts) or {"region": ..., "percent": ...}, or the terminal bar
// "PHASE [###  ] DONE/TOTAL blocks". Nullopt for other lines.
[[nodiscard]] std::optional<Progress> ParseProgress(std::string_view line);

struct FirmwareOptions {
    std::string tool;     // path of the fwflash binary
    std::string boardDir; // passed as --board
};

struct RunResult {
    int exitCode = -1;
    std::string output; // stdout
    std::string errors; // stderr
};

struct UpdateState {
    bool running = false;
    bool finished = false;
    int exitCode = -1;
    Progress progress;
    std::vector<Progress> history; // every phase change and percent seen
    std::string output;            // the tool's text, progress lines left out
};

class Firmware {
public:
    explicit Firmware(FirmwareOptions options);
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    [[nodiscard]] const FirmwareOptions& options() const { return options_; }
    // `fwflash check CAP --json`, run to its end.
    [[nodiscard]] RunResult Check(const std::string& capsule) const;
    // `fwflash info --json`.
    [[nodiscard]] RunResult Info() const;
    // Starts `fwflash update CAP`; false with a message when one is running.
    [[nodiscard]] bool StartUpdate(const std::string& capsule, std::string* error);
    [[nodiscard]] UpdateState State();

private:
    void Follow(int fd, int pid);

    FirmwareOptions options_;
    std::mutex mutex_;
    UpdateState state_;
    std::thread thread_;
};

} // namespace boardctl::console
