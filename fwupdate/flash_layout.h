// Facts of the one board this library serves: its identity as the installed
// firmware carries it, the capsule format, and the layout of its 16 MiB flash.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fwupdate {

inline constexpr uint32_t kFlashSize = 0x01000000;
inline constexpr uint32_t kBlockSize = 0x1000;

// Windows through which the chipset decodes the flash below 4 GiB.
inline constexpr uintptr_t kFlashWindowBase = 0xFF000000;
inline constexpr uint32_t kFlashWindowLength = 0x01000000;
// NOTE: The top window is mapped one byte short of 1 MiB; mappings are
// page-granular, so the whole last 1 MiB is readable through it.
inline constexpr uintptr_t kTopWindowBase = 0xFFF00000;
inline constexpr uint32_t kTopWindowLength = 0x000FFFFF;
inline constexpr uint32_t kTopWindowFlashOffset = 0x00F00000;
inline constexpr uint32_t kTopWindowReadable = 0x00100000;

// Identity compared against the installed firmware's identification block.
inline constexpr char kBoardModel[] = "KITE-RACING-M410-MAXI-NET-R2";
inline constexpr char kBoardCustomer[] = "ORVO";
inline constexpr char kProjectCode[5] = {'R', '3', '0', '7', '1'};

// Capsule header (the first 28 bytes are laid out like a UEFI capsule header).
inline constexpr uint8_t kCapsuleGuid[16] = {
    0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D,
}; // {4A3CA68B-7723-48FB-803D-578CC1FEC44D}
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kCapsuleImageSize = 0x01001000;
inline constexpr size_t kCapsuleGuidOffset = 0;
inline constexpr size_t kCapsuleHeaderSizeOffset = 16;
inline constexpr size_t kCapsuleImageSizeOffset = 24;
inline constexpr size_t kCapsuleRomOffsetOffset = 28;

// Identification block: searched for in the top 1 MiB of the installed firmware.
inline constexpr uint32_t kIdSearchOffset = 0x00F00000;
inline constexpr uint32_t kIdSearchLength = 0x00100000;
inline constexpr size_t kIdOutdatedOffset = 11;
inline constexpr size_t kIdModelOffset = 14;
inline constexpr size_t kIdCustomerOffset = 74;
inline constexpr size_t kIdProjectOffset = 106;
// Bytes behind the tag that the checks read: up to the end of the project code.
inline constexpr uint32_t kIdBlockExtent = kIdProjectOffset + sizeof(kProjectCode);

// Firmware volumes carry "_FVH" at this offset from their region's start.
inline constexpr uint32_t kVolumeSignatureOffset = 0x28;
inline constexpr uint8_t kVolumeSignature[4] = {'_', 'F', 'V', 'H'};
// Regions whose volume header a partial update requires in the installed firmware.
inline constexpr uint32_t kVolumeRegions[] = {
    0x00500000, // NV storage volume
    0x00690000, // volume holding the "BSA_" block
    0x006D0000, // main firmware volume
    0x00F00000, // boot block volume
    0x00CD0000, // recovery volume
};

// Record area: 16 KiB of tagged records behind an 8-byte area header.
inline constexpr uint32_t kRecordAreaOffset = 0x00564000;
inline constexpr uint32_t kRecordAreaSize = 0x4000;
inline constexpr uint32_t kRecordAreaHeaderSize = 8;
inline constexpr uint32_t kRecordTagEnd = 0xFFFFFFFF;
inline constexpr uint32_t kRecordTagSicf = 0x46434953; // "SICF" in memory

// "BSA_" block: tag, 32-bit length, data, somewhere in this area.
inline constexpr uint32_t kBsaAreaOffset = 0x00690000;
inline constexpr uint32_t kBsaAreaSize = 0x40000;

// Areas of the early erase of a full update (sequence step 7).
inline constexpr uint32_t kNvAreaOffsets[] = {0x00500000, 0x00530000};
inline constexpr uint32_t kNvAreaLength = 0x30000;

// The whole 64 KiB area around the record area, written with flag 0x400.
inline constexpr uint32_t kRecordRegionOffset = 0x00560000;
inline constexpr uint32_t kRecordRegionLength = 0x10000;

// When a region step writes its region.
enum class WriteWhen : uint8_t {
    FullUpdateAndDiffers, // flag 0x100 clear and the region differs
    NvAreas,              // flag 0x100 clear, or flag 0x800 set; not compared
    BsaArea,              // (flag 0x100 clear or flag 0x1000 set) and the region differs
};

enum class CompareThrough : uint8_t { FlashWindow, TopWindow, None };

struct RegionArea {
    uint8_t postCode;
    uint32_t offset;
    uint32_t length;
};

struct RegionStep {
    RegionArea areas[2]; // the second is used by the NV step only (length 0 otherwise)
    uint32_t compareLength;
    CompareThrough compare;
    WriteWhen when;
};

// The region steps of an update, in the order they run; step n is group n.
inline constexpr RegionStep kRegionSteps[] = {
    {{{0xF1, 0x00F00000, 0x100000}, {}}, 0x100000, CompareThrough::TopWindow, WriteWhen::FullUpdateAndDiffers},   // 1: boot block
    {{{0xF2, 0x00D90000, 0x170000}, {}}, 0x120000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // 2: compared over its first part only
    {{{0xF3, 0x00CD0000, 0x0C0000}, {}}, 0x0C0000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // 3: recovery volume
    {{{0xF4, 0x00590000, 0x100000}, {}}, 0x100000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // 4
    {{{0xF5, 0x00CC0000, 0x010000}, {}}, 0x010000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // 5
    {{{0xF6, 0x00530000, 0x030000}, {0xF7, 0x00500000, 0x030000}}, 0, CompareThrough::None, WriteWhen::NvAreas},    // 6: both NV areas
    {{{0xF9, 0x00690000, 0x040000}, {}}, 0x040000, CompareThrough::FlashWindow, WriteWhen::BsaArea},              // 7: "BSA_" volume
    {{{0xF8, 0x006D0000, 0x5F0000}, {}}, 0x5F0000, CompareThrough::FlashWindow, WriteWhen::FullUpdateAndDiffers}, // 8: main volume
};
inline constexpr size_t kRegionGroupCount = sizeof(kRegionSteps) / sizeof(kRegionSteps[0]);
inline constexpr size_t kNvStepIndex = 5;

} // namespace fwupdate
