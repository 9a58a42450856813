// The firmware's SMI services as the library reaches them: the secure-flash
// services (capability, secure load, verification), the flash access with
// its two windows and buffers, the flash services with their progress
// notifications, and the run state those services follow.
#pragma once

#include <stdint.h>

#include "fwupdate/smi_records.h"

namespace fwupdate {

inline constexpr uint16_t kPostCodePort = 0x80;
inline constexpr uint16_t kFlashCommandPort = 0xE0;
inline constexpr uint16_t kCmosIndexPort = 0x70;
inline constexpr uint16_t kCmosDataPort = 0x71;

enum PostCode : uint8_t {
    kPostWriteStart = 0xF0,
    kPostRecordRegion = 0xFA,
    kPostRecordArea = 0xFE,
    kPostWriteEnd = 0xFF,
    kPostEraseFailed = 0xCC,
    kPostWriteFailed = 0xDD,
};

// Update flags and progress callback of the current or last update call.
void SetRunState(uint32_t updateFlags, uint64_t progressCallback);
[[nodiscard]] uint32_t UpdateFlags();
[[nodiscard]] bool IsValidationRun();

void WritePostCode(uint8_t code);
void WriteCmos(uint8_t index, uint8_t value);
[[nodiscard]] uint8_t ReadCmos(uint8_t index);

// Secure-flash buffers: set up once per process; a failure is retried by the next call.
[[nodiscard]] bool SetUpSecureBuffers();
// Asked once per process, then answered from the cache.
[[nodiscard]] bool IsSecureFlashCapable();
// Hands the capsule to the firmware in 64 KiB chunks; false at the first refusal.
[[nodiscard]] bool SecureLoad(const uint8_t* capsule, uint32_t length);
// Asks the firmware to verify the staged capsule; false when it refuses.
[[nodiscard]] bool RequestVerification(uint8_t mode, uint32_t imageSize);

// Maps both flash windows and the flash buffers; 0 or 0x80000020.
[[nodiscard]] uint32_t OpenFlashAccess();
void CloseFlashAccess();
// The whole 16 MiB flash, and its last 1 MiB through the top window; valid while open.
[[nodiscard]] const uint8_t* FlashWindow();
[[nodiscard]] const uint8_t* TopWindow();

// Flash services, for the current run's update flags.
void EnableFlash();
void ClearNv();
void DisableFlash();
// Each erases, or erases and writes, in 4 KiB steps (the last step taking the rest).
void EraseRange(uint32_t offset, uint32_t length);
void WriteRange(uint32_t offset, const uint8_t* data, uint32_t length, bool recordArea);
void NotifyProgress();

// Distinct blocks whose erase or write the firmware refused since the last reset.
[[nodiscard]] uint32_t FailedBlockCount();
void ResetFailedBlockCount();

} // namespace fwupdate
