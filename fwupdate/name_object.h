// Finding the tables the firmware publishes as DSDT Name objects ("KVBR",
// "KTSB"): a NameOp (a root prefix allowed), the four-character name and the
// table's physical address as a DWord constant, or as a QWord one below 4 GiB.
#pragma once

#include <stdint.h>

namespace fwupdate {

inline constexpr uint32_t kMaxNameTableSize = 32;

// Looks the name up in the DSDT and copies tableSize bytes (at most
// kMaxNameTableSize) of the table it names into tableCopy. Returns the table's
// physical address, or 0 when there is no such table. Every mapping and
// buffer it takes is released before it returns.
[[nodiscard]] uintptr_t DiscoverNameObject(const char name[4], uint32_t tableSize, uint8_t* tableCopy);

} // namespace fwupdate
