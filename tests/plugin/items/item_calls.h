// The host's calls into a built item table, as a test makes them after a
// group's chain has run: an item by id, its descriptor, the host's
// catalogue, and a get and a set through the callback steps.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_builder.h"
#include "plugin/core/item_table.h"

namespace item_testing {

struct ItemCalls {
    [[nodiscard]] static unsigned Slot(uint32_t id)
    {
        for (unsigned i = 0; i < kItemCount; ++i)
            if (kItemSlots[i].id == id)
                return i;
        ADD_FAILURE() << "no item " << std::hex << id;
        return 0;
    }
    [[nodiscard]] static C_ITEM* Item(uint32_t id) { return g_itemTable[Slot(id)]; }

    [[nodiscard]] static ITEM_DESCRIPTOR Info(uint32_t id)
    {
        ITEM_DESCRIPTOR d = {};
        item_builder::RunInfo(Slot(id), &d);
        return d;
    }
    // The ids in the host's catalogue, in registration order.
    [[nodiscard]] static std::vector<uint32_t> RegisteredIds()
    {
        std::vector<uint32_t> ids;
        for (auto const& r : qelma::Registered()) {
            ITEM_DESCRIPTOR d = {};
            r.info(&d);
            ids.push_back(d.id);
        }
        return ids;
    }
    // Whether the host has the item in its catalogue.
    [[nodiscard]] static bool Registered(uint32_t id)
    {
        for (uint32_t registered : RegisteredIds())
            if (registered == id)
                return true;
        return false;
    }
    // A get and a set as the host makes them (through the callback steps).
    static ITEM_STATUS Get(uint32_t id, int32_t value = 0)
    {
        ITEM_STATUS s = {};
        s.value = value;
        item_builder::RunGet(Slot(id), &s);
        return s;
    }
    static ITEM_STATUS Set(uint32_t id, int32_t value, uint32_t setFlags)
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.setFlags = setFlags;
        item_builder::RunSet(Slot(id), &s);
        return s;
    }
};

} // namespace item_testing
