// The board's 16 MiB flash as the update library, the board and the hosts
// know it: one table of regions, the areas inside them, the identification
// block and the capsule format, and the region steps an update runs. Only
// constexpr tables, so that the library includes it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwupdate/veld.h"

namespace fwupdate {

inline constexpr uint32_t kFlashSize = VELD_FLASH_SIZE;
inline constexpr uint32_t kBlockSize = 0x1000;

enum class Region : uint8_t {
    Descriptor,
    Me,
    Nvram,
    NvramSpare,
    Records,
    Gap,
    Oprom,
    Bsa,
    Dxe,
    Microcode,
    Recovery,
    Pei,
    BootBlock,
};

struct RegionInfo {
    Region id;
    const char* name;  // the board's name for it (vboard image, capsule edits)
    const char* title; // as the hosts show it
    uint32_t offset;
    uint32_t length;
    bool volume; // begins with a firmware volume header ("_FVH" at +0x28)
};

// The flash layout, low to high, one row per Region in its order.
inline constexpr RegionInfo kRegions[] = {
    {Region::Descriptor, "descriptor", "flash descriptor", 0x000000, 0x001000, false},
    {Region::Me, "me", "management engine", 0x001000, 0x4FF000, false},
    {Region::Nvram, "nvram", "NV store", 0x500000, 0x030000, true},
    {Region::NvramSpare, "nvram-spare", "NV store spare", 0x530000, 0x030000, true}, // and fault-tolerant write area
    {Region::Records, "records", "record region", 0x560000, 0x010000, false},        // OEM data around the record area
    {Region::Gap, "gap", "reserved", 0x570000, 0x020000, false},                     // erased
    {Region::Oprom, "oprom", "option ROM volume", 0x590000, 0x100000, true},
    {Region::Bsa, "bsa", "BSA volume", 0x690000, 0x040000, true}, // holds the "BSA_" block
    {Region::Dxe, "dxe", "main volume", 0x6D0000, 0x5F0000, true},
    {Region::Microcode, "microcode", "microcode", 0xCC0000, 0x010000, true},
    {Region::Recovery, "recovery", "recovery volume", 0xCD0000, 0x0C0000, true},
    {Region::Pei, "pei", "pre-memory volume", 0xD90000, 0x170000, true},
    {Region::BootBlock, "bootblock", "boot block", 0xF00000, 0x100000, true}, // holds the identification block
};
inline constexpr size_t kRegionCount = sizeof(kRegions) / sizeof(kRegions[0]);

constexpr const RegionInfo& Info(Region region) { return kRegions[size_t(region)]; }
constexpr uint32_t OffsetOf(Region region) { return Info(region).offset; }
constexpr uint32_t LengthOf(Region region) { return Info(region).length; }

constexpr bool RegionsTileTheFlash()
{
    uint32_t next = 0;
    for (size_t i = 0; i < kRegionCount; ++i) {
        if (size_t(kRegions[i].id) != i || kRegions[i].offset != next)
            return false;
        next += kRegions[i].length;
    }
    return next == kFlashSize;
}
static_assert(RegionsTileTheFlash(), "rows in Region order, each beginning where the one before ends, up to the end");

struct FlashArea {
    uint32_t offset;
    uint32_t length;
};

// Record area: 16 KiB of tagged records inside the record region.
inline constexpr FlashArea kRecordArea = {OffsetOf(Region::Records) + 0x4000, 0x4000};
// "BSA_" area: the whole BSA volume (tag, 32-bit length, data, somewhere in it).
inline constexpr FlashArea kBsaArea = {OffsetOf(Region::Bsa), LengthOf(Region::Bsa)};
static_assert(kRecordArea.offset + kRecordArea.length <= OffsetOf(Region::Records) + LengthOf(Region::Records));

// Firmware volumes carry "_FVH" at this offset from their region's start.
inline constexpr uint32_t kVolumeSignatureOffset = 0x28;
inline constexpr uint8_t kVolumeSignature[4] = {'_', 'F', 'V', 'H'};

// ---- Identity and the identification block ----
inline constexpr char kBoardModel[] = "KITE-RACING-M410-MAXI-NET-R2";
inline constexpr char kBoardCustomer[] = "ORVO";
inline constexpr char kProjectCode[] = "R3071";
inline constexpr uint32_t kProjectCodeLength = sizeof(kProjectCode) - 1; // kept without its zero

// "$BOOTEFI$" somewhere in the boot block; field offsets from the tag.
inline constexpr char kIdTag[] = "$BOOTEFI$";
inline constexpr uint32_t kIdSearchOffset = OffsetOf(Region::BootBlock);
inline constexpr uint32_t kIdSearchLength = LengthOf(Region::BootBlock);
inline constexpr uint32_t kIdOutdatedOffset = 11;
inline constexpr uint32_t kIdModelOffset = 14;
inline constexpr uint32_t kIdCustomerOffset = 74;
inline constexpr uint32_t kIdProjectOffset = 106;
// Bytes behind the tag that the checks read: up to the end of the project code.
inline constexpr uint32_t kIdBlockExtent = kIdProjectOffset + kProjectCodeLength;

// ---- Capsules (the first 28 header bytes are laid out like a UEFI capsule header) ----
inline constexpr uint8_t kCapsuleGuid[16] = {
    0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D,
}; // {4A3CA68B-7723-48FB-803D-578CC1FEC44D}
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kCapsuleImageSize = VELD_CAPSULE_SIZE;
static_assert(kCapsuleImageSize == kCapsuleHeaderSize + kFlashSize);
inline constexpr size_t kCapsuleGuidOffset = 0;
inline constexpr size_t kCapsuleHeaderSizeOffset = 16;
inline constexpr size_t kCapsuleImageSizeOffset = 24;
inline constexpr size_t kCapsuleRomOffsetOffset = 28;

// ---- The region steps of an update ----

// When a region step writes its regions.
enum class WriteWhen : uint8_t {
    FullUpdateAndDiffers, // flag 0x100 clear and the region differs
    NvAreas,              // flag 0x100 clear, or flag 0x800 set; not compared
    BsaArea,              // (flag 0x100 clear or flag 0x1000 set) and the region differs
};

enum class CompareThrough : uint8_t { FlashWindow, TopWindow, None };

struct StepArea {
    uint8_t postCode;
    Region region;
};

struct RegionStep {
    StepArea areas[2];
    uint8_t areaCount;
    uint32_t compareLength;
    CompareThrough compare;
    WriteWhen when;
};

// The region steps of an update, in the order they run; step n is group n.
inline constexpr RegionStep kRegionSteps[] = {
    {{{0xF1, Region::BootBlock}}, 1, 0x100000, CompareThrough::TopWindow, WriteWhen::FullUpdateAndDiffers},
    {{{0xF2, Region::Pei}}, 1, 0x120000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // compared over its first part only
    {{{0xF3, Region::Recovery}}, 1, 0x0C0000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers},
    {{{0xF4, Region::Oprom}}, 1, 0x100000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers},
    {{{0xF5, Region::Microcode}}, 1, 0x010000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers},
    {{{0xF6, Region::NvramSpare}, {0xF7, Region::Nvram}}, 2, 0, CompareThrough::None, WriteWhen::NvAreas},
    {{{0xF9, Region::Bsa}}, 1, 0x040000, CompareThrough::FlashWindow, WriteWhen::BsaArea},
    {{{0xF8, Region::Dxe}}, 1, 0x5F0000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers},
};
inline constexpr size_t kRegionGroupCount = sizeof(kRegionSteps) / sizeof(kRegionSteps[0]);

constexpr bool StepsCompareInsideTheirRegions()
{
    for (const RegionStep& step : kRegionSteps) {
        if ((step.compare == CompareThrough::None) != (step.compareLength == 0)
            || step.compareLength > LengthOf(step.areas[0].region) || step.areaCount < 1 || step.areaCount > 2)
            return false;
    }
    return true;
}
static_assert(StepsCompareInsideTheirRegions());

// Whether an update run with these flags writes a step's regions, provided
// they differ where the step compares them.
constexpr bool StepWrittenWith(WriteWhen when, uint32_t flags)
{
    const bool full = (flags & VELD_FLAG_PARTIAL) == 0;
    switch (when) {
    case WriteWhen::FullUpdateAndDiffers:
        return full;
    case WriteWhen::NvAreas:
        return full || (flags & VELD_FLAG_CLEAR_NV) != 0;
    case WriteWhen::BsaArea:
        return full || (flags & VELD_FLAG_NO_BSA_CARRY) != 0;
    }
    return false;
}

} // namespace fwupdate
