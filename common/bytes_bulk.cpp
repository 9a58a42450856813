// The bulk byte helpers (declared in bytes.h): copy, fill and the pattern
// search. They have a file of their own because the fuzz build compiles it
// without comparison tracing: their comparisons are of positions and of bytes
// of firmware memory, which guide no mutation, and on the 16 MiB copies and
// 1 MiB scans of an update they cost the targets most of their time. Their
// branches are still counted and their reads and writes still checked.
#include "common/bytes.h"

#include <stddef.h>

#include "common/aliased_word.h"

namespace {

// Four aliasing words, moved as one (a vector register where the target has one).
typedef uint32_t __attribute__((vector_size(16), may_alias, aligned(4))) AliasedWords4;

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
    if (n == 0)
        return 0;
    // Horspool's search: the byte under the pattern's last unit decides how
    // far the pattern may move without passing a match, so that a scan of
    // firmware memory (mostly bytes the pattern lacks) reads about one byte
    // in n. A shift is capped at 255, which only makes it shorter.
    uint8_t shift[256];
    uint8_t const longest = n < 255 ? static_cast<uint8_t>(n) : 255;
    for (uint32_t b = 0; b < 256; ++b)
        shift[b] = longest;
    for (uint32_t k = 0; k + 1 < n; ++k) {
        uint32_t const distance = n - 1 - k;
        shift[static_cast<uint8_t>(pattern[k])] = distance < 255 ? static_cast<uint8_t>(distance) : 255;
    }
    uint8_t const last = static_cast<uint8_t>(pattern[n - 1]);
    uint32_t const end = length - n;
    for (uint32_t i = 0;;) {
        uint8_t const under = bytes[i + n - 1];
        if (under == last) {
            uint32_t k = 0;
            while (k + 1 < n && bytes[i + k] == static_cast<uint8_t>(pattern[k]))
                ++k;
            if (k + 1 == n)
                return static_cast<int32_t>(i);
        }
        if (shift[under] > end - i)
            break;
        i += shift[under];
    }
    return -1;
}
