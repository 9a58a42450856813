#include "platform/nexd/board_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vboard {
namespace {

// Eight letters with no terminating zero, so it has to be compared with memcmp and not as a C
// string.
constexpr char kMagic[8] = {'V', 'B', 'S', 'H', 'A', 'R', 'E', 'D'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFirstSection = BoardDir::kFirstSection;
// Ties three places together: WriteFileAtomically puts it in temporary names (x.vbtmp.1234 for
// process 1234), Open deletes files that carry it, and ListFiles hides them. A store name must not
// contain it.
constexpr char kTempMarker[] = ".vbtmp.";

// Reads errno, so it has to be called before a close or unlink can overwrite the value.
std::string Errno(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// A rename or removal is durable only once the directory itself is synced. This is best effort,
// and callers are not told of a failure.
void SyncDirectory(const std::filesystem::path& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

using OpenDirs = ExitList<BoardDir, &BoardDir::FlushSmallFiles>;

void InitShared(void* map)
{
    // Clears the section table along with the registers, so each later Section call creates its
    // block anew and the device gets reset.
    std::memset(map, 0, BoardDir::kSharedSize);
    SharedHeader& h = *static_cast<SharedHeader*>(map);
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.nextFree = kFirstSection;
}

// Whether a section entry lies inside the allocated part of the page and is
// aligned for the register blocks kept there.
bool SectionInBounds(const SharedSectionEntry& entry, uint32_t nextFree)
{
    // The sum is widened to 64 bits so that it cannot wrap: offset 0xFFFFFFC0 plus size 0x80 would
    // be 0x40 in 32 bits and pass as in bounds.
    return entry.offset >= kFirstSection && entry.offset % BoardDir::kSectionAlign == 0
        && uint64_t(entry.offset) + entry.size <= nextFree && nextFree <= BoardDir::kSharedSize;
}

} // namespace

// Returns nothing for a sound page and otherwise a description of the first problem found. The
// order matters: the size is checked before the header is copied, and sectionCount before it
// bounds the loop over the table.
std::optional<std::string> CheckSharedPage(std::span<const uint8_t> page)
{
    if (page.size() != BoardDir::kSharedSize)
        return std::to_string(page.size()) + " bytes, expected " + std::to_string(BoardDir::kSharedSize);
    SharedHeader h;
    // Works on a copy because the page may be a live mapping; all checks then see the same values
    // even if another process writes meanwhile.
    std::memcpy(&h, page.data(), sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0)
        return std::string("not a board's shared page (no VBSHARED mark)");
    if (h.version != kVersion)
        return "version " + std::to_string(h.version) + ", expected " + std::to_string(kVersion);
    if (h.sectionCount > std::size(h.sections))
        return std::to_string(h.sectionCount) + " sections, at most " + std::to_string(std::size(h.sections));
    if (h.nextFree < kFirstSection || h.nextFree > BoardDir::kSharedSize || h.nextFree % BoardDir::kSectionAlign != 0)
        return "its free space starts at " + std::to_string(h.nextFree) + ", outside " + std::to_string(kFirstSection)
            + " .. " + std::to_string(BoardDir::kSharedSize) + " (or unaligned)";
    for (uint32_t i = 0; i < h.sectionCount; ++i) {
        const SharedSectionEntry& e = h.sections[i];
        // The name must end inside its field, since the messages below print it as a C string.
        if (std::memchr(e.name, 0, sizeof e.name) == nullptr || e.name[0] == 0)
            return "section " + std::to_string(i) + " has no name";
        if (!SectionInBounds(e, h.nextFree))
            return "section " + std::to_string(i) + " (" + e.name + ") at offset " + std::to_string(e.offset) + ", size "
                + std::to_string(e.size) + " lies outside the allocated " + std::to_string(kFirstSection) + " .. "
                + std::to_string(h.nextFree) + " (or is unaligned)";
        for (uint32_t j = 0; j < i; ++j) {
            const SharedSectionEntry& o = h.sections[j];
            // Ranges are half open, so neighbours do not clash: with size 64 at offsets 1024 and
            // 1088, 1088 < 1088 is false and there is no overlap.
            if (e.offset < uint64_t(o.offset) + o.size && o.offset < uint64_t(e.offset) + e.size)
                return "sections " + std::to_string(j) + " and " + std::to_string(i) + " overlap";
        }
    }
    return std::nullopt;
}

namespace {

// pread or pwrite until all of length bytes are moved.
template <typename Byte, typename Transfer>
bool TransferAll(Transfer transfer, int fd, Byte* bytes, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t done = transfer(fd, bytes, length, off_t(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= size_t(done);
        offset += uint64_t(done);
    }
    return true;
}

} // namespace

bool PwriteAll(int fd, const void* data, size_t length, uint64_t offset)
{
    return TransferAll(::pwrite, fd, static_cast<const uint8_t*>(data), length, offset);
}

bool PreadAll(int fd, void* data, size_t length, uint64_t offset)
{
    return TransferAll(::pread, fd, static_cast<uint8_t*>(data), length, offset);
}

bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string* error)
{
    return WriteFileAtomically(path, [&](int fd) { return PwriteAll(fd, bytes.data(), bytes.size(), 0); }, error);
}

bool WriteFileAtomically(const std::filesystem::path& path, const std::function<bool(int fd)>& write, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::path temp = path;
    temp += std::string(kTempMarker) + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = Errno("cannot create", temp);
        return false;
    }
    bool ok = write(fd) && ::fsync(fd) == 0;
    if (!ok && error)
        *error = Errno("cannot write", temp);
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        if (error)
            *error = Errno("cannot replace", path);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncDirectory(path.parent_path());
    return true;
}

std::unique_ptr<BoardDir> BoardDir::Open(const std::filesystem::path& dir, std::string* error, StoreMode mode)
{
    std::unique_ptr<BoardDir> self(new BoardDir);
    self->path_ = dir;
    self->mode_ = mode;
    OpenDirs::Add(self.get());
    self->lockFd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (self->lockFd_ < 0) {
        if (error)
            *error = Errno("cannot open", dir / "lock");
        return nullptr;
    }
    Lock lock(*self);

    // Temporary files are only ever written under the lock, so any found now
    // were left by a process that died while writing.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().filename().string().find(kTempMarker) != std::string::npos)
            std::filesystem::remove(it->path(), ec);
    }

    const auto sharedPath = dir / "shared";
    self->sharedFd_ = ::open(sharedPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (self->sharedFd_ < 0) {
        if (error)
            *error = Errno("cannot open", sharedPath);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(self->sharedFd_, &st) != 0) {
        if (error)
            *error = Errno("cannot open", sharedPath);
        return nullptr;
    }
    // An empty shared file is a board whose registers were never made (a new
    // board, or one whose shared page was removed: it powers on). Anything
    // else must be a sound shared page.
    const bool fresh = st.st_size == 0;
    std::string damage;
    if (!fresh && st.st_size != static_cast<off_t>(kSharedSize))
        damage = std::to_string(st.st_size) + " bytes, expected " + std::to_string(kSharedSize);
    if ((fresh || !damage.empty()) && (fresh || mode != StoreMode::Check) && ::ftruncate(self->sharedFd_, 0) == 0
        && ::ftruncate(self->sharedFd_, kSharedSize) != 0) {
        if (error)
            *error = Errno("cannot size", sharedPath);
        return nullptr;
    }
    if (!damage.empty() && mode == StoreMode::Check) {
        if (error)
            *error = sharedPath.string() + " is damaged: " + damage + " (vboard repair makes it anew)";
        return nullptr;
    }
    void* map = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, self->sharedFd_, 0);
    if (map == MAP_FAILED) {
        if (error)
            *error = Errno("cannot map", sharedPath);
        return nullptr;
    }
    self->header_ = static_cast<SharedHeader*>(map);
    if (fresh || !damage.empty()) {
        InitShared(map);
        if (!damage.empty())
            self->NoteRepaired("shared: " + damage);
    } else if (auto problem = CheckSharedPage({static_cast<const uint8_t*>(map), kSharedSize})) {
        if (mode == StoreMode::Check) {
            if (error)
                *error = sharedPath.string() + " is damaged: " + *problem + " (vboard repair makes it anew)";
            return nullptr;
        }
        InitShared(map);
        if (mode == StoreMode::Repair)
            self->NoteRepaired("shared: " + *problem);
    }
    return self;
}

BoardDir::~BoardDir()
{
    OpenDirs::Remove(this);
    if (lockFd_ >= 0)
        FlushSmallFiles();
    if (header_)
        ::munmap(header_, kSharedSize);
    if (sharedFd_ >= 0)
        ::close(sharedFd_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

BoardDir::Lock::Lock(BoardDir& dir)
    : dir_(dir)
{
    // The mutex keeps out other threads of this process, which share lockFd_ and so are not held
    // apart by flock; flock keeps out other processes. The mutex also guards lockDepth_. Nested
    // locks just raise the depth: OverwriteSmallFile calling WriteFile goes from 1 to 2 and back
    // while the file lock stays held.
    dir_.mutex_.lock();
    if (dir_.lockDepth_++ == 0) {
        while (::flock(dir_.lockFd_, LOCK_EX) != 0 && errno == EINTR) { }
    }
}

BoardDir::Lock::~Lock()
{
    // The file lock goes before the mutex. In the reverse order another thread could enter at
    // depth 0 and take the file lock, only to have it dropped here.
    if (--dir_.lockDepth_ == 0)
        ::flock(dir_.lockFd_, LOCK_UN);
    dir_.mutex_.unlock();
}

// Processes that ask for the same name and size get the same block, with its content kept. A new
// name, or a known name with another size, gets a zeroed block and *created set. Returns null when
// the table or page has no room, the name does not fit, or the bookkeeping is out of bounds.
void* BoardDir::Section(const std::string& name, size_t size, bool* created)
{
    Lock lock(*this);
    SharedHeader& h = *header_;
    // Rounds up to a multiple of 64, so 100 becomes 128 and 64 stays 64. Only nextFree moves by
    // the rounded size; the entry records the exact size, which later calls must match.
    const size_t rounded = (size + 63) & ~size_t(63);
    SharedSectionEntry* entry = nullptr;
    for (uint32_t i = 0; i < h.sectionCount && i < std::size(h.sections); ++i) {
        if (std::strncmp(h.sections[i].name, name.c_str(), sizeof h.sections[i].name) == 0) {
            entry = &h.sections[i];
            break;
        }
    }
    // The table was checked when the board was opened; check the entry again,
    // as another process may have changed the file since.
    const uint32_t nextFree = h.nextFree;
    if (entry && entry->size == size) {
        if (!SectionInBounds(*entry, nextFree))
            return nullptr;
        *created = false;
        return reinterpret_cast<uint8_t*>(header_) + entry->offset;
    }
    // All refusals come before the first change, so a failed request leaves the table as it was.
    if (nextFree < kFirstSection || nextFree % kSectionAlign != 0 || uint64_t(nextFree) + rounded > kSharedSize || (!entry && h.sectionCount >= std::size(h.sections)) || name.size() >= sizeof entry->name)
        return nullptr;
    // A section whose size changed keeps its table entry but moves to fresh space; its former
    // bytes are not reused.
    if (!entry) {
        entry = &h.sections[h.sectionCount++];
        std::memset(entry->name, 0, sizeof entry->name);
        std::memcpy(entry->name, name.data(), name.size());
    }
    entry->offset = h.nextFree;
    entry->size = static_cast<uint32_t>(size);
    h.nextFree += static_cast<uint32_t>(rounded);
    uint8_t* block = reinterpret_cast<uint8_t*>(header_) + entry->offset;
    std::memset(block, 0, size);
    *created = true;
    return block;
}

// An empty file gives an empty vector, while a file that cannot be opened or read gives no value.
// No lock is taken: if WriteFile replaces the file meanwhile, the open descriptor still reads the
// old one to its end.
std::optional<std::vector<uint8_t>> BoardDir::ReadFile(const std::string& name) const
{
    const auto path = path_ / name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0)
                return std::nullopt;
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

bool BoardDir::WriteFile(const std::string& name, std::span<const uint8_t> bytes, std::string* error)
{
    return WriteFile(name, [&](int fd) { return PwriteAll(fd, bytes.data(), bytes.size(), 0); }, error);
}

bool BoardDir::WriteFile(const std::string& name, const std::function<bool(int fd)>& write, std::string* error)
{
    Lock lock(*this);
    if (!WriteFileAtomically(path_ / name, write, error))
        return false;
    ++fileWrites_;
    std::atomic_ref<uint32_t>(header_->storeGeneration).fetch_add(1);
    return true;
}

bool BoardDir::OverwriteSmallFile(const std::string& name, std::span<const uint8_t> bytes, std::string* error)
{
    constexpr size_t kSector = 512;
    Lock lock(*this);
    const auto path = path_ / name;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (bytes.size() > kSector || ec || size != bytes.size())
        return WriteFile(name, bytes, error);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return WriteFile(name, bytes, error);
    const bool known = std::any_of(unflushed_.begin(), unflushed_.end(), [&](const Unflushed& file) { return file.name == name; });
    std::vector<uint8_t> before(bytes.size());
    if (!known && !PreadAll(fd, before.data(), before.size(), 0)) {
        ::close(fd);
        return WriteFile(name, bytes, error);
    }
    ssize_t written = -1;
    while ((written = ::pwrite(fd, bytes.data(), bytes.size(), 0)) < 0 && errno == EINTR) { }
    const bool ok = written == static_cast<ssize_t>(bytes.size());
    if (!ok && error)
        *error = Errno("cannot write", path);
    ::close(fd);
    if (!known)
        unflushed_.push_back({name, std::move(before)});
    // Readers learn of the change from the generation, whatever the file's times say.
    std::atomic_ref<uint32_t>(header_->storeGeneration).fetch_add(1);
    if (ok)
        ++fileWrites_;
    return ok;
}

void BoardDir::FlushSmallFiles()
{
    Lock lock(*this);
    for (const Unflushed& file : unflushed_) {
        const int fd = ::open((path_ / file.name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::vector<uint8_t> now(file.before.size());
        if (!PreadAll(fd, now.data(), now.size(), 0) || now != file.before)
            (void)::fdatasync(fd);
        ::close(fd);
    }
    unflushed_.clear();
}

bool BoardDir::RemoveFile(const std::string& name)
{
    Lock lock(*this);
    std::error_code ec;
    // False covers both a file that was not there and one that could not be removed; the
    // generation stays put in either case.
    bool removed = std::filesystem::remove(path_ / name, ec);
    if (removed) {
        SyncDirectory((path_ / name).parent_path());
        std::atomic_ref<uint32_t>(header_->storeGeneration).fetch_add(1);
    }
    return removed;
}

std::vector<std::string> BoardDir::ListFiles(const std::string& subdir) const
{
    std::vector<std::string> names;
    std::error_code ec;
    // A missing subdirectory sets ec and yields an empty list. Temporary files are skipped because
    // no lock is held here, so another process may be in the middle of a write.
    for (const auto& entry : std::filesystem::directory_iterator(path_ / subdir, ec)) {
        const auto file = entry.path().filename().string();
        if (entry.is_regular_file(ec) && file.find(kTempMarker) == std::string::npos)
            names.push_back(file);
    }
    // Directory order is unspecified; sorting gives callers the same order each time.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vboard
