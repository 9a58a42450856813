#include "tools/fwflash/veld_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/name_object.h"
#include "fwupdate/phys_buffer.h"

#include <fmt/format.h>

namespace fwflash {
namespace {

constexpr uint8_t kCapsuleGuid[16] = {
    0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D,
}; // {4A3CA68B-7723-48FB-803D-578CC1FEC44D}

std::function<void(const Progress&)> g_progress;

void ProgressTrampoline(void* record)
{
    if (!g_progress)
        return;
    Progress progress {};
    std::memcpy(&progress, record, 16);
    progress.command = static_cast<const uint8_t*>(record)[16];
    g_progress(progress);
}

uint64_t Callback() { return g_progress ? uint64_t(reinterpret_cast<uintptr_t>(&ProgressTrampoline)) : 0; }

} // namespace

bool RegionWritten(const Region& region, uint32_t flags)
{
    const bool full = (flags & 0x100) == 0;
    switch (region.group) {
    case 6:
        return full || (flags & 0x800);
    case 7:
        return full || (flags & 0x1000);
    case 9:
        return (region.length == 0x10000) == ((flags & 0x400) != 0);
    default:
        return full;
    }
}

bool FirmwareDrivenUpdate(uint32_t callerId, uint32_t flags)
{
    // Caller 0 runs its update with the flags cleared.
    if (callerId == 0)
        flags = 0;
    if (flags & 0x10)
        return false;
    const uint32_t caller = callerId & 0xFFFF;
    return caller == 0x0101 || caller == 0x0200 || caller == 0x0300 || ((callerId >> 8) & 0xFF) != 0x01;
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
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        *error = fmt::format("cannot load {}: {} (set FWFLASH64_LIBRARY or --library to its path)", file, dlerror());
        return false;
    }
    check_ = reinterpret_cast<decltype(check_)>(dlsym(handle_, "VELD_check_bios_image"));
    update_ = reinterpret_cast<decltype(update_)>(dlsym(handle_, "VELD_update_bios_firmware"));
    backup_ = reinterpret_cast<decltype(backup_)>(dlsym(handle_, "VELD_get_bios_image"));
    callerId_ = static_cast<int32_t*>(dlsym(handle_, "VELD_caller_id"));
    blockCount_ = static_cast<int32_t*>(dlsym(handle_, "VELD_block_count"));
    message_ = static_cast<const char*>(dlsym(handle_, "VELD_message"));
    if (!check_ || !update_ || !backup_ || !callerId_ || !blockCount_ || !message_) {
        *error = fmt::format("{} lacks the VELD_ exports", file);
        return false;
    }
    return true;
}

Library::~Library()
{
    if (handle_)
        dlclose(handle_);
}

std::string Library::Text(const char* name, size_t width) const
{
    auto* text = static_cast<const char*>(dlsym(handle_, name));
    return text ? std::string(text, strnlen(text, width)) : std::string();
}

uint32_t Library::Number(const char* name) const
{
    auto* number = static_cast<const uint32_t*>(dlsym(handle_, name));
    return number ? *number : 0;
}

void Library::OnProgress(std::function<void(const Progress&)> progress) { g_progress = std::move(progress); }

uint32_t Library::Check(std::vector<uint8_t>& capsule, uint32_t flags) { return check_(capsule.data(), Callback(), flags); }

uint32_t Library::Update(std::vector<uint8_t>& capsule, uint32_t flags) { return update_(capsule.data(), Callback(), flags); }

uint32_t Library::Backup(std::vector<uint8_t>& image)
{
    image.assign(kFlashSize, 0);
    uint32_t length = kFlashSize;
    const uint32_t status = backup_(image.data(), &length);
    image.resize(status == 0 ? length : 0);
    return status;
}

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
    std::memcpy(&headerSize, header + 16, 4);
    std::memcpy(&declared, header + 24, 4);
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

bool ReadCapsule(const std::string& path, std::vector<uint8_t>& bytes, std::string* error)
{
    // Opened without blocking, so that a FIFO cannot hold the tool up; only a
    // regular file of the capsule's size is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = fmt::format("{} is a directory, not a capsule file", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        const char* what = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) ? "a character device"
            : S_ISBLK(st.st_mode) ? "a block device" : S_ISSOCK(st.st_mode) ? "a socket" : "not a regular file";
        *error = fmt::format("{} is {}, not a capsule file", path, what);
        return false;
    }
    if (uint64_t(st.st_size) != kCapsuleSize) {
        *error = fmt::format("{} is not a whole capsule: {} bytes, a capsule has {} ({:#x}: a 4096-byte header and the 16 MiB image)",
                             path, uint64_t(st.st_size), kCapsuleSize, kCapsuleSize);
        return false;
    }
    // The header first: a file that is no capsule is refused without reading
    // the 16 MiB behind it.
    bytes.resize(kCapsuleSize);
    size_t got = 0;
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
    return readTo(kCapsuleHeaderSize) && CheckCapsuleHeader(bytes.data(), bytes.size(), path, error) && readTo(bytes.size());
}

std::optional<std::vector<uint8_t>> ReadCapsule(const std::string& path, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!ReadCapsule(path, bytes, error))
        return std::nullopt;
    return bytes;
}

uint32_t RomOffset(const uint8_t* header) { return uint32_t(header[28] | header[29] << 8); }

uint32_t RomOffset(const std::vector<uint8_t>& capsule) { return RomOffset(capsule.data()); }

} // namespace fwflash

namespace fwflash {
namespace {

constexpr char kIdTag[] = "$BOOTEFI$";
constexpr uint32_t kIdSearchOffset = 0xF00000;
constexpr uint32_t kIdOutdated = 11, kIdModel = 14, kIdCustomer = 74, kIdProject = 106;

std::string TextAt(const uint8_t* at, size_t width)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

} // namespace

std::optional<IdBlock> ReadIdBlock(const uint8_t* image)
{
    // The fields run to the end of the project code; a tag nearer the end does not count.
    constexpr size_t kTagLength = sizeof kIdTag - 1;
    const uint32_t last = kFlashSize - (kIdProject + 5);
    const void* found = ::memmem(image + kIdSearchOffset, last - kIdSearchOffset + kTagLength, kIdTag, kTagLength);
    if (!found)
        return std::nullopt;
    const uint32_t at = uint32_t(static_cast<const uint8_t*>(found) - image);
    IdBlock id;
    id.offset = at;
    id.outdated = image[at + kIdOutdated] != 0;
    id.model = TextAt(image + at + kIdModel, kIdCustomer - kIdModel);
    id.customer = TextAt(image + at + kIdCustomer, kIdProject - kIdCustomer);
    id.project = TextAt(image + at + kIdProject, 5);
    return id;
}

std::optional<std::vector<uint8_t>> ReadInstalledImage()
{
    void* handle = nullptr;
    void* window = MapPhysToLin(0xFF000000u, kFlashSize, &handle);
    if (!window)
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(window);
    std::vector<uint8_t> image(bytes, bytes + kFlashSize);
    UnmapPhysicalMemory(handle, window);
    return image;
}

std::optional<bool> FirmwareGrantsReadBack()
{
    // The capability buffer is the one the flash buffer table (DSDT name
    // KVBR) names at offset 16, or one of our own where there is no table.
    constexpr char kTableName[4] = {'K', 'V', 'B', 'R'};
    constexpr uint32_t kTableSize = 32, kCapabilityEntry = 16, kCapabilitySize = 512, kCapabilityClear = 259;
    constexpr uint8_t kSmiCapability = 0x1E, kPolicyByte = 2, kPolicyReadBack = 0x01;
    uint8_t table[kTableSize] = {};
    const bool found = fwupdate::DiscoverNameObject(kTableName, kTableSize, table) != 0;
    fwupdate::PhysBuffer buffer {};
    if (!fwupdate::AcquireBuffer(buffer, found, LoadLe32(table + kCapabilityEntry), kCapabilitySize))
        return std::nullopt;
    std::memset(buffer.linear, 0, kCapabilityClear);
    uint32_t regs[7] = {0, uint32_t(buffer.physical), uint32_t(uint64_t(buffer.physical) >> 32), 0, 0, 0, 0};
    SetPortValReg(0xB2, kSmiCapability, 1, regs);
    const bool capable = buffer.linear[0] != 0 && buffer.linear[1] != 0;
    const bool grants = (buffer.linear[kPolicyByte] & kPolicyReadBack) != 0;
    fwupdate::Release(buffer);
    if (!capable)
        return std::nullopt;
    return grants;
}

std::optional<FlashWindow> FlashWindow::Map()
{
    void* handle = nullptr;
    void* window = MapPhysToLin(0xFF000000u, kFlashSize, &handle);
    if (!window)
        return std::nullopt;
    return FlashWindow(static_cast<const uint8_t*>(window), handle);
}

FlashWindow::~FlashWindow()
{
    if (bytes_)
        UnmapPhysicalMemory(handle_, const_cast<uint8_t*>(bytes_));
}

uint8_t ReadCmos(uint8_t index)
{
    uint32_t value = 0;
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
    bool ok = true;
    for (const std::span<const uint8_t> bytes : pieces) {
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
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
