// The item pointer table: one pointer per item slot, written once by the
// item's builder, read by its callbacks and by the items that consult it.
#pragma once

#include "plugin/core/item.h"
#include "plugin/core/item_slots.h"

extern C_ITEM* g_itemTable[kItemCount];

// The item with the given id, or null when it was not built (its builder
// found the arena exhausted, or its chain has not run). Items consult
// each other through their virtual operations with an ITEM_STATUS of their
// own; such direct calls get no sentinel.
template <uint32_t Id>
[[nodiscard]] inline C_ITEM* ItemAt()
{
    constexpr unsigned slot = ItemSlotConstant<ItemSlotOf(Id)>::value;
    return g_itemTable[slot];
}
