// The sequences behind the exported functions: the update sequence (a
// validation run or an update run) and the backup sequence.
#pragma once

#include <stdint.h>

namespace fwupdate {

// Opens the flash access, runs the update sequence for the run state already
// set, closes the access; returns the sequence's status.
[[nodiscard]] uint32_t RunUpdate(uint8_t* capsule);
[[nodiscard]] uint32_t RunBackup(uint8_t* buffer, uint32_t* length);

} // namespace fwupdate
