// Large buffers filled once and read whole (a staged capsule, a capsule file
// read into memory): backed by 2 MiB pages where the system offers them on
// request, so that filling 16 MiB costs a handful of page faults rather than
// four thousand.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#    include <sys/mman.h>
#endif

namespace vboard {

// Asks for huge pages over the 2 MiB-aligned part of [at, at + length); a
// hint, without effect where the system has none.
inline void AdviseHugePages(void* at, size_t length)
{
#if defined(_WIN32)
    (void)at;
    (void)length;
#else
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + length) & ~(kHuge - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

} // namespace vboard
