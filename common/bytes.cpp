#include "common/bytes.h"

#include "common/aliased_word.h"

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
        // i counts bytes. With n = 8 and a difference at byte 5, this stops at i = 4 and the byte
        // loop returns 6.
        while (i < n && wa[i / 4] == wb[i / 4])
            i += 4;
    }
    for (; i < n; ++i) {
        if (pa[i] != pb[i])
            return i + 1;
    }
    return 0;
}
