// The flash chip's content as the board keeps it: a plain 16 MiB image file
// in the board directory ("flash.bin"), changed one operation at a time
// through a one-record write-ahead journal ("flash.journal").
//
// Each operation writes its record (the final bytes, or only the range for an
// erase) into the journal, then changes the image. A process killed at any
// point leaves either the old bytes and a torn record, or a complete record,
// which the next open replays (replaying the last complete record again only
// rewrites the bytes it already wrote), so every erase or program is all or
// nothing. The image is synced to disk, and the journal cleared behind it,
// when the flash is disabled and when the store closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/nexd/board_dir.h"

namespace vboard {

// The one record of flash.journal: this header, then length bytes of data.
struct FlashJournalHeader {
    static constexpr uint32_t kMagic = 0x324E4A46; // "FJN2"
    enum class Kind : uint32_t {
        Write = 0, // the data follows the header
        Erase = 1, // the range becomes 0xFF; no data
    };
    uint32_t magic;
    uint32_t sequence;
    uint32_t offset;
    uint32_t length;
    uint32_t kind;
    uint32_t checksum; // WordHash over the fields above and the data
};
static_assert(sizeof(FlashJournalHeader) == 24);

// The record of earlier builds, still replayed when a board directory holds one.
struct OldFlashJournalHeader {
    static constexpr uint32_t kMagic = 0x4C4E4A46; // "FJNL"
    uint32_t magic;
    uint32_t sequence;
    uint32_t offset;
    uint32_t length;
    uint32_t checksum; // FNV-1a over the fields above and the data
};
static_assert(sizeof(OldFlashJournalHeader) == 20);

class PLATFORM_IMPORT FlashStore {
public:
    static constexpr uint32_t kSize = 0x01000000;
    static constexpr uint32_t kMaxOperation = 0x10000;
    static constexpr const char* kImageName = "flash.bin";
    static constexpr const char* kJournalName = "flash.journal";

    // Opens dir's image and replays a journal record a killed process left
    // behind. A missing image, one of the wrong size or a journal record that
    // cannot be ours is refused in StoreMode::Check; otherwise the image is
    // made from initial() and the journal cleared.
    static std::unique_ptr<FlashStore> Open(const std::filesystem::path& dir,
                                            const std::function<std::vector<uint8_t>()>& initial, std::string* error,
                                            StoreMode mode = StoreMode::Check, std::vector<std::string>* repaired = nullptr);
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    // Reads the whole image.
    bool ReadAll(std::span<uint8_t> out) const;
    // Reads out.size() bytes at offset.
    [[nodiscard]] bool Read(uint32_t offset, std::span<uint8_t> out) const;
    // Maps the image privately over kSize bytes at window, so that the window
    // reads the file as this and every other process changes it, without a
    // copy; a store into the window stays in this process. False where the
    // system maps no file that way (the caller then keeps a copy).
    bool MapInto(uint8_t* window);
    // Gives back the pages of length bytes at offset of a window MapInto
    // made: the next read there maps them from the file again, and a store
    // into them is gone.
    static void Release(uint8_t* window, uint32_t offset, uint32_t length);
    // Replaces length (at most kMaxOperation) bytes at offset, all or nothing.
    bool Write(uint32_t offset, std::span<const uint8_t> bytes);
    // Sets length (at most kMaxOperation) bytes at offset to 0xFF, all or nothing.
    bool Erase(uint32_t offset, uint32_t length);
    // Replaces the whole image, kMaxOperation bytes at a time.
    bool WriteAll(std::span<const uint8_t> image);
    void Sync();
    // Journal records replayed when the store was opened (for tests).
    [[nodiscard]] uint32_t Replayed() const { return replayed_; }

private:
    FlashStore() = default;
    bool Replay();
    bool Apply(uint32_t offset, uint32_t length, const uint8_t* data);
    bool Journal(uint32_t kind, uint32_t offset, std::span<const uint8_t> bytes, uint32_t length);

    int imageFd_ = -1;
    int journalFd_ = -1;
    uint32_t sequence_ = 0;
    uint32_t replayed_ = 0;
    // A record is in the journal that Sync has not cleared yet.
    bool journalDirty_ = false;
    std::vector<uint8_t> record_;
};

} // namespace vboard
