// The 32-bit word access of the byte helpers' word-wise paths.
#pragma once

#include <stdint.h>

// A 32-bit word that may alias any object.
typedef uint32_t __attribute__((may_alias)) AliasedWord;

[[nodiscard]] inline bool WordAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }
