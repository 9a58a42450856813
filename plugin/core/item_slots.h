// Every item the plug-in builds, one slot each in the item pointer table, in
// chain order, made from the rows of items.def. The table is fixed when the
// library is built: items find one another by slot (computed from the id at
// compile time), never by searching at run time.
#pragma once

#include <stdint.h>

enum class ItemKind : uint8_t {
    Registered, // described, traced and (unless internal) registered with the host
    Private,    // serves other items only: id-only descriptor, never registered
};

struct ItemSlot {
    uint32_t id;
    ItemKind kind;
    const char* name; // the registered item's name; null for unnamed and private items
};

// By the rows of items.def.
inline constexpr ItemSlot kItemSlots[] = {
#define ITEM(Id, Name, Descriptor, Class, Binding, ...) { Id, ItemKind::Registered, Name },
#define PRIVATE_ITEM(Id, Class, Binding) { Id, ItemKind::Private, nullptr },
#define ITEM_ROWS_ALL
#include "plugin/core/items.def"
};

inline constexpr unsigned kItemCount = sizeof kItemSlots / sizeof kItemSlots[0];

namespace item_slots {

// Not constexpr: reaching it while evaluating ItemSlotOf stops compilation.
void NoSuchItem();

[[nodiscard]] consteval unsigned Count(ItemKind kind)
{
    unsigned n = 0;
    for (auto const& slot : kItemSlots)
        n += slot.kind == kind ? 1 : 0;
    return n;
}

[[nodiscard]] consteval bool IdsAreUnique()
{
    for (unsigned i = 0; i < kItemCount; ++i)
        for (unsigned k = i + 1; k < kItemCount; ++k)
            if (kItemSlots[i].id == kItemSlots[k].id)
                return false;
    return true;
}

// Whether two names are the same text (or both absent).
[[nodiscard]] constexpr bool SameName(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    for (; *a == *b; ++a, ++b)
        if (*a == '\0')
            return true;
    return false;
}

} // namespace item_slots

static_assert(kItemCount == 145, "the plug-in builds 145 items");
static_assert(item_slots::Count(ItemKind::Private) == 51, "51 of them are private helpers");
static_assert(item_slots::IdsAreUnique(), "every item has its own id");

// The slot of an item id, at compile time; an id missing from the table does
// not compile.
[[nodiscard]] consteval unsigned ItemSlotOf(uint32_t id)
{
    for (unsigned i = 0; i < kItemCount; ++i)
        if (kItemSlots[i].id == id)
            return i;
    item_slots::NoSuchItem();
    return kItemCount;
}

// The slot of an item id as a template argument. Inside a template whose
// parameter gives the id, clang 14 evaluates a consteval call before the
// template is instantiated and rejects it; a template argument it evaluates
// at instantiation, as every compiler does.
template <unsigned Slot>
struct ItemSlotConstant {
    static constexpr unsigned value = Slot;
};

// Item id layout.
[[nodiscard]] constexpr uint32_t ItemGroup(uint32_t id) { return id >> 24; }
[[nodiscard]] constexpr uint32_t ItemValueKind(uint32_t id) { return (id >> 16) & 0xFFu; }
[[nodiscard]] constexpr uint32_t ItemNumber(uint32_t id) { return id & 0xFFFFu; }
// The header item of a group: the group number followed by 0x0600A0.
[[nodiscard]] constexpr uint32_t GroupHeaderId(uint32_t group) { return (group << 24) | 0x0600A0u; }
