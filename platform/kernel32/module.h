// What each kernel32 library (the stand-in and the hardware one) supplies to
// the exports they share (module.cpp): OutputDebugStringA, LoadLibraryA and
// GetProcAddress are the same in both; the firmware-table service is each
// library's own.
#pragma once

#include <stdint.h>

#include "common/platform.h"

namespace kernel32 {

using FirmwareTableService = uint32_t(PLATFORM_CALL*)(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size);

// GetProcAddress's answer for "GetSystemFirmwareTable": null when this
// system has no such service.
[[nodiscard]] FirmwareTableService SystemFirmwareTable();

} // namespace kernel32
