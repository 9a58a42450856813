// The ACPI global lock: the lock word in the FACS that the operating system
// and the firmware use to share hardware (monitor chip, Super I/O, the
// regulator's SMBus device, the LED settings). Taken and released with
// locked compare-and-exchange operations directly in physical memory.
#pragma once

#include <stdint.h>

namespace global_lock {

// Lock word bits.
enum LockBit : uint32_t {
    kPending = 1u << 0, // someone waits for the lock
    kOwned = 1u << 1,
};

// The lock word's offset in the FACS, and how much of the FACS is mapped.
constexpr uint32_t kFacsLockWord = 16;
constexpr uint32_t kFacsMapLength = 24;

// The PM1a enable register: the upper half of the 4-byte PM1a event block,
// 2 bytes wide, read with a 2-byte access; bit 5 is GBL_EN.
// NOTE: some chipsets (the emulated PC's among them) decode only byte and
// word accesses to the event block and answer a dword read with 0.
constexpr uint16_t kPm1EnableRegister = 0x02;
constexpr uint16_t kGblEn = 1u << 5;
// GBL_EN's re-reads before the acquire gives up (1 ms apart). Once they ran
// out, later acquires read GBL_EN once and give up at once while it stays
// clear: a machine whose operating system never enables the lock does not
// cost every lock-taking item another 10 s.
constexpr uint32_t kEnableTries = 10000;

// The release signal: byte offsets in the PM1a event block and the bit set.
enum SignalPort : uint16_t {
    kPm1StatusLow = 0x00,
    kPm1EnableLow = 0x02,
    kSmiEnableLow = 0x30,
};
constexpr uint8_t kGblStsOrEn = 0x20; // GBL_STS in PM1_STS, GBL_EN in PM1_EN
constexpr uint8_t kBiosRelease = 0x80; // BIOS_RLS

} // namespace global_lock

// 1 once GBL_EN is set, 0 when it stays clear for tries re-reads (tries 0:
// no limit) or the PM1a event block is unknown.
[[nodiscard]] uint32_t WaitGlobalLockEnable(uint32_t tries);
// 1 when the caller now owns the lock, 0 when it was not obtained within
// tries attempts 1 ms apart (tries 0: no limit).
[[nodiscard]] uint32_t AcquireGlobalLock(uint32_t tries);
// Gives the lock back and, when someone waits, signals the release.
void ReleaseGlobalLock();
