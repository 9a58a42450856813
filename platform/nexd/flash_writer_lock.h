// The one writer of a board's flash: every process that writes the flash (an
// update host, `vboard image --install`, a power cycle that applies a staged
// capsule) holds this lock for its whole run, and a second one is refused at
// once, told who holds it. The lock is an flock on "flash-writer.lock" in
// the board directory, so it goes with its holder however that ends; the
// holder's process id and command are kept beside it in
// "flash-writer.holder" (a lock on Windows also bars reading the locked file).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/platform.h"

namespace vboard {

struct FlashWriter {
    long pid = 0;
    std::string command;
};

class PLATFORM_IMPORT FlashWriterLock {
public:
    enum class Outcome { Taken, Busy, Failed };

    // Takes the lock of the board in dir without waiting. Busy: *holder
    // names the running writer (pid 0 when it has not written its name yet).
    // Failed: *error says why the lock file could not be opened. Taking it
    // again in a process that holds it succeeds (the holds nest).
    static Outcome Take(const std::string& dir, const std::string& command, std::unique_ptr<FlashWriterLock>* lock,
        FlashWriter* holder, std::string* error);
    // The running writer of the board in dir, if there is one.
    [[nodiscard]] static std::optional<FlashWriter> Holder(const std::string& dir);
    ~FlashWriterLock();
    FlashWriterLock(const FlashWriterLock&) = delete;
    FlashWriterLock& operator=(const FlashWriterLock&) = delete;

private:
    explicit FlashWriterLock(std::string key) : key_(std::move(key)) { }
    std::string key_;
};

// "pid 1234 (fwflash update new.cap)", or "another process" when it is not known.
[[nodiscard]] PLATFORM_IMPORT std::string DescribeFlashWriter(const FlashWriter& writer);

} // namespace vboard
