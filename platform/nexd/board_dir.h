// The board directory: what a board keeps between processes and power cycles.
//
//   board.json   the description the board was created from (a merge patch
//                over the built-in default board)
//   lock         the file every process flocks before changing shared files
//   shared       a page mapped by every process that has the board open:
//                board time, change counters, and the device registers
//   *            the persistent stores of the devices (cmos.bin, ...)
//
// Device registers live in the shared page so that a register write costs a
// store into memory, never a file write, and every process sees the same
// registers at once, as it would on one machine. Persistent stores are whole
// files replaced atomically (temporary file, fsync, rename, fsync of the
// directory), so a crash leaves the old or the new content, never a mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/platform.h"

namespace vboard {

// Layout of the first page of the shared file. Fixed-width fields only, so that
// 32-bit and 64-bit processes can share one board.
struct SharedSectionEntry {
    char name[48];
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(SharedSectionEntry) == 56);

struct SharedHeader {
    char magic[8];
    uint32_t version;
    uint32_t sectionCount;
    uint32_t nextFree;
    // Bumped whenever a persistent store file is replaced; a process compares
    // it with the value it last saw to know whether to re-read a store.
    uint32_t storeGeneration;
    // Bumped by every power cycle; a process that sees it change rebuilds its
    // view of board memory.
    uint32_t powerCycles;
    uint32_t reserved0;
    alignas(8) uint64_t clockMs;
    uint64_t reserved1[3];
    SharedSectionEntry sections[64];
};
static_assert(sizeof(SharedHeader) == 64 + 64 * 56);
static_assert(offsetof(SharedHeader, clockMs) == 32);

// What opening a board does with a store that is missing or fails its check.
enum class StoreMode : uint8_t {
    Check,  // refuses the board, naming the store (every open but the two below)
    Create, // writes the store's initial content (a board being created)
    Repair, // writes the store's initial content and notes it (vboard repair)
};

// Why the first page of a shared file is not a board's shared page, or
// nullopt when its header and section table are sound. page is the whole file.
[[nodiscard]] PLATFORM_IMPORT std::optional<std::string> CheckSharedPage(std::span<const uint8_t> page);

class PLATFORM_IMPORT BoardDir {
public:
    // Opens (and, where missing, creates) the lock and the shared file of an
    // existing board directory. A shared file that is not a sound shared page
    // is refused in StoreMode::Check and made anew otherwise.
    static std::unique_ptr<BoardDir> Open(const std::filesystem::path& dir, std::string* error,
        StoreMode mode = StoreMode::Check);
    ~BoardDir();
    BoardDir(const BoardDir&) = delete;
    BoardDir& operator=(const BoardDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

    // The cross-process lock; recursive within the process. Held while a
    // shared file is changed and while a persistent store is read-modified-written.
    class PLATFORM_IMPORT Lock {
    public:
        explicit Lock(BoardDir& dir);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        BoardDir& dir_;
    };

    // Whether this process holds the lock now (a caller inside a locked
    // section cannot wait for another process).
    [[nodiscard]] bool LockedHere() const { return lockDepth_ > 0; }

    [[nodiscard]] SharedHeader& Header() { return *header_; }

    // A named block of device registers in the shared page, zeroed when new.
    // *created tells the caller to load the power-on values. A block whose size
    // changed (a different build of the device) is replaced by a new one.
    void* Section(const std::string& name, size_t size, bool* created);

    // Persistent stores: whole files by name (relative paths; subdirectories
    // are created as needed).
    [[nodiscard]] std::optional<std::vector<uint8_t>> ReadFile(const std::string& name) const;
    bool WriteFile(const std::string& name, std::span<const uint8_t> bytes, std::string* error = nullptr);
    // The same for content that write puts into the new file's descriptor.
    bool WriteFile(const std::string& name, const std::function<bool(int fd)>& write, std::string* error = nullptr);
    // For a store of at most one disk sector whose size does not change: the
    // file is rewritten in place (a write within one sector lands whole or
    // not at all). Any other case goes through WriteFile. Every process sees
    // the new content at once; its data is flushed to the disk later, once
    // for any number of such writes (FlushSmallFiles).
    bool OverwriteSmallFile(const std::string& name, std::span<const uint8_t> bytes, std::string* error = nullptr);
    // Flushes the data of the small files this process rewrote since the
    // last flush (those whose content changed since). The flash calls it before every change of its content, so
    // what was written before a flash change (the CMOS marker of an update in
    // progress) is on the disk before that change can be; it also runs when
    // the board directory closes and when the process exits.
    void FlushSmallFiles();
    bool RemoveFile(const std::string& name);
    // Names of the files directly inside a subdirectory ("" for the top).
    [[nodiscard]] std::vector<std::string> ListFiles(const std::string& subdir) const;
    // Files replaced by this process; lets tests see that a register write
    // costs no file write.
    [[nodiscard]] uint64_t FileWrites() const { return fileWrites_; }

    [[nodiscard]] StoreMode Mode() const { return mode_; }
    // Stores this open wrote anew in StoreMode::Repair, each with the reason.
    void NoteRepaired(std::string what) { repaired_.push_back(std::move(what)); }
    [[nodiscard]] const std::vector<std::string>& Repaired() const { return repaired_; }

    static constexpr size_t kSharedSize = 1u << 20;
    static constexpr uint32_t kFirstSection = 4096;
    static constexpr uint32_t kSectionAlign = 64;

private:
    BoardDir() = default;
    std::filesystem::path path_;
    int lockFd_ = -1;
    int sharedFd_ = -1;
    SharedHeader* header_ = nullptr;
    std::recursive_mutex mutex_;
    int lockDepth_ = 0;
    // Small files rewritten in place and not flushed yet, each with its
    // content before the first of those rewrites: a file back at that
    // content needs no flush.
    struct Unflushed {
        std::string name;
        std::vector<uint8_t> before;
    };
    std::vector<Unflushed> unflushed_;
    uint64_t fileWrites_ = 0;
    StoreMode mode_ = StoreMode::Check;
    std::vector<std::string> repaired_;
};

// The objects of one kind alive in this process, for an exit handler that
// calls atExit on each (the board directories flush their small files, the
// secure-flash devices keep a handed-over capsule). The list is never
// destroyed: the handler runs while static objects go. The first Add
// registers the handler.
template <typename T, void (T::*atExit)()>
class ExitList {
public:
    static void Add(T* object)
    {
        std::lock_guard lock(Get().mutex);
        static const bool registered = std::atexit(&RunAll) == 0;
        (void)registered;
        Get().objects.push_back(object);
    }
    static void Remove(T* object)
    {
        std::lock_guard lock(Get().mutex);
        std::erase(Get().objects, object);
    }

private:
    struct List {
        std::mutex mutex;
        std::vector<T*> objects;
    };
    static List& Get()
    {
        static List* list = new List;
        return *list;
    }
    static void RunAll()
    {
        std::lock_guard lock(Get().mutex);
        for (T* object : Get().objects)
            (object->*atExit)();
    }
};

// Atomic helpers for the shared header (fields are plain integers in the file).
inline uint32_t SharedLoad(uint32_t& field) { return std::atomic_ref<uint32_t>(field).load(); }
inline uint64_t SharedLoad(uint64_t& field) { return std::atomic_ref<uint64_t>(field).load(); }

// Write or read all of length bytes at offset of a file, through
// interruptions; false on an error or, reading, at the file's end.
PLATFORM_IMPORT bool PwriteAll(int fd, const void* data, size_t length, uint64_t offset);
PLATFORM_IMPORT bool PreadAll(int fd, void* data, size_t length, uint64_t offset);

// Writes a file atomically: temporary file in the same directory, fsync,
// rename over the target, fsync of the directory.
PLATFORM_IMPORT bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string* error);
PLATFORM_IMPORT bool WriteFileAtomically(const std::filesystem::path& path, const std::function<bool(int fd)>& write,
                                         std::string* error);

} // namespace vboard
