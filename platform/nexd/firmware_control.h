// Control of the board's setup-variable firmware for tests and tools: the
// variable store, the mailbox's records, the firmware's side of the ACPI
// global lock and the writes the PM block saw. Like control.h, everything
// here works on the process's current board and is serialised with its
// NEXD calls; none of it needs RTTI in the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/firmware/global_lock_agent.h"
#include "platform/nexd/firmware/nvram.h"
#include "platform/nexd/firmware/setup_mailbox.h"

namespace vboard {

// ---- Variable store ----

[[nodiscard]] PLATFORM_IMPORT std::vector<NvramVariable> NvramVariables();
[[nodiscard]] PLATFORM_IMPORT std::optional<NvramVariable> GetNvramVariable(const std::string& name, const Guid& guid);
// Creates or replaces the whole variable.
PLATFORM_IMPORT bool SetNvramVariable(const NvramVariable& variable, std::string* error);
// Deletes a variable (a default one comes back with its default content).
PLATFORM_IMPORT bool DeleteNvramVariable(const std::string& name, const Guid& guid, std::string* error);

// ---- Setup mailbox (SMI 0x90) ----

struct MailboxCounts {
    uint32_t smis = 0;
    uint32_t served = 0;
    uint32_t refused = 0;
};
[[nodiscard]] PLATFORM_IMPORT MailboxCounts SetupMailboxCounts();
// The last refused requests, oldest first.
[[nodiscard]] PLATFORM_IMPORT std::vector<MailboxRefusalRecord> SetupMailboxRefusals();
PLATFORM_IMPORT void ClearSetupMailboxRecords();

// ---- ACPI global lock ----

[[nodiscard]] PLATFORM_IMPORT uint32_t GlobalLockWord();
PLATFORM_IMPORT void SetGlobalLockWord(uint32_t value);
// The firmware takes the lock (as soon as it is free) and keeps it for forMs
// of board time; nullopt: for ever.
PLATFORM_IMPORT void FirmwareHoldGlobalLock(std::optional<uint64_t> forMs);
PLATFORM_IMPORT void FirmwareReleaseGlobalLock();
[[nodiscard]] PLATFORM_IMPORT std::vector<GlobalLockEvent> FirmwareGlobalLockEvents();

// Writes this process made to the PM block (PM1 status and enable, PM1
// control, SMI enable), in order; offsets relative to the block.
[[nodiscard]] PLATFORM_IMPORT std::vector<PmWrite> PmBlockWrites();
PLATFORM_IMPORT void ClearPmBlockWrites();

} // namespace vboard
