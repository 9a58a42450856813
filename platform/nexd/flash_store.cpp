// NOTE: These loops run over the whole 16 MiB flash on every update; they
// are optimised in debug and sanitizer builds too, so those stay usable.
#pragma GCC optimize("O2")

#include "platform/nexd/flash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vboard {
namespace {

constexpr uint32_t kJournalMagic = 0x4C4E4A46; // "FJNL"

struct JournalHeader {
    uint32_t magic;
    uint32_t sequence;
    uint32_t offset;
    uint32_t length;
    uint32_t checksum; // FNV-1a over the fields above and the data
};
static_assert(sizeof(JournalHeader) == 20);

uint32_t Fnv1a(uint32_t hash, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

uint32_t RecordChecksum(const JournalHeader& header, const uint8_t* data)
{
    uint32_t hash = Fnv1a(2166136261u, reinterpret_cast<const uint8_t*>(&header), offsetof(JournalHeader, checksum));
    return Fnv1a(hash, data, header.length);
}

bool PwriteAll(int fd, const void* data, size_t length, off_t offset)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t done = ::pwrite(fd, bytes, length, offset);
        if (done <= 0)
            return false;
        bytes += done;
        length -= size_t(done);
        offset += done;
    }
    return true;
}

bool PreadAll(int fd, void* data, size_t length, off_t offset)
{
    auto* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        ssize_t done = ::pread(fd, bytes, length, offset);
        if (done <= 0)
            return false;
        bytes += done;
        length -= size_t(done);
        offset += done;
    }
    return true;
}

} // namespace

std::unique_ptr<FlashStore> FlashStore::Open(const std::filesystem::path& dir, const std::function<std::vector<uint8_t>()>& initial,
                                             std::string* error)
{
    std::unique_ptr<FlashStore> store(new FlashStore);
    const auto imagePath = dir / kImageName;
    if (!std::filesystem::exists(imagePath)) {
        // A new board: the image appears whole or not at all.
        const auto temporary = dir / (std::string(kImageName) + ".new");
        int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto image = initial();
        bool ok = fd >= 0 && image.size() == kSize && PwriteAll(fd, image.data(), image.size(), 0) && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok || std::rename(temporary.c_str(), imagePath.c_str()) != 0) {
            if (error)
                *error = "cannot create " + imagePath.string();
            return nullptr;
        }
    }
    store->imageFd_ = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    store->journalFd_ = ::open((dir / kJournalName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (store->imageFd_ < 0 || store->journalFd_ < 0 || ::lseek(store->imageFd_, 0, SEEK_END) != off_t(kSize)) {
        if (error)
            *error = "cannot open the flash image in " + dir.string();
        return nullptr;
    }
    if (!store->Replay()) {
        if (error)
            *error = "cannot replay the flash journal in " + dir.string();
        return nullptr;
    }
    return store;
}

FlashStore::~FlashStore()
{
    Sync();
    if (imageFd_ >= 0)
        ::close(imageFd_);
    if (journalFd_ >= 0)
        ::close(journalFd_);
}

bool FlashStore::Replay()
{
    JournalHeader header {};
    if (!PreadAll(journalFd_, &header, sizeof header, 0) || header.magic != kJournalMagic)
        return true; // empty, cleared or torn before its header: nothing was applied
    sequence_ = header.sequence;
    if (header.length == 0 || header.length > kMaxOperation || uint64_t(header.offset) + header.length > kSize)
        return true;
    std::vector<uint8_t> data(header.length);
    if (!PreadAll(journalFd_, data.data(), data.size(), sizeof header) || RecordChecksum(header, data.data()) != header.checksum)
        return true; // torn record: the image was not touched yet
    if (!PwriteAll(imageFd_, data.data(), data.size(), header.offset) || ::fdatasync(imageFd_) != 0)
        return false;
    const uint32_t cleared = 0;
    ++replayed_;
    return PwriteAll(journalFd_, &cleared, sizeof cleared, 0);
}

bool FlashStore::ReadAll(std::span<uint8_t> out) const
{
    return out.size() == kSize && PreadAll(imageFd_, out.data(), out.size(), 0);
}

bool FlashStore::Write(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (bytes.empty() || bytes.size() > kMaxOperation || uint64_t(offset) + bytes.size() > kSize)
        return false;
    JournalHeader header {kJournalMagic, ++sequence_, offset, uint32_t(bytes.size()), 0};
    header.checksum = RecordChecksum(header, bytes.data());
    record_.resize(sizeof header + bytes.size());
    std::memcpy(record_.data(), &header, sizeof header);
    std::memcpy(record_.data() + sizeof header, bytes.data(), bytes.size());
    const uint32_t cleared = 0;
    return PwriteAll(journalFd_, record_.data(), record_.size(), 0) && PwriteAll(imageFd_, bytes.data(), bytes.size(), offset)
        && PwriteAll(journalFd_, &cleared, sizeof cleared, 0);
}

bool FlashStore::WriteAll(std::span<const uint8_t> image)
{
    if (image.size() != kSize)
        return false;
    for (uint32_t offset = 0; offset < kSize; offset += kMaxOperation) {
        if (!Write(offset, image.subspan(offset, kMaxOperation)))
            return false;
    }
    Sync();
    return true;
}

void FlashStore::Sync()
{
    if (imageFd_ >= 0)
        ::fdatasync(imageFd_);
}

} // namespace vboard
