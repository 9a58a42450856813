// What the library alone needs of the flash besides the shared map
// (fwupdate/flash_map.h): the windows it reads the flash through, the
// volumes a partial update requires, the record area's format and the areas
// of a full update's early erase.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwupdate/flash_map.h"

namespace fwupdate {

// Windows through which the chipset decodes the flash below 4 GiB.
inline constexpr uintptr_t kFlashWindowBase = 0xFF000000;
inline constexpr uint32_t kFlashWindowLength = kFlashSize;
// NOTE: The top window is mapped one byte short of 1 MiB; mappings are
// page-granular, so the whole last 1 MiB is readable through it.
inline constexpr uintptr_t kTopWindowBase = 0xFFF00000;
inline constexpr uint32_t kTopWindowLength = 0x000FFFFF;
inline constexpr uint32_t kTopWindowFlashOffset = kFlashSize - 0x00100000;
static_assert(kTopWindowFlashOffset == OffsetOf(Region::BootBlock), "the top window shows the boot block");

// Regions whose volume header a partial update requires in the installed firmware.
inline constexpr Region kVolumeRegions[] = {Region::Nvram, Region::Bsa, Region::Dxe, Region::BootBlock, Region::Recovery};

// Record area: tagged records behind an 8-byte area header.
inline constexpr uint32_t kRecordAreaHeaderSize = 8;
inline constexpr uint32_t kRecordTagEnd = 0xFFFFFFFF;
inline constexpr uint32_t kRecordTagSicf = 0x46434953; // "SICF" in memory

// Areas of the early erase of a full update, in their order.
inline constexpr Region kNvAreas[] = {Region::Nvram, Region::NvramSpare};

} // namespace fwupdate
