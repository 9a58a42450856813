/*
 * Connects the host's per-slot callbacks to item objects through g_itemTable and traces registered
 * builds. With a null table entry, an info request leaves the descriptor untouched, while get and
 * set answer STS_NOT_SUPPORT.
 */
#include "plugin/core/item_builder.h"

#include "plugin/core/trace.h"

namespace item_builder {

void TraceInitialize(uint32_t id) { Trace("to initialize item %08X\n", id); }

bool AnnounceItem(C_ITEM* item, ITEM_DESCRIPTOR* descriptor)
{
    item->GetInfo(descriptor);
    // An internal item is already in g_itemTable, so other items can still consult it.
    if (descriptor->flags & ITEM_FLAG_INTERNAL) {
        Trace("register internal item %08X\n", descriptor->id);
        return false;
    }
    Trace("register item %08X\n", descriptor->id);
    return true;
}

void RunInfo(unsigned slot, void* descriptor)
{
    if (C_ITEM* item = g_itemTable[slot])
        item->GetInfo(static_cast<ITEM_DESCRIPTOR*>(descriptor));
}

namespace {

// The sentinel must never reach the host as an answer: an item that returns
// without writing a status has failed.
void Answer(unsigned slot, ITEM_STATUS* status, void (C_ITEM::*operation)(ITEM_STATUS*))
{
    // An empty slot leaves this -1 in place too, so it is traced and answered like a silent item;
    // a 0 written by the item passes untraced.
    status->status = STS_UNSET;
    if (C_ITEM* item = g_itemTable[slot])
        (item->*operation)(status);
    if (status->status == STS_UNSET) {
        Trace("item %08X gave no status\n", kItemSlots[slot].id);
        status->status = STS_NOT_SUPPORT;
    }
}

} // namespace

void RunGet(unsigned slot, void* status) { Answer(slot, static_cast<ITEM_STATUS*>(status), &C_ITEM::GetItem); }

void RunSet(unsigned slot, void* status) { Answer(slot, static_cast<ITEM_STATUS*>(status), &C_ITEM::SetItem); }

} // namespace item_builder
