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
#include "platform/nexd/digest.h"

namespace vboard::firmware {

inline constexpr uint32_t kFlashSize = 0x01000000;

// One region of the flash layout.
struct Region {
    const char* name;
    uint32_t offset;
    uint32_t length;
    bool volume; // begins with a firmware volume header ("_FVH" at +0x28)
};

// The flash layout, low to high.
inline constexpr Region kRegions[] = {
    {"descriptor", 0x000000, 0x001000, false},   // flash descriptor
    {"me", 0x001000, 0x4FF000, false},           // management engine firmware
    {"nvram", 0x500000, 0x030000, true},         // NV variable store
    {"nvram-spare", 0x530000, 0x030000, true},   // NV store spare and fault-tolerant write area
    {"records", 0x560000, 0x010000, false},      // OEM data; the record area lies at 0x564000
    {"gap", 0x570000, 0x020000, false},          // reserved, erased
    {"oprom", 0x590000, 0x100000, true},         // option ROM volume
    {"bsa", 0x690000, 0x040000, true},           // volume holding the "BSA_" block
    {"dxe", 0x6D0000, 0x5F0000, true},           // main firmware volume
    {"microcode", 0xCC0000, 0x010000, true},     // microcode patches
    {"recovery", 0xCD0000, 0x0C0000, true},      // recovery volume
    {"pei", 0xD90000, 0x170000, true},           // pre-memory volume
    {"bootblock", 0xF00000, 0x100000, true},     // boot block with the identification block
};

[[nodiscard]] PLATFORM_IMPORT const Region* FindRegion(const std::string& name);

// Identity of this board's firmware.
inline constexpr char kModel[] = "KITE-RACING-M410-MAXI-NET-R2";
inline constexpr char kCustomer[] = "ORVO";
inline constexpr char kProjectCode[] = "R3071";

// Identification block "$BOOTEFI$" in the boot block; field offsets from the tag.
inline constexpr uint32_t kIdBlockOffset = 0xFFD000;
inline constexpr uint32_t kIdOutdated = 11;
inline constexpr uint32_t kIdModel = 14;
inline constexpr uint32_t kIdCustomer = 74;
inline constexpr uint32_t kIdProject = 106;

inline constexpr uint32_t kRecordAreaOffset = 0x564000;
inline constexpr uint32_t kRecordAreaSize = 0x4000;
inline constexpr uint32_t kBsaBlockOffset = 0x692000;
inline constexpr uint32_t kVolumeSignatureOffset = 0x28;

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

// ---- Capsules ----
inline constexpr uint8_t kCapsuleGuid[16] = {
    0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D,
}; // {4A3CA68B-7723-48FB-803D-578CC1FEC44D}
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kCapsuleSize = kCapsuleHeaderSize + kFlashSize;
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
    {0x690000, 0x40000},                  // "BSA_" area, carried over from the installed firmware
};

struct CapsuleLayout {
    uint32_t headerSize;
    uint32_t imageSize;
    uint32_t romOffset;
};

// A capsule of the image: header, digest, ROM image right behind the header.
[[nodiscard]] PLATFORM_IMPORT std::vector<uint8_t> BuildCapsule(std::span<const uint8_t> image);
[[nodiscard]] PLATFORM_IMPORT std::optional<CapsuleLayout> ReadCapsuleLayout(std::span<const uint8_t> capsule);
// The digest the capsule should carry; nullopt when its layout is broken.
[[nodiscard]] PLATFORM_IMPORT std::optional<Sha256::Digest> ComputeCapsuleDigest(std::span<const uint8_t> capsule);
// Whether the capsule is well formed and carries its own digest.
[[nodiscard]] PLATFORM_IMPORT bool CapsuleVerifies(std::span<const uint8_t> capsule);
// The ROM image inside a well-formed capsule.
[[nodiscard]] PLATFORM_IMPORT std::span<const uint8_t> CapsuleImage(std::span<const uint8_t> capsule);

} // namespace vboard::firmware
