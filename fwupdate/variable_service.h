// Setting a UEFI variable from the running system through the firmware's
// variable service (SMI 0xEF), with its own four physical buffers.
#pragma once

#include <stdint.h>

namespace fwupdate {

inline constexpr uint64_t kEfiSuccess = 0;
inline constexpr uint64_t kEfiInvalidParameter = 0x8000000000000002ull;
inline constexpr uint64_t kEfiUnsupported = 0x8000000000000003ull;
inline constexpr uint64_t kEfiBufferTooSmall = 0x8000000000000005ull;
inline constexpr uint64_t kEfiDeviceError = 0x8000000000000007ull;
inline constexpr uint64_t kEfiNotFound = 0x800000000000000Eull;
inline constexpr uint64_t kEfiAborted = 0x8000000000000015ull;
inline constexpr uint64_t kEfiNotHandled = ~0ull;

inline constexpr uint32_t kMaxVariableNameUnits = 256;
inline constexpr uint64_t kMaxVariableDataSize = 0x1A000;

// Finds ("KTSB") or allocates the buffers and maps them; does nothing when open.
[[nodiscard]] bool OpenVariableService();
// Releases every mapping and buffer the opening took.
void CloseVariableService();
// The service must be open. Returns a UEFI status; a data size above
// kMaxVariableDataSize is refused with kEfiInvalidParameter.
[[nodiscard]] uint64_t SetFirmwareVariable(const char16_t* name, const uint8_t guid[16], uint32_t attributes,
                                           uint64_t dataSize, const void* data);
// Opens, sets "FTMActiveFlag" to 1, closes; the result goes nowhere.
void SetFtmActiveFlag();

} // namespace fwupdate
