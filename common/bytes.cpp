#include "common/bytes.h"

#include <stddef.h>

namespace {

// A 32-bit word that may alias any object, for the word-wise paths.
typedef uint32_t __attribute__((may_alias)) AliasedWord;

// Four such words, moved as one (a vector register where the target has one).
typedef uint32_t __attribute__((vector_size(16), may_alias, aligned(4))) AliasedWords4;

[[nodiscard]] bool WordAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }

[[nodiscard]] bool Disjoint(const void* a, const void* b, uint32_t n)
{
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa + n <= pb || pb + n <= pa;
}

} // namespace

void CopyBytes(void* dst, const void* src, uint32_t n)
{
    if (WordAligned(dst) && WordAligned(src) && (n & 3u) == 0) {
        auto* d = static_cast<AliasedWord*>(dst);
        auto const* s = static_cast<const AliasedWord*>(src);
        uint32_t i = n / 4;
        // Without overlap the order cannot show: eight words at a time.
        if (Disjoint(dst, src, n)) {
            for (; i >= 8; i -= 8) {
                const AliasedWords4 high = *reinterpret_cast<const AliasedWords4*>(s + i - 4);
                const AliasedWords4 low = *reinterpret_cast<const AliasedWords4*>(s + i - 8);
                *reinterpret_cast<AliasedWords4*>(d + i - 4) = high;
                *reinterpret_cast<AliasedWords4*>(d + i - 8) = low;
            }
        }
        for (; i > 0; --i)
            d[i - 1] = s[i - 1];
        return;
    }
    auto* d = static_cast<uint8_t*>(dst);
    auto const* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = n; i > 0; --i)
        d[i - 1] = s[i - 1];
}

void* FillBytes(void* buf, uint8_t byte, uint32_t n)
{
    auto* b = static_cast<uint8_t*>(buf);
    for (uint32_t i = n; i > 0; --i)
        b[i - 1] = byte;
    return buf;
}

uint32_t CompareBytes(const void* a, const void* b, uint32_t n)
{
    auto const* pa = static_cast<const uint8_t*>(a);
    auto const* pb = static_cast<const uint8_t*>(b);
    uint32_t i = 0;
    if (WordAligned(a) && WordAligned(b) && (n & 3u) == 0) {
        // Skip the equal words; the byte loop below then finds the position
        // inside the first word that differs.
        auto const* wa = static_cast<const AliasedWord*>(a);
        auto const* wb = static_cast<const AliasedWord*>(b);
        while (i < n && wa[i / 4] == wb[i / 4])
            i += 4;
    }
    for (; i < n; ++i) {
        if (pa[i] != pb[i])
            return i + 1;
    }
    return 0;
}

uint32_t WideStrLen(const char16_t* s)
{
    uint32_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

int32_t FindWideInBytes(const void* data, uint32_t length, const char16_t* pattern)
{
    auto const* bytes = static_cast<const uint8_t*>(data);
    uint32_t const n = WideStrLen(pattern);
    if (n > length)
        return -1;
    for (uint32_t i = 0; i <= length - n; ++i) {
        uint32_t k = 0;
        while (k < n && bytes[i + k] == static_cast<uint8_t>(pattern[k]))
            ++k;
        if (k == n)
            return static_cast<int32_t>(i);
    }
    return -1;
}
