// fwflash's side of libfwflash64.so: loading it, its exports, the progress
// callback, and the host's knowledge of the capsule and the flash regions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fwupdate/flash_map.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/veld.h"

namespace fwflash {

inline constexpr uint32_t kCapsuleSize = VELD_CAPSULE_SIZE;
using fwupdate::kCapsuleHeaderSize;
using fwupdate::kBlockSize;
using fwupdate::kFlashSize;
// Board time of one 4 KiB block on the board's SPI part: a sector erase and
// sixteen 256-byte page programs.
inline constexpr double kBlockMilliseconds = 45.0 + 16 * 0.7;

// The region steps of an update, as the host shows them (the library's
// order): the regions of each of the library's steps, then the record area
// step (group 9), which writes the whole record region with flag 0x400 and
// else the merged record area.
struct Region {
    int group;
    const char* name;
    uint32_t offset;
    uint32_t length;
    uint32_t compareLength;
};
inline constexpr size_t kRegionRowCount = [] {
    size_t rows = 2;
    for (const fwupdate::RegionStep& step : fwupdate::kRegionSteps)
        rows += step.areaCount;
    return rows;
}();
inline constexpr std::array<Region, kRegionRowCount> kRegions = [] {
    std::array<Region, kRegionRowCount> rows {};
    size_t row = 0;
    for (size_t group = 0; group < fwupdate::kRegionGroupCount; ++group) {
        const fwupdate::RegionStep& step = fwupdate::kRegionSteps[group];
        for (uint8_t i = 0; i < step.areaCount; ++i) {
            const fwupdate::RegionInfo& region = fwupdate::Info(step.areas[i].region);
            rows[row++] = {int(group + 1), region.title, region.offset, region.length, step.compareLength};
        }
    }
    const int recordGroup = int(fwupdate::kRegionGroupCount + 1);
    const fwupdate::RegionInfo& records = fwupdate::Info(fwupdate::Region::Records);
    rows[row++] = {recordGroup, "record region (flag 0x400)", records.offset, records.length, 0};
    rows[row++] = {recordGroup, "record area (merged)", fwupdate::kRecordArea.offset, fwupdate::kRecordArea.length, 0};
    return rows;
}();

// Whether an update run with these flags writes the region when it differs.
[[nodiscard]] bool RegionWritten(const Region& region, uint32_t flags);

// Whether an update run by this caller with these flags ends after the
// firmware's verification (the library's path decision): the firmware then
// writes the staged capsule itself at the next power cycle.
[[nodiscard]] inline bool FirmwareDrivenUpdate(uint32_t callerId, uint32_t flags)
{
    return VELD_firmware_driven(int32_t(callerId), VELD_run_flags(int32_t(callerId), flags)) != 0;
}

// A capsule read whole from its file. Where this process can take a read
// lease on the file, the file itself is mapped privately: a writer that opens
// the file (or truncates it) then waits until the tool has finished, up to
// the system's lease-break time, so the bytes cannot change under the
// update and no 16 MiB copy is made. Elsewhere, a copy on whole pages.
class CapsuleBytes {
public:
    CapsuleBytes() = default;
    CapsuleBytes(CapsuleBytes&& other) noexcept { *this = std::move(other); }
    CapsuleBytes& operator=(CapsuleBytes&& other) noexcept;
    CapsuleBytes(const CapsuleBytes&) = delete;
    CapsuleBytes& operator=(const CapsuleBytes&) = delete;
    ~CapsuleBytes();

    [[nodiscard]] uint8_t* data() const { return bytes_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] uint8_t* begin() const { return bytes_; }
    [[nodiscard]] uint8_t* end() const { return bytes_ + size_; }
    [[nodiscard]] bool Mapped() const { return leaseFd_ >= 0; }
    // Whether some process asked to write a mapped capsule's file since it
    // was mapped: it waits for the lease, but its wish is known.
    [[nodiscard]] bool WriterWaiting() const;

private:
    friend std::optional<CapsuleBytes> ReadCapsule(const std::string& path, std::string* error, bool mayMap);
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    int leaseFd_ = -1;
};

using Progress = VELD_progress_record;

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
    uint32_t Check(CapsuleBytes& capsule, uint32_t flags);
    uint32_t Update(CapsuleBytes& capsule, uint32_t flags);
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
// mayMap: the file may be mapped under a lease (not for a run whose writes
// may outlast the lease-break time, as on real hardware).
[[nodiscard]] std::optional<CapsuleBytes> ReadCapsule(const std::string& path, std::string* error, bool mayMap = true);
// ReadCapsule's checks of the header (its first 32 bytes at least) of a capsule
// of size bytes read from path: false with the reason in *error.
[[nodiscard]] bool CheckCapsuleHeader(const uint8_t* header, uint64_t size, const std::string& path, std::string* error);
// The ROM image offset of a capsule read by ReadCapsule, or named by its header.
[[nodiscard]] uint32_t RomOffset(const CapsuleBytes& capsule);
[[nodiscard]] uint32_t RomOffset(const uint8_t* header);

// The identification block ("$BOOTEFI$" in the top 1 MiB) of a 16 MiB image.
struct IdBlock {
    uint32_t offset = 0;
    bool outdated = false;
    std::string model;
    std::string customer;
    std::string project;
};
// top: the image's top 1 MiB (kIdSearchLength bytes from kIdSearchOffset).
[[nodiscard]] std::optional<IdBlock> ReadIdBlock(const uint8_t* top);
using fwupdate::kProjectCode;

// The installed 16 MiB image as the flash window shows it, read through the
// driver library; nullopt when the window cannot be mapped.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadInstalledImage();
// The firmware's read-back policy, asked of its secure-flash service (the
// capability answer on SMI 0x1E): nullopt when the firmware has no such
// service (nothing then stands in the way of a read-back), else whether bit 0
// of the answer's third byte grants read-back.
[[nodiscard]] std::optional<bool> FirmwareGrantsReadBack();
// A range of the flash window mapped through the driver library, read in
// place (no copy): it shows the flash as it is, so it is for looks before an
// update writes. Unmapped when it goes. NOTE: on the virtual board the pages
// read through a mapping stay in this process until it goes, so the whole
// flash is read a piece at a time (ReadFlashPieces).
class FlashWindow {
public:
    [[nodiscard]] static std::optional<FlashWindow> Map(uint32_t offset, uint32_t length);
    FlashWindow(FlashWindow&& other) noexcept : bytes_(other.bytes_), handle_(other.handle_), offset_(other.offset_)
    {
        other.bytes_ = nullptr;
    }
    FlashWindow(const FlashWindow&) = delete;
    FlashWindow& operator=(const FlashWindow&) = delete;
    FlashWindow& operator=(FlashWindow&&) = delete;
    ~FlashWindow();
    // The bytes at a flash offset inside the mapped range.
    [[nodiscard]] const uint8_t* At(uint32_t flashOffset) const { return bytes_ + (flashOffset - offset_); }

private:
    FlashWindow(const uint8_t* bytes, void* handle, uint32_t offset) : bytes_(bytes), handle_(handle), offset_(offset) { }
    const uint8_t* bytes_;
    void* handle_;
    uint32_t offset_;
};
// Reads length bytes of the flash from offset through the window, in pieces
// of at most kFlashPiece bytes each mapped only while piece(offset, bytes)
// looks at it; piece returns false to stop. False when a piece cannot be
// mapped.
inline constexpr uint32_t kFlashPiece = 0x100000;
[[nodiscard]] bool ReadFlashPieces(uint32_t offset, uint32_t length,
                                   const std::function<bool(uint32_t offset, std::span<const uint8_t> bytes)>& piece);
// A CMOS register, read through the driver library.
[[nodiscard]] uint8_t ReadCmos(uint8_t index);
using fwupdate::kCmosUpdateMarker;
using fwupdate::kUpdateInProgress;

// Replaces path with bytes atomically (a temporary file beside it, fsync,
// rename, fsync of the directory); false with the cause in *error.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
// The same for a file made of pieces, written one after the other.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> pieces, std::string* error);

} // namespace fwflash
