// fwflash's side of libfwflash64.so: loading it, its exports, the progress
// callback, and the host's knowledge of the capsule and the flash regions.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fwflash {

inline constexpr uint32_t kCapsuleSize = 0x01001000;
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kFlashSize = 0x01000000;
inline constexpr uint32_t kBlockSize = 0x1000;
// Board time of one 4 KiB block on the board's SPI part: a sector erase and
// sixteen 256-byte page programs.
inline constexpr double kBlockMilliseconds = 45.0 + 16 * 0.7;

// The region steps of an update, as the host shows them (the library's order).
struct Region {
    int group;
    const char* name;
    uint32_t offset;
    uint32_t length;
    uint32_t compareLength;
};
inline constexpr Region kRegions[] = {
    {1, "boot block", 0xF00000, 0x100000, 0x100000},
    {2, "pre-memory volume", 0xD90000, 0x170000, 0x120000},
    {3, "recovery volume", 0xCD0000, 0x0C0000, 0x0C0000},
    {4, "option ROM volume", 0x590000, 0x100000, 0x100000},
    {5, "microcode", 0xCC0000, 0x010000, 0x010000},
    {6, "NV store spare", 0x530000, 0x030000, 0},
    {6, "NV store", 0x500000, 0x030000, 0},
    {7, "BSA volume", 0x690000, 0x040000, 0x040000},
    {8, "main volume", 0x6D0000, 0x5F0000, 0x5F0000},
    {9, "record region (flag 0x400)", 0x560000, 0x010000, 0},
    {9, "record area (merged)", 0x564000, 0x004000, 0},
};

// Whether an update run with these flags writes the region when it differs.
[[nodiscard]] bool RegionWritten(const Region& region, uint32_t flags);

// Whether an update run by this caller with these flags ends after the
// firmware's verification (the library's path decision): the firmware then
// writes the staged capsule itself at the next power cycle.
[[nodiscard]] bool FirmwareDrivenUpdate(uint32_t callerId, uint32_t flags);

struct Progress {
    uint32_t dataAddress;
    uint32_t offset;
    uint32_t length;
    uint32_t checksum;
    uint8_t command;
};

class Library {
public:
    // Loads the library (path, else $FWFLASH64_LIBRARY, else the build's own).
    bool Load(const std::string& path, std::string* error);
    ~Library();

    [[nodiscard]] std::string Text(const char* name, size_t width) const;
    [[nodiscard]] uint32_t Number(const char* name) const;
    [[nodiscard]] int32_t& CallerId() const { return *callerId_; }
    [[nodiscard]] int32_t BlockCount() const { return *blockCount_; }
    [[nodiscard]] std::string Message() const { return std::string(message_, strnlen(message_, 128)); }

    // The progress callback of the calls below (nothing when empty).
    void OnProgress(std::function<void(const Progress&)> progress);
    uint32_t Check(std::vector<uint8_t>& capsule, uint32_t flags);
    uint32_t Update(std::vector<uint8_t>& capsule, uint32_t flags);
    uint32_t Backup(std::vector<uint8_t>& image);

private:
    void* handle_ = nullptr;
    uint32_t (*check_)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*update_)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*backup_)(uint8_t*, uint32_t*) = nullptr;
    int32_t* callerId_ = nullptr;
    int32_t* blockCount_ = nullptr;
    const char* message_ = nullptr;
};

// A capsule file read whole: a regular file of exactly kCapsuleSize bytes,
// never read past that size, that begins with the capsule GUID, whose header
// declares 4096 header bytes and kCapsuleSize image bytes, and whose ROM image
// lies inside it. Otherwise an error that says what the path is or holds.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadCapsule(const std::string& path, std::string* error);
// The same into bytes, whose storage is reused; false on a refusal.
[[nodiscard]] bool ReadCapsule(const std::string& path, std::vector<uint8_t>& bytes, std::string* error);
// ReadCapsule's checks of the header (its first 32 bytes at least) of a capsule
// of size bytes read from path: false with the reason in *error.
[[nodiscard]] bool CheckCapsuleHeader(const uint8_t* header, uint64_t size, const std::string& path, std::string* error);
// The ROM image offset of a capsule read by ReadCapsule, or named by its header.
[[nodiscard]] uint32_t RomOffset(const std::vector<uint8_t>& capsule);
[[nodiscard]] uint32_t RomOffset(const uint8_t* header);

// The identification block ("$BOOTEFI$" in the top 1 MiB) of a 16 MiB image.
struct IdBlock {
    uint32_t offset = 0;
    bool outdated = false;
    std::string model;
    std::string customer;
    std::string project;
};
[[nodiscard]] std::optional<IdBlock> ReadIdBlock(const uint8_t* image);
inline constexpr char kProjectCode[] = "R3071";

// The installed 16 MiB image as the flash window shows it, read through the
// driver library; nullopt when the window cannot be mapped.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadInstalledImage();
// The firmware's read-back policy, asked of its secure-flash service (the
// capability answer on SMI 0x1E): nullopt when the firmware has no such
// service (nothing then stands in the way of a read-back), else whether bit 0
// of the answer's third byte grants read-back.
[[nodiscard]] std::optional<bool> FirmwareGrantsReadBack();
// The flash window mapped through the driver library, read in place (no
// copy): it shows the flash as it is, so it is for looks before an update
// writes. Unmapped when it goes.
class FlashWindow {
public:
    [[nodiscard]] static std::optional<FlashWindow> Map();
    FlashWindow(FlashWindow&& other) noexcept : bytes_(other.bytes_), handle_(other.handle_) { other.bytes_ = nullptr; }
    FlashWindow(const FlashWindow&) = delete;
    FlashWindow& operator=(const FlashWindow&) = delete;
    FlashWindow& operator=(FlashWindow&&) = delete;
    ~FlashWindow();
    [[nodiscard]] const uint8_t* data() const { return bytes_; }

private:
    FlashWindow(const uint8_t* bytes, void* handle) : bytes_(bytes), handle_(handle) { }
    const uint8_t* bytes_;
    void* handle_;
};
// A CMOS register, read through the driver library.
[[nodiscard]] uint8_t ReadCmos(uint8_t index);
// CMOS register 0x6E holds 0x5A from the start of an update's writing to its end.
inline constexpr uint8_t kCmosUpdateMarker = 0x6E;
inline constexpr uint8_t kUpdateInProgress = 0x5A;

// Replaces path with bytes atomically (a temporary file beside it, fsync,
// rename, fsync of the directory); false with the cause in *error.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
// The same for a file made of pieces, written one after the other.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> pieces, std::string* error);

} // namespace fwflash
