// Small helpers the CPU tuning items share: consulting another item through
// the item pointer table, and the first value kept in a descriptor's
// rangeStart (bits 23-0, signed; bits 31-24 hold the display scale code).
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"
#include "plugin/core/item_table.h"

// Asks the item in slot for its value with a status record of our own. An
// item that was not built (null slot) or did not answer successfully reads as
// fallback.
[[nodiscard]] inline int32_t ConsultItemValue(unsigned slot, int32_t fallback = 0)
{
    C_ITEM* item = g_itemTable[slot];
    if (!item)
        return fallback;
    ITEM_STATUS status = {};
    status.status = STS_UNSET;
    item->GetItem(&status);
    if ((status.status & ~STS_IS_DEFAULT) != STS_SUCCESS)
        return fallback;
    return status.value;
}

[[nodiscard]] constexpr int32_t RangeFirst(uint32_t rangeStart)
{
    uint32_t const bits = rangeStart & 0xFFFFFFu;
    return (bits & 0x800000u) ? static_cast<int32_t>(bits) - 0x1000000 : static_cast<int32_t>(bits);
}

[[nodiscard]] constexpr uint32_t WithRangeFirst(uint32_t rangeStart, int32_t first)
{
    return (rangeStart & 0xFF000000u) | (static_cast<uint32_t>(first) & 0xFFFFFFu);
}

static_assert(RangeFirst(0xFFFD85) == -635);
static_assert(RangeFirst(0x02000001) == 1);
static_assert(WithRangeFirst(0x02000001, 8) == 0x02000008);
