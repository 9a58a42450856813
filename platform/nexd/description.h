// Board descriptions: JSON documents that say what a board is made of. A
// description given to CreateBoard is a merge patch (RFC 7386) over the
// built-in default board, so a variant names only what it changes; numbers
// may be JSON integers or strings ("0x7FE00000", "4096").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

// The built-in default board description.
[[nodiscard]] PLATFORM_IMPORT const nlohmann::json& DefaultBoardDescription();
// The default with patch merged over it; throws on malformed JSON text.
[[nodiscard]] PLATFORM_IMPORT nlohmann::json MergeDescription(const nlohmann::json& patch);

// The JSON Schema every effective description conforms to
// (boards/description.schema.json).
[[nodiscard]] PLATFORM_IMPORT const nlohmann::json& DescriptionSchema();
// Where a description (a patch over the default, or a whole one) breaks the
// schema: one "key.path: what" line per fault; empty when it conforms. Null
// members, which delete a key of the default, are not checked. The patch is
// checked rather than the merged whole: the default conforms, and the work
// then follows the size of what the user wrote.
[[nodiscard]] PLATFORM_IMPORT std::vector<std::string> CheckDescription(const nlohmann::json& description);
// The problems of CheckDescription as one message; empty when none.
[[nodiscard]] PLATFORM_IMPORT std::string DescriptionProblems(const nlohmann::json& description);

// An unsigned number from a description value; throws when it is none.
[[nodiscard]] PLATFORM_IMPORT uint64_t ParseU64(const nlohmann::json& value);
// The value at key, or fallback when the key is missing or null.
[[nodiscard]] PLATFORM_IMPORT uint64_t ParseU64(const nlohmann::json& object, const char* key, uint64_t fallback);

} // namespace vboard
