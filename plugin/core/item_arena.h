// The item arena: one static, zero-filled 4 MiB pool from which item objects
// are carved in build order and never freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t kItemArenaSize = 0x400000;

// Objects are carved back to back. Every item class has a pointer to its
// operations first, so its size is a multiple of the pointer's alignment;
// builders round each request up to that alignment (a no-op for such
// classes), which keeps every object in the pointer-aligned pool aligned.
inline constexpr uint32_t kItemAlignment = alignof(void*);

// The next size bytes of the arena, or null when they would overflow it. The
// counter stays advanced after a failure, so every later request fails too.
[[nodiscard]] void* ItemArenaAlloc(uint32_t size);

template <class Item>
[[nodiscard]] constexpr uint32_t ItemAllocationSize()
{
    static_assert(alignof(Item) <= kItemAlignment, "item classes must not need more than pointer alignment");
    return (static_cast<uint32_t>(sizeof(Item)) + kItemAlignment - 1) & ~(kItemAlignment - 1);
}
