// NOTE: These loops run over the whole 16 MiB flash on every update; they
// are optimised in debug and sanitizer builds too, so those stay usable.
#pragma GCC optimize("O2")

#include "platform/nexd/flash_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/nexd/store_formats.h"

namespace vboard {
namespace {

using JournalHeader = FlashJournalHeader;
using RecordKind = FlashJournalHeader::Kind;
using OldJournalHeader = OldFlashJournalHeader;
constexpr uint32_t kJournalMagic = FlashJournalHeader::kMagic;
constexpr uint32_t kOldJournalMagic = OldFlashJournalHeader::kMagic;

// The running hash goes in and comes out, so hashing the header and then the data in two calls
// gives the same value as hashing them as one run of bytes.
uint32_t Fnv1a(uint32_t hash, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

// A 64-bit FNV-style hash over four interleaved lanes of 8-byte words, so
// that a 4 KiB record costs a few hundred multiplications, not 4096 chained
// ones. Each step is a bijection of its lane, so a record torn anywhere
// leaves a different value.
uint32_t WordHash(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t length)
{
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t lanes[4] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull, 0x9E3779B97F4A7C15ull, 0x7F4A7C159E3779B9ull};
    for (size_t i = 0; i < headerLength; ++i)
        lanes[0] = (lanes[0] ^ header[i]) * kPrime;
    size_t i = 0;
    // Whole 32-byte blocks feed one word to each lane; 4096 bytes take 128 rounds, or 512
    // multiplications. With 100 bytes, three rounds cover 96 and the loop below folds the last 4
    // into lane 1.
    for (; i + 32 <= length; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, data + i + 8 * lane, 8);
            lanes[lane] = (lanes[lane] ^ word) * kPrime;
        }
    }
    for (; i < length; ++i)
        lanes[1] = (lanes[1] ^ data[i]) * kPrime;
    auto rotl = [](uint64_t x, int n) { return (x << n) | (x >> (64 - n)); };
    uint64_t hash = lanes[0] ^ rotl(lanes[1], 17) ^ rotl(lanes[2], 31) ^ rotl(lanes[3], 47);
    hash = (hash ^ (hash >> 29)) * kPrime;
    return uint32_t(hash ^ (hash >> 32));
}

uint32_t RecordChecksum(const JournalHeader& header, const uint8_t* data)
{
    // The hash stops before the checksum field, so it covers the first 20 bytes of the header. An
    // erase hashes no data even though its length is nonzero, because its record carries none.
    return WordHash(reinterpret_cast<const uint8_t*>(&header), offsetof(JournalHeader, checksum), data,
                    RecordKind(header.kind) == RecordKind::Write ? header.length : 0);
}

// Writes a whole image kMaxOperation bytes at a time, as every later change
// is written. NOTE: the system caches a file in pieces as large as the
// writes that made them, and a read through a mapping maps the whole cached
// piece around the byte read; written in small pieces, the image costs a
// host that reads a few bytes of the window a few pages, not megabytes.
bool WritePages(int fd, std::span<const uint8_t> image)
{
    for (size_t offset = 0; offset < image.size(); offset += FlashStore::kMaxOperation) {
        if (!PwriteAll(fd, image.data() + offset, std::min<size_t>(FlashStore::kMaxOperation, image.size() - offset), off_t(offset)))
            return false;
    }
    return true;
}

// kMaxOperation erased bytes, the data of every erase.
const uint8_t* ErasedBytes()
{
    static const std::vector<uint8_t> erased(FlashStore::kMaxOperation, 0xFF);
    return erased.data();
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
        bool ok = fd >= 0 && image.size() == kSize && WritePages(fd, image) && ::fsync(fd) == 0;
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

// Returns true when there is nothing to replay as well as after a successful replay; false means
// that the image could not be written or synced, or the journal not cleared.
bool FlashStore::Replay()
{
    uint32_t magic = 0;
    if (!PreadAll(journalFd_, &magic, sizeof magic, 0))
        return true; // empty: nothing was applied
    std::vector<uint8_t> data;
    if (magic == kJournalMagic) {
        JournalHeader header {};
        if (!PreadAll(journalFd_, &header, sizeof header, 0))
            return true; // torn before its header ended
        sequence_ = header.sequence;
        const bool write = RecordKind(header.kind) == RecordKind::Write;
        // Checked before the length sizes a buffer. The sum is 64-bit because offset 0xFFFF0000
        // plus length 0x10000 would wrap to 0 in 32 bits and pass.
        if ((!write && RecordKind(header.kind) != RecordKind::Erase) || header.length == 0 || header.length > kMaxOperation
            || uint64_t(header.offset) + header.length > kSize)
            return true;
        if (write) {
            data.resize(header.length);
            if (!PreadAll(journalFd_, data.data(), data.size(), sizeof header))
                return true;
        }
        // A record cut off while overwriting an older one can have a full header followed by the
        // older record's data; the checksum is there to catch that mix.
        if (RecordChecksum(header, data.data()) != header.checksum)
            return true; // torn record: the image was not touched yet
        if (!Apply(header.offset, header.length, write ? data.data() : ErasedBytes()))
            return false;
    } else {
        OldJournalHeader old {};
        // A cleared journal ends up here: its magic is 0, which matches neither format, and the
        // rest of the old record is ignored.
        if (magic != kOldJournalMagic || !PreadAll(journalFd_, &old, sizeof old, 0))
            return true; // cleared, or torn
        sequence_ = old.sequence;
        if (old.length == 0 || old.length > kMaxOperation || uint64_t(old.offset) + old.length > kSize)
            return true;
        data.resize(old.length);
        if (!PreadAll(journalFd_, data.data(), data.size(), sizeof old))
            return true;
        const uint32_t hash = Fnv1a(Fnv1a(2166136261u, reinterpret_cast<const uint8_t*>(&old), offsetof(OldJournalHeader, checksum)),
                                    data.data(), data.size());
        if (hash != old.checksum)
            return true;
        if (!Apply(old.offset, old.length, data.data()))
            return false;
    }
    ++replayed_;
    // The image has to reach the disk before the record is cleared. If the process stops in
    // between, the next open writes the same bytes again, which changes nothing.
    if (::fdatasync(imageFd_) != 0)
        return false;
    // Zeroing the four magic bytes is enough to retire the record; the file keeps its length.
    const uint32_t cleared = 0;
    return PwriteAll(journalFd_, &cleared, sizeof cleared, 0);
}

bool FlashStore::Apply(uint32_t offset, uint32_t length, const uint8_t* data) { return PwriteAll(imageFd_, data, length, offset); }

bool FlashStore::ReadAll(std::span<uint8_t> out) const
{
    return out.size() == kSize && PreadAll(imageFd_, out.data(), out.size(), 0);
}

bool FlashStore::Read(uint32_t offset, std::span<uint8_t> out) const
{
    return uint64_t(offset) + out.size() <= kSize && PreadAll(imageFd_, out.data(), out.size(), offset);
}

void FlashStore::Release(uint8_t* window, uint32_t offset, uint32_t length)
{
#if defined(_WIN32)
    (void)window;
    (void)offset;
    (void)length;
#else
    // Whole pages only: a page partly outside the range stays.
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (uintptr_t(window) + offset + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(window) + offset + length) & ~(page - 1);
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
}

bool FlashStore::MapInto(uint8_t* window)
{
#if defined(_WIN32)
    (void)window;
    return false;
#else
    if (::mmap(window, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, imageFd_, 0) != window)
        return false;
    // A read of the window maps the pages it reads, without read-ahead or
    // huge pages around them.
    ::madvise(window, kSize, MADV_NOHUGEPAGE);
    ::madvise(window, kSize, MADV_RANDOM);
    return true;
#endif
}

bool FlashStore::Journal(uint32_t kind, uint32_t offset, std::span<const uint8_t> bytes, uint32_t length)
{
    // The number is incremented first, so after an empty journal the first record is number 1. The
    // checksum can start as 0 because RecordChecksum leaves that field out.
    JournalHeader header {kJournalMagic, ++sequence_, offset, length, kind, 0};
    header.checksum = RecordChecksum(header, bytes.data());
    // One write for the whole record: header and data land together or the
    // record is torn.
    record_.resize(sizeof header + bytes.size());
    std::memcpy(record_.data(), &header, sizeof header);
    if (!bytes.empty())
        std::memcpy(record_.data() + sizeof header, bytes.data(), bytes.size());
    // Set before the write, so that even a record that went in only partly is cleared by the next
    // successful Sync.
    journalDirty_ = true;
    return PwriteAll(journalFd_, record_.data(), record_.size(), 0);
}

bool FlashStore::Write(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (bytes.empty() || bytes.size() > kMaxOperation || uint64_t(offset) + bytes.size() > kSize)
        return false;
    // The && fixes the order: the image changes only after the full record is written, and a
    // failed journal write leaves the image untouched.
    return Journal(uint32_t(RecordKind::Write), offset, bytes, uint32_t(bytes.size()))
        && Apply(offset, uint32_t(bytes.size()), bytes.data());
}

bool FlashStore::Erase(uint32_t offset, uint32_t length)
{
    if (length == 0 || length > kMaxOperation || uint64_t(offset) + length > kSize)
        return false;
    // The record holds only the range, so journalling a 64 KiB erase takes 24 bytes, though Apply
    // still writes all 64 KiB to the image.
    return Journal(uint32_t(RecordKind::Erase), offset, {}, length) && Apply(offset, length, ErasedBytes());
}

bool FlashStore::WriteAll(std::span<const uint8_t> image)
{
    if (image.size() != kSize)
        return false;
    // kSize is a multiple of kMaxOperation, so this makes 256 full-size writes. Each is all or
    // nothing, but the sequence is not: stopping midway leaves new content below and old content
    // above.
    for (uint32_t offset = 0; offset < kSize; offset += kMaxOperation) {
        if (!Write(offset, image.subspan(offset, kMaxOperation)))
            return false;
    }
    Sync();
    return true;
}

void FlashStore::Sync()
{
    if (imageFd_ < 0)
        return;
    // The journal's last record is cleared only once the image it describes
    // is on disk.
    if (::fdatasync(imageFd_) == 0 && journalDirty_ && journalFd_ >= 0) {
        const uint32_t cleared = 0;
        // If clearing fails the flag stays set, and a later Sync tries again.
        journalDirty_ = !PwriteAll(journalFd_, &cleared, sizeof cleared, 0);
    }
}

} // namespace vboard
