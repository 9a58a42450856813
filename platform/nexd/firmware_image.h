// The board's firmware image and capsules: the layout of its 16 MiB flash,
// the realistic image a new board is created with, the edits that derive
// test and demo images from it, and the capsule (.CAP) format with the digest
// the firmware's secure-flash service verifies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/platform.h"
#include "fwupdate/flash_map.h"
#include "platform/nexd/digest.h"

namespace vboard::firmware {

// The flash layout, the identification block and the capsule format are the
// update library's (fwupdate/flash_map.h): the board is built to them.
using fwupdate::kFlashSize;
using Region = fwupdate::RegionInfo;
using fwupdate::kRegions;

[[nodiscard]] PLATFORM_IMPORT const Region* FindRegion(const std::string& name);

// Identity of this board's firmware.
using fwupdate::kBoardCustomer;
using fwupdate::kBoardModel;
using fwupdate::kProjectCode;

// Where the default image puts the identification block "$BOOTEFI$"; its
// field offsets from the tag.
inline constexpr uint32_t kIdBlockOffset = 0xFFD000;
using fwupdate::kIdCustomerOffset;
using fwupdate::kIdModelOffset;
using fwupdate::kIdOutdatedOffset;
using fwupdate::kIdProjectOffset;

inline constexpr uint32_t kRecordAreaOffset = fwupdate::kRecordArea.offset;
inline constexpr uint32_t kRecordAreaSize = fwupdate::kRecordArea.length;
inline constexpr uint32_t kBsaBlockOffset = 0x692000;
using fwupdate::kVolumeSignatureOffset;

// The image of a new board.
[[nodiscard]] PLATFORM_IMPORT std::vector<uint8_t> BuildDefaultImage();

// Edits that derive images from an installed one. Each returns false (and
// leaves the image as it was) when the image lacks what it edits.
// New content for a region's body (its volume header stays), so that an
// update has to write it; seed makes different contents.
PLATFORM_IMPORT bool ChangeRegion(std::vector<uint8_t>& image, const Region& region, uint32_t seed);
PLATFORM_IMPORT bool SetOutdated(std::vector<uint8_t>& image, bool outdated);
PLATFORM_IMPORT bool SetModel(std::vector<uint8_t>& image, const std::string& model);
PLATFORM_IMPORT bool SetCustomer(std::vector<uint8_t>& image, const std::string& customer);
PLATFORM_IMPORT bool SetProjectCode(std::vector<uint8_t>& image, const std::string& code);
PLATFORM_IMPORT bool RemoveVolumeHeader(std::vector<uint8_t>& image, const Region& region);
PLATFORM_IMPORT bool RemoveIdBlock(std::vector<uint8_t>& image);
// Rewrites the record area with count "SICF" records (data made from seed)
// among the other records.
PLATFORM_IMPORT void SetSicfRecords(std::vector<uint8_t>& image, unsigned count, uint32_t seed);

// Where "$BOOTEFI$" lies in the top 1 MiB, if anywhere.
[[nodiscard]] PLATFORM_IMPORT std::optional<uint32_t> FindIdBlock(std::span<const uint8_t> image);
// The same search over the top 1 MiB alone (kIdSearchLength bytes from
// kIdSearchOffset): the tag's offset within it.
[[nodiscard]] PLATFORM_IMPORT std::optional<uint32_t> FindIdTag(std::span<const uint8_t> top);

// ---- Capsules ----
using fwupdate::kCapsuleGuid;
using fwupdate::kCapsuleHeaderSize;
inline constexpr uint32_t kCapsuleSize = fwupdate::kCapsuleImageSize;
inline constexpr uint32_t kCapsuleFlags = 0x00050000; // persist across reset, initiate reset
// The firmware's digest: SHA-256 over the first 32 header bytes and the ROM
// image, kept at this header offset (bytes the update library leaves alone).
// It leaves out the two areas an update adapts to the installed board (the
// record area and the "BSA_" area), so that an adapted capsule still verifies.
inline constexpr uint32_t kCapsuleDigestOffset = 0x20;
inline constexpr char kCapsuleDigestTag[8] = {'V', 'B', 'S', 'H', 'A', '2', '5', '6'};
inline constexpr uint32_t kCapsuleDigestTagOffset = 0x40;
struct Area {
    uint32_t offset;
    uint32_t length;
};
inline constexpr Area kUndigestedAreas[] = {
    {kRecordAreaOffset, kRecordAreaSize}, // record area, merged with the installed records
    {fwupdate::kBsaArea.offset, fwupdate::kBsaArea.length}, // "BSA_" area, carried over from the installed firmware
};
// The digest takes the image in order, so the areas it leaves out are in order too.
static_assert(kUndigestedAreas[0].offset + kUndigestedAreas[0].length <= kUndigestedAreas[1].offset);

struct CapsuleLayout {
    uint32_t headerSize;
    uint32_t imageSize;
    uint32_t romOffset;
};

// A capsule of the image: header, digest, ROM image right behind the header.
[[nodiscard]] PLATFORM_IMPORT std::vector<uint8_t> BuildCapsule(std::span<const uint8_t> image);
[[nodiscard]] PLATFORM_IMPORT std::optional<CapsuleLayout> ReadCapsuleLayout(std::span<const uint8_t> capsule);
// The layout a capsule's header declares, from the header alone.
[[nodiscard]] PLATFORM_IMPORT std::optional<CapsuleLayout> ReadCapsuleHeader(std::span<const uint8_t> header);

// The firmware's digest of a capsule that arrives in order, a piece at a
// time: each piece is hashed as it comes, so a staged capsule is never read
// back to be verified.
class PLATFORM_IMPORT CapsuleDigest {
public:
    // The capsule's next bytes, at offset; the first piece (offset 0) holds
    // the whole header. A gap or a repeat spoils the digest.
    void Feed(uint32_t offset, std::span<const uint8_t> bytes);
    // The layout the first piece declared, if it was well formed.
    [[nodiscard]] const std::optional<CapsuleLayout>& Layout() const { return layout_; }
    // The digest of a whole capsule fed in order; nullopt when its layout is
    // broken or bytes are missing. The object is spent afterwards.
    [[nodiscard]] std::optional<Sha256::Digest> Finish();
    // Whether that digest is the one the capsule carries.
    [[nodiscard]] bool Matches();

private:
    Sha256 hash_;
    std::optional<CapsuleLayout> layout_;
    Sha256::Digest carried_ {};
    uint32_t fed_ = 0;
    bool spoilt_ = false;
};

// The digest the capsule should carry; nullopt when its layout is broken.
[[nodiscard]] PLATFORM_IMPORT std::optional<Sha256::Digest> ComputeCapsuleDigest(std::span<const uint8_t> capsule);
// Whether the capsule is well formed and carries its own digest.
[[nodiscard]] PLATFORM_IMPORT bool CapsuleVerifies(std::span<const uint8_t> capsule);
// The ROM image inside a well-formed capsule.
[[nodiscard]] PLATFORM_IMPORT std::span<const uint8_t> CapsuleImage(std::span<const uint8_t> capsule);

} // namespace vboard::firmware
