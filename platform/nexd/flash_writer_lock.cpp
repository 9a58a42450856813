/*
 * Lets one process at a time be the flash writer of a board directory, using a non-blocking flock
 * on a lock file there. The kernel drops that lock when the process ends, so the lock decides who
 * is the writer; a second file only carries the pid and command for messages. Within the process,
 * holds on the same directory share one descriptor and are counted in a map guarded by a mutex.
 * Take adds a hold, the destructor gives one back, and the last one unlocks; Holder only looks.
 */
#include "platform/nexd/flash_writer_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace vboard {
namespace {

constexpr char kLockName[] = "flash-writer.lock";
constexpr char kHolderName[] = "flash-writer.holder";

// The holds of this process, by board directory: the descriptor and how often it is held.
struct Held {
    int fd = -1;
    int depth = 0;
};
std::mutex& HeldMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, Held>& HeldLocks()
{
    static std::map<std::string, Held> held;
    return held;
}

// Resolves links and relative parts so that two spellings of one directory share a map entry;
// otherwise a second Take in this process would open its own descriptor and find the lock busy.
std::string Key(const std::string& dir)
{
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
    return (ec ? std::filesystem::path(dir) : path).string();
}

std::optional<FlashWriter> ReadHolder(const std::filesystem::path& dir)
{
    const auto path = dir / kHolderName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[512];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = 0;
    char* end = nullptr;
    FlashWriter writer;
    // For "4312 update" this gives pid 4312 and command "update". Text that does not start with a
    // number gives pid 0, which DescribeFlashWriter words as another process.
    writer.pid = std::strtol(text, &end, 10);
    if (end && *end == ' ')
        writer.command = std::string(end + 1);
    while (!writer.command.empty() && writer.command.back() == '\n')
        writer.command.pop_back();
    return writer;
}

void WriteHolder(const std::filesystem::path& dir, const std::string& command)
{
    const auto path = dir / kHolderName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = std::to_string(long(::getpid())) + " " + command + "\n";
    (void)::pwrite(fd, text.data(), text.size(), 0);
    ::close(fd);
}

} // namespace

FlashWriterLock::Outcome FlashWriterLock::Take(const std::string& dir, const std::string& command,
    std::unique_ptr<FlashWriterLock>* lock, FlashWriter* holder, std::string* error)
{
    const std::string key = Key(dir);
    std::lock_guard guard(HeldMutex());
    Held& held = HeldLocks()[key];
    // A nested hold needs no file work, and the holder file keeps the first command. lock must
    // come in empty: reset would otherwise run a destructor that waits for the mutex held here.
    if (held.depth > 0) {
        ++held.depth;
        lock->reset(new FlashWriterLock(key));
        return Outcome::Taken;
    }
    const std::filesystem::path path = std::filesystem::path(key) / kLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        HeldLocks().erase(key);
        return Outcome::Failed;
    }
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (rc != 0) {
        const bool busy = errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES;
        if (!busy && error)
            *error = "cannot lock " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        // Entries stay in the map only while held, so a failure removes the one that the lookup
        // above created.
        HeldLocks().erase(key);
        if (busy && holder)
            *holder = ReadHolder(key).value_or(FlashWriter {});
        return busy ? Outcome::Busy : Outcome::Failed;
    }
    held.fd = fd;
    held.depth = 1;
    WriteHolder(key, command);
    lock->reset(new FlashWriterLock(key));
    return Outcome::Taken;
}

std::optional<FlashWriter> FlashWriterLock::Holder(const std::string& dir)
{
    const std::string key = Key(dir);
    {
        std::lock_guard guard(HeldMutex());
        auto it = HeldLocks().find(key);
        if (it != HeldLocks().end() && it->second.depth > 0) {
            FlashWriter self;
            self.pid = long(::getpid());
            return ReadHolder(key).value_or(self);
        }
    }
    const std::filesystem::path path = std::filesystem::path(key) / kLockName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    int rc = 0;
    // A shared lock is refused while a writer has the exclusive one, so this tests for a writer
    // without waiting.
    while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) { }
    std::optional<FlashWriter> writer;
    if (rc != 0)
        writer = ReadHolder(key).value_or(FlashWriter {});
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return writer;
}

FlashWriterLock::~FlashWriterLock()
{
    std::lock_guard guard(HeldMutex());
    auto it = HeldLocks().find(key_);
    if (it == HeldLocks().end() || --it->second.depth > 0)
        return;
    // The holder file goes first: whoever takes the lock next writes its own.
    std::error_code ignored;
    // The lock file itself stays, because deleting it would let a later process lock a new file
    // while another still has the old one locked.
    std::filesystem::remove(std::filesystem::path(key_) / kHolderName, ignored);
    ::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
    HeldLocks().erase(it);
}

std::string DescribeFlashWriter(const FlashWriter& writer)
{
    if (writer.pid <= 0)
        return "another process";
    return "pid " + std::to_string(writer.pid) + (writer.command.empty() ? "" : " (" + writer.command + ")");
}

} // namespace vboard
