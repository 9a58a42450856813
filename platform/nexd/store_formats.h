// What each persistent store of a board directory must hold. Board-directory
// files are outside input: every store is checked when it is read, and a file
// that fails is reported by its name with what was expected, never used and
// never silently replaced (vboard repair restores it on request).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/platform.h"

namespace vboard {

// A store's format: what it holds, for messages ("128 bytes of CMOS RAM"),
// and its check, which names the first fault of a content (nullopt: sound).
struct StoreFormat {
    std::string expected;
    std::function<std::optional<std::string>(std::span<const uint8_t>)> check;
};

// Exactly size bytes.
[[nodiscard]] PLATFORM_IMPORT StoreFormat FixedSizeFormat(size_t size, const std::string& what);
// nvram/<Name>-<guid>: a 4-byte attributes word and at least minData bytes
// of data (the firmware's own variables keep their fields there).
[[nodiscard]] PLATFORM_IMPORT StoreFormat VariableFileFormat(size_t minData);
// uefi_vars.json: a JSON array of { "name", "guid", "attributes", "data" }
// (empty, or no file at all, before the first variable is set).
[[nodiscard]] PLATFORM_IMPORT StoreFormat UefiVariablesFormat();

// flash.journal: nullopt when the journal holds no record, a torn record
// (which was never applied) or a sound record; otherwise the fault of a
// record that cannot be ours (a span outside the flash, a length beyond one
// operation).
[[nodiscard]] PLATFORM_IMPORT std::optional<std::string> CheckFlashJournal(std::span<const uint8_t> journal);
// staged.cap: a capsule of the size the firmware stages.
[[nodiscard]] PLATFORM_IMPORT std::optional<std::string> CheckStagedCapsule(std::span<const uint8_t> capsule);

// "<name> is missing (expected ...)" / "<name> is damaged: ... (expected ...)",
// with the repair hint.
[[nodiscard]] PLATFORM_IMPORT std::string StoreProblem(const std::string& name, const std::optional<std::string>& damage,
    const std::string& expected);

} // namespace vboard
