// Byte-buffer helpers that stand in for a C library in the deliverables, and
// little-endian loads and stores that are safe at any address.
#pragma once

#include <stdint.h>

// Copies n bytes from src to dst, from the last element to the first: 32-bit
// words when dst, src and n are all multiples of 4, else single bytes. The
// backward order makes a copy to a higher, overlapping address safe.
void CopyBytes(void* dst, const void* src, uint32_t n);

// Sets n bytes of buf to byte, from the last to the first; returns buf.
void* FillBytes(void* buf, uint8_t byte, uint32_t n);

// 0 when the n bytes of a and b are equal, else the byte position of the first
// difference plus 1. Compares 32-bit words first when a, b and n are all
// multiples of 4.
[[nodiscard]] uint32_t CompareBytes(const void* a, const void* b, uint32_t n);

// Number of 16-bit units before the terminating zero.
[[nodiscard]] uint32_t WideStrLen(const char16_t* s);

// First offset i (0 <= i <= length - n, n = WideStrLen(pattern)) at which the
// n bytes of data equal the low bytes of the n pattern units: a UTF-16 pattern
// matched against 8-bit text. -1 when there is none or n exceeds length.
[[nodiscard]] int32_t FindWideInBytes(const void* data, uint32_t length, const char16_t* pattern);

// Little-endian fields of firmware structures, which may sit at odd addresses.
[[nodiscard]] inline uint16_t LoadLe16(const void* at)
{
    auto const* p = static_cast<const uint8_t*>(at);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

[[nodiscard]] inline uint32_t LoadLe32(const void* at)
{
    auto const* p = static_cast<const uint8_t*>(at);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(void* at, uint32_t value)
{
    auto* p = static_cast<uint8_t*>(at);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}
