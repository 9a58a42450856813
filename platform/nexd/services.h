// What the virtual board offers the kernel32 stand-in: board time and the
// firmware-table service over the board's ACPI tables.
#pragma once

#include <cstdint>

#include "common/platform.h"

namespace vboard::services {

// Board time in milliseconds; each call advances it by a small step so that
// busy waits on the tick count end without costing wall time.
[[nodiscard]] PLATFORM_IMPORT uint32_t GetTickCount();
// Advances board time by the given milliseconds, at once.
PLATFORM_IMPORT void Sleep(uint32_t milliseconds);
// Whether the board's kernel32 offers GetSystemFirmwareTable at all.
[[nodiscard]] PLATFORM_IMPORT bool HasSystemFirmwareTable();
// GetSystemFirmwareTable for provider "ACPI": copies the table whose signature
// is tableId when it fits and returns its length; 0 when there is none (or
// when the board is told to answer 0).
[[nodiscard]] PLATFORM_IMPORT uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size);

} // namespace vboard::services
