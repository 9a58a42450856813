// NOTE: These loops run over the whole 16 MiB flash on every update; they
// are optimised in debug and sanitizer builds too, so those stay usable.
#pragma GCC optimize("O2")

#include "platform/nexd/flash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/nexd/store_formats.h"

namespace vboard {
namespace {

constexpr uint32_t kJournalMagic = FlashJournalHeader::kMagic;
using JournalHeader = FlashJournalHeader;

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
                                             std::string* error, StoreMode mode, std::vector<std::string>* repaired)
{
    std::unique_ptr<FlashStore> store(new FlashStore);
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    const auto imagePath = dir / kImageName;
    const auto journalPath = dir / kJournalName;
    const std::string expected = "the 16 MiB flash image, " + std::to_string(kSize) + " bytes";
    std::optional<std::string> damage;
    std::error_code ec;
    const bool present = std::filesystem::exists(imagePath, ec);
    const auto size = present ? std::filesystem::file_size(imagePath, ec) : 0;
    if (present && size != kSize)
        damage = std::to_string(size) + " bytes, expected " + std::to_string(kSize);
    if (!present || damage) {
        if (mode == StoreMode::Check)
            return fail(StoreProblem(kImageName, damage, expected));
        // The image appears whole or not at all.
        const auto temporary = dir / (std::string(kImageName) + ".new");
        int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto image = initial();
        bool ok = fd >= 0 && image.size() == kSize && PwriteAll(fd, image.data(), image.size(), 0) && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok || std::rename(temporary.c_str(), imagePath.c_str()) != 0)
            return fail("cannot create " + imagePath.string());
        // A journal record belongs to the image it was written for.
        if (std::filesystem::exists(journalPath, ec))
            std::filesystem::resize_file(journalPath, 0, ec);
        if (mode == StoreMode::Repair && repaired)
            repaired->push_back(std::string(kImageName) + (damage ? ": " + *damage : ": missing"));
    }
    store->imageFd_ = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    store->journalFd_ = ::open(journalPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (store->imageFd_ < 0 || store->journalFd_ < 0 || ::lseek(store->imageFd_, 0, SEEK_END) != off_t(kSize))
        return fail("cannot open the flash image in " + dir.string());

    // The journal holds one record at most: read its header and data.
    std::vector<uint8_t> journal(sizeof(JournalHeader));
    const ssize_t got = ::pread(store->journalFd_, journal.data(), journal.size(), 0);
    journal.resize(got > 0 ? size_t(got) : 0);
    if (auto problem = CheckFlashJournal(journal)) {
        if (mode == StoreMode::Check)
            return fail(StoreProblem(kJournalName, problem, "no record, or one erase or program of the flash"));
        if (::ftruncate(store->journalFd_, 0) != 0)
            return fail("cannot clear " + journalPath.string());
        if (mode == StoreMode::Repair && repaired)
            repaired->push_back(std::string(kJournalName) + ": " + *problem);
    }
    if (!store->Replay())
        return fail("cannot replay the flash journal in " + dir.string());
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
    // Open refused (or cleared) a record that CheckFlashJournal faults.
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
