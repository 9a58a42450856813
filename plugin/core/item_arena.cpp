#include "plugin/core/item_arena.h"

namespace {

alignas(kItemAlignment) constinit uint8_t g_itemArena[kItemArenaSize] = {};
// A 64-bit counter, so that requests adding up past 4 GiB still fail.
constinit uint64_t g_itemArenaUsed = 0;

} // namespace

void* ItemArenaAlloc(uint32_t size)
{
    uint64_t const start = g_itemArenaUsed;
    g_itemArenaUsed += size;
    if (g_itemArenaUsed > kItemArenaSize)
        return nullptr;
    return g_itemArena + start;
}
