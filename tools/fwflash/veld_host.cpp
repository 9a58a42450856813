#include "tools/fwflash/veld_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/name_object.h"
#include "fwupdate/phys_buffer.h"
#include "fwupdate/smi_records.h"
#include "tools/host/loader.h"

#include <fmt/format.h>

namespace fwflash {
namespace {

using fwupdate::kCapsuleGuid;

// Process-wide because the callback receives only the record, with no argument that could lead
// back to a Library object.
std::function<void(const Progress&)> g_progress;

// Set when the kernel tells of a writer waiting for a capsule's lease.
volatile sig_atomic_t g_leaseBroken = 0;

void OnLeaseBreak(int) { g_leaseBroken = 1; }

// A read lease on fd, with the notice of its breaking caught rather than
// ending the process; false where the file system or the file's owner
// does not allow one, or a writer has it open.
bool TakeReadLease(int fd)
{
    static const bool handled = [] {
        struct sigaction action {};
        action.sa_handler = OnLeaseBreak;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(SIGIO, &action, nullptr) == 0;
    }();
    return handled && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

void ProgressTrampoline(void* record)
{
    if (!g_progress)
        return;
    Progress progress {};
    std::memcpy(&progress, record, sizeof progress);
    g_progress(progress);
}

// The entry points take the callback as a 64-bit integer, 0 meaning none. It is evaluated at each
// Check or Update, so a handler must be set before the call that is to report to it.
uint64_t Callback() { return g_progress ? uint64_t(reinterpret_cast<uintptr_t>(&ProgressTrampoline)) : 0; }

} // namespace

bool RegionWritten(const Region& region, uint32_t flags)
{
    if (size_t(region.group) > fwupdate::kRegionGroupCount) {
        const bool wholeRegion = region.offset == fwupdate::OffsetOf(fwupdate::Region::Records);
        return wholeRegion == ((flags & VELD_FLAG_WHOLE_RECORD_AREA) != 0);
    }
    return fwupdate::StepWrittenWith(fwupdate::kRegionSteps[region.group - 1].when, flags);
}

bool Library::Load(const std::string& path, std::string* error)
{
    std::string file = path;
    if (file.empty()) {
        if (const char* env = std::getenv("FWFLASH64_LIBRARY"); env && *env)
            file = env;
    }
#ifdef FWFLASH_BUILD_LIBRARY
    if (file.empty())
        file = FWFLASH_BUILD_LIBRARY;
#endif
    if (file.empty())
        file = "libfwflash64.so";
    std::string why;
    handle_ = host::OpenLibrary(file, &why);
    if (!handle_) {
        *error = fmt::format("cannot load {}: {} (set FWFLASH64_LIBRARY or --library to its path)", file, why);
        return false;
    }
    check_ = reinterpret_cast<decltype(check_)>(host::FindSymbol(handle_, "VELD_check_bios_image"));
    update_ = reinterpret_cast<decltype(update_)>(host::FindSymbol(handle_, "VELD_update_bios_firmware"));
    backup_ = reinterpret_cast<decltype(backup_)>(host::FindSymbol(handle_, "VELD_get_bios_image"));
    callerId_ = static_cast<int32_t*>(host::FindSymbol(handle_, "VELD_caller_id"));
    blockCount_ = static_cast<int32_t*>(host::FindSymbol(handle_, "VELD_block_count"));
    message_ = static_cast<const char*>(host::FindSymbol(handle_, "VELD_message"));
    if (!check_ || !update_ || !backup_ || !callerId_ || !blockCount_ || !message_) {
        *error = fmt::format("{} lacks the VELD_ exports", file);
        return false;
    }
    return true;
}

Library::~Library()
{
    host::CloseLibrary(handle_);
}

std::string Library::Text(const char* name, size_t width) const
{
    auto* text = static_cast<const char*>(host::FindSymbol(handle_, name));
    return text ? std::string(text, strnlen(text, width)) : std::string();
}

uint32_t Library::Number(const char* name) const
{
    auto* number = static_cast<const uint32_t*>(host::FindSymbol(handle_, name));
    return number ? *number : 0;
}

void Library::OnProgress(std::function<void(const Progress&)> progress) { g_progress = std::move(progress); }

uint32_t Library::Check(CapsuleBytes& capsule, uint32_t flags) { return check_(capsule.data(), Callback(), flags); }

uint32_t Library::Update(CapsuleBytes& capsule, uint32_t flags) { return update_(capsule.data(), Callback(), flags); }

uint32_t Library::Backup(std::vector<uint8_t>& image)
{
    image.assign(kFlashSize, 0);
    uint32_t length = kFlashSize;
    const uint32_t status = backup_(image.data(), &length);
    // length went in as the full 16 MiB and is used as the image's size only on status 0; any
    // other status leaves the caller an empty vector.
    image.resize(status == 0 ? length : 0);
    return status;
}

CapsuleBytes& CapsuleBytes::operator=(CapsuleBytes&& other) noexcept
{
    if (this != &other) {
        this->~CapsuleBytes();
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
        leaseFd_ = std::exchange(other.leaseFd_, -1);
    }
    return *this;
}

CapsuleBytes::~CapsuleBytes()
{
    if (bytes_)
        ::munmap(bytes_, size_);
    if (leaseFd_ >= 0)
        ::close(leaseFd_); // gives up the lease
    bytes_ = nullptr;
    leaseFd_ = -1;
}

bool CapsuleBytes::WriterWaiting() const { return Mapped() && g_leaseBroken; }

bool CheckCapsuleHeader(const uint8_t* header, uint64_t size, const std::string& path, std::string* error)
{
    // The GUID first: a file without it is not a capsule at all, and its other
    // header fields mean nothing.
    if (std::memcmp(header, kCapsuleGuid, sizeof kCapsuleGuid) != 0) {
        *error = fmt::format("{} is not a capsule: it does not begin with the capsule GUID "
                             "{{4A3CA68B-7723-48FB-803D-578CC1FEC44D}}", path);
        return false;
    }
    uint32_t headerSize = 0, declared = 0;
    std::memcpy(&headerSize, header + fwupdate::kCapsuleHeaderSizeOffset, 4);
    std::memcpy(&declared, header + fwupdate::kCapsuleImageSizeOffset, 4);
    if (headerSize != kCapsuleHeaderSize) {
        *error = fmt::format("{} is not a whole capsule: its header declares a header of {:#x} bytes, a capsule header has 0x1000",
                             path, headerSize);
        return false;
    }
    if (declared != size) {
        *error = fmt::format("{} is not a whole capsule: its header declares {:#x} bytes, the file has {:#x}", path, declared,
                             size);
        return false;
    }
    // The 16 MiB ROM image must lie inside the declared image.
    const uint32_t romOffset = RomOffset(header);
    if (uint64_t(romOffset) + kFlashSize > declared) {
        *error = fmt::format("{} is not a whole capsule: its ROM image at offset {:#x} would end at {:#x}, beyond the "
                             "declared image size {:#x}",
                             path, romOffset, uint64_t(romOffset) + kFlashSize, declared);
        return false;
    }
    return true;
}

std::optional<CapsuleBytes> ReadCapsule(const std::string& path, std::string* error, bool mayMap)
{
    // Opened without blocking, so that a FIFO cannot hold the tool up; only a
    // regular file of the capsule's size is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer {fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = fmt::format("{} is a directory, not a capsule file", path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        const char* what = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) ? "a character device"
            : S_ISBLK(st.st_mode) ? "a block device" : S_ISSOCK(st.st_mode) ? "a socket" : "not a regular file";
        *error = fmt::format("{} is {}, not a capsule file", path, what);
        return std::nullopt;
    }
    if (uint64_t(st.st_size) != kCapsuleSize) {
        *error = fmt::format("{} is not a whole capsule: {} bytes, a capsule has {} ({:#x}: a 4096-byte header and the 16 MiB image)",
                             path, uint64_t(st.st_size), kCapsuleSize, kCapsuleSize);
        return std::nullopt;
    }
    CapsuleBytes bytes;
    bytes.size_ = kCapsuleSize;
    // Under the lease the file can no longer shrink: its size is looked at again.
    if (mayMap && TakeReadLease(fd) && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) == kCapsuleSize) {
        void* map = ::mmap(nullptr, kCapsuleSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The open file holds the lease for as long as the bytes are in use.
            bytes.bytes_ = static_cast<uint8_t*>(map);
            bytes.leaseFd_ = fd;
            closer.fd = -1;
        } else {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
    }
    size_t got = bytes.bytes_ ? kCapsuleSize : 0;
    if (!bytes.bytes_) {
        void* copy = ::mmap(nullptr, kCapsuleSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) {
            *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
            return std::nullopt;
        }
        bytes.bytes_ = static_cast<uint8_t*>(copy);
    }
    // The header first: a file that is no capsule is refused without reading
    // the 16 MiB behind it (a mapped file is read only where it is looked at).
    auto readTo = [&](size_t end) {
        while (got < end) {
            const ssize_t n = ::read(fd, bytes.data() + got, end - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
                return false;
            }
            if (n == 0) {
                *error = fmt::format("{} is not a whole capsule: it ended after {} bytes while being read", path, got);
                return false;
            }
            got += size_t(n);
        }
        return true;
    };
    if (!readTo(kCapsuleHeaderSize) || !CheckCapsuleHeader(bytes.data(), bytes.size(), path, error)
        || !readTo(bytes.size()))
        return std::nullopt;
    return bytes;
}

uint32_t RomOffset(const uint8_t* header)
{
    constexpr size_t at = fwupdate::kCapsuleRomOffsetOffset;
    return uint32_t(header[at] | header[at + 1] << 8);
}

uint32_t RomOffset(const CapsuleBytes& capsule) { return RomOffset(capsule.data()); }

} // namespace fwflash

namespace fwflash {
namespace {

using fwupdate::kIdBlockExtent;
using fwupdate::kIdTag;
constexpr uint32_t kIdOutdated = fwupdate::kIdOutdatedOffset, kIdModel = fwupdate::kIdModelOffset,
                   kIdCustomer = fwupdate::kIdCustomerOffset, kIdProject = fwupdate::kIdProjectOffset;

std::string TextAt(const uint8_t* at, size_t width)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

} // namespace

static_assert(fwupdate::kIdSearchOffset + fwupdate::kIdSearchLength == kFlashSize, "the search runs to the top of the flash");

std::optional<IdBlock> ReadIdBlock(const uint8_t* top)
{
    // The fields run to the end of the project code; a tag nearer the end does not count.
    constexpr size_t kTagLength = sizeof kIdTag - 1;
    const uint32_t last = fwupdate::kIdSearchLength - kIdBlockExtent;
    const void* found = ::memmem(top, last + kTagLength, kIdTag, kTagLength);
    if (!found)
        return std::nullopt;
    const uint32_t at = uint32_t(static_cast<const uint8_t*>(found) - top);
    IdBlock id;
    id.offset = fwupdate::kIdSearchOffset + at;
    id.outdated = top[at + kIdOutdated] != 0;
    id.model = TextAt(top + at + kIdModel, kIdCustomer - kIdModel);
    id.customer = TextAt(top + at + kIdCustomer, kIdProject - kIdCustomer);
    id.project = TextAt(top + at + kIdProject, fwupdate::kProjectCodeLength);
    return id;
}

std::optional<std::vector<uint8_t>> ReadInstalledImage()
{
    std::vector<uint8_t> image(kFlashSize);
    const bool read = ReadFlashPieces(0, kFlashSize, [&](uint32_t offset, std::span<const uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
        return true;
    });
    if (!read)
        return std::nullopt;
    return image;
}

std::optional<bool> FirmwareGrantsReadBack()
{
    // The capability buffer is the one the flash buffer table names, or one
    // of our own where there is no table.
    constexpr uint32_t kCapabilityClear = 259;
    const fwupdate::BufferTable& tableLayout = fwupdate::kFlashBufferTable;
    uint8_t table[tableLayout.size] = {};
    const bool found = fwupdate::DiscoverNameObject(tableLayout.name, tableLayout.size, table) != 0;
    fwupdate::PhysBuffer buffer {};
    if (!fwupdate::AcquireTableBuffer(buffer, found ? table : nullptr, tableLayout[fwupdate::kCapabilityBuffer]))
        return std::nullopt;
    std::memset(buffer.linear, 0, kCapabilityClear);
    uint32_t regs[7] = {0, uint32_t(buffer.physical), uint32_t(uint64_t(buffer.physical) >> 32), 0, 0, 0, 0};
    SetPortValReg(fwupdate::kSmiPort, fwupdate::kSmiSecureCapability, 1, regs);
    const bool capable = buffer.linear[0] != 0 && buffer.linear[1] != 0;
    const bool grants = (buffer.linear[fwupdate::kCapabilityPolicyByte] & fwupdate::kPolicyReadBack) != 0;
    fwupdate::Release(buffer);
    if (!capable)
        return std::nullopt;
    return grants;
}

std::optional<FlashWindow> FlashWindow::Map(uint32_t offset, uint32_t length)
{
    void* handle = nullptr;
    void* window = MapPhysToLin(0xFF000000u + offset, length, &handle);
    if (!window)
        return std::nullopt;
    return FlashWindow(static_cast<const uint8_t*>(window), handle, offset);
}

FlashWindow::~FlashWindow()
{
    // A moved-from window has null bytes_ and skips this, so each mapping is undone once.
    if (bytes_)
        UnmapPhysicalMemory(handle_, const_cast<uint8_t*>(bytes_));
}

bool ReadFlashPieces(uint32_t offset, uint32_t length, const std::function<bool(uint32_t offset, std::span<const uint8_t> bytes)>& piece)
{
    for (uint32_t at = offset; at < offset + length;) {
        const uint32_t size = std::min(kFlashPiece - at % kFlashPiece, offset + length - at);
        const auto window = FlashWindow::Map(at, size);
        if (!window)
            return false;
        if (!piece(at, {window->At(at), size}))
            return true;
        at += size;
    }
    return true;
}

uint8_t ReadCmos(uint8_t index)
{
    uint32_t value = 0;
    // The index must be written first, since it selects the register that port 0x71 then returns.
    // A failed read gives 0, just like a register that holds 0.
    SetPortVal(0x70, index, 1);
    if (!GetPortVal(0x71, &value, 1))
        return 0;
    return uint8_t(value);
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    const std::span<const uint8_t> whole[] = {bytes};
    return WriteFileAtomically(path, whole, error);
}

bool WriteFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> pieces, std::string* error)
{
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = fmt::format("cannot write {}: {}", dir.string(), std::strerror(errno));
        return false;
    }
    // Pieces on whole pages go straight to the disk (O_DIRECT): a 16 MiB
    // copy then needs no 16 MiB of fresh page cache, and the fsync below has
    // only the metadata left to flush. Elsewhere, or where the file system
    // refuses direct writes, the file is written through the page cache.
    constexpr uintptr_t kDirectAlign = 4096;
    bool direct = std::all_of(pieces.begin(), pieces.end(), [](std::span<const uint8_t> bytes) {
        return (reinterpret_cast<uintptr_t>(bytes.data()) | bytes.size()) % kDirectAlign == 0;
    });
    const int flags = ::fcntl(fd, F_GETFL);
    direct = direct && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    bool ok = true;
    for (const std::span<const uint8_t> bytes : pieces) {
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EINVAL && direct) {
                direct = false;
                ok = ::fcntl(fd, F_SETFL, flags) == 0;
                continue;
            }
            ok = n > 0;
            if (ok)
                done += size_t(n);
        }
    }
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        *error = fmt::format("cannot write {}: {}", path, std::strerror(ok ? errno : saved));
        ::unlink(temp.c_str());
        return false;
    }
    if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace fwflash
