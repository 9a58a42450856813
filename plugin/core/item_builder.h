// Builders: each builds one item into the arena, stores it in the item
// pointer table and, for a registered item, hands its three callbacks to the
// host. A chain is a constant list of builders ended by a null builder; the
// chains of the plug-in are made from the rows of items.def (see
// item_chain_view.h), a row such as
//
//   ITEM(0x10080003, "Fast Boot", kFastBoot, C_SETUP_ITEM, FIELD(Setup, 0x001, 1))
//
// becoming the entry
//
//   &RowBuilder<0x10080003, kFastBoot, C_SETUP_ITEM, item_rows::Field<SetupVariableId::Setup>, 1, 0x001>,
//
// whose constructor arguments follow the binding's type.
//
// Where constructor arguments are not constants, write a builder function
// that calls BuildRegisteredItem / BuildPrivateItem with them.
#pragma once

#include <new>
#include <stdint.h>
#include <type_traits>

#include "common/platform.h"
#include "plugin/core/item.h"
#include "plugin/core/item_arena.h"
#include "plugin/core/item_slots.h"
#include "plugin/core/item_table.h"
#include "plugin/core/setup_variables.h"

using ItemBuilder = void (*)();

namespace item_builder {

// The steps every builder shares, kept out of the templates.
void TraceInitialize(uint32_t id);
// Takes the item's descriptor into the builder's copy (so that changes made
// by the constructor are seen), traces the outcome and says whether the item
// is to be registered (it is not when it marked itself internal).
[[nodiscard]] bool AnnounceItem(C_ITEM* item, ITEM_DESCRIPTOR* descriptor);

// The host's callbacks, for the item in a given slot.
void RunInfo(unsigned slot, void* descriptor);
void RunGet(unsigned slot, void* status);
void RunSet(unsigned slot, void* status);

// The host's interface has no context argument: each registered slot gets its
// own three functions.
template <unsigned Slot>
void PLATFORM_CALL InfoCallback(void* descriptor)
{
    RunInfo(Slot, descriptor);
}

template <unsigned Slot>
void PLATFORM_CALL GetCallback(void* status)
{
    RunGet(Slot, status);
}

template <unsigned Slot>
void PLATFORM_CALL SetCallback(void* status)
{
    RunSet(Slot, status);
}

template <class Item, class... Args>
[[nodiscard]] C_ITEM* Construct(const ITEM_DESCRIPTOR& descriptor, Args... args)
{
    static_assert(std::is_base_of_v<C_ITEM, Item>, "items derive from C_ITEM");
    void* bytes = ItemArenaAlloc(ItemAllocationSize<Item>());
    if (!bytes)
        return nullptr;
    return new (bytes) Item(descriptor, args...);
}

} // namespace item_builder

// Builds a registered item from its constant descriptor and the constructor
// arguments that follow the descriptor.
template <const ITEM_DESCRIPTOR& Descriptor, class Item, class... Args>
void BuildRegisteredItem(Args... args)
{
    constexpr unsigned slot = ItemSlotConstant<ItemSlotOf(Descriptor.id)>::value;
    static_assert(kItemSlots[slot].kind == ItemKind::Registered, "this item's slot is private");

    ITEM_DESCRIPTOR descriptor = Descriptor;
    item_builder::TraceInitialize(descriptor.id);
    C_ITEM* item = item_builder::Construct<Item>(descriptor, args...);
    g_itemTable[slot] = item;
    // An exhausted arena leaves the slot null and the item out of the catalogue.
    if (item && item_builder::AnnounceItem(item, &descriptor))
        Register(&item_builder::InfoCallback<slot>, &item_builder::GetCallback<slot>,
            &item_builder::SetCallback<slot>);
}

// Builds a private item: its descriptor carries the id alone; nothing is
// traced or registered.
template <uint32_t Id, class Item, class... Args>
void BuildPrivateItem(Args... args)
{
    constexpr unsigned slot = ItemSlotConstant<ItemSlotOf(Id)>::value;
    static_assert(kItemSlots[slot].kind == ItemKind::Private, "this item's slot is registered");

    ITEM_DESCRIPTOR descriptor = {};
    descriptor.id = Id;
    g_itemTable[slot] = item_builder::Construct<Item>(descriptor, args...);
}

// Chain entries for items without a row, whose constructor arguments are
// constants.
template <const ITEM_DESCRIPTOR& Descriptor, class Item, auto... Args>
void RegisteredBuilder()
{
    BuildRegisteredItem<Descriptor, Item>(Args...);
}

template <uint32_t Id, class Item, auto... Args>
void PrivateBuilder()
{
    BuildPrivateItem<Id, Item>(Args...);
}

// What a row of items.def binds its class to; the row's builder checks it.
namespace item_rows {

// Nothing the class must agree with.
struct Unbound {
    template <class Item>
    static consteval bool Fits()
    {
        return true;
    }
};

// A field of Variable, which must be the variable the class binds
// (Item::kVariable, given to the variable item classes by
// setup_variables.def).
template <SetupVariableId Variable>
struct Field {
    template <class Item>
    static consteval bool Fits()
    {
        if constexpr (requires { Item::kVariable; })
            return Item::kVariable == Variable;
        else
            return false;
    }
};

} // namespace item_rows

// The chain entry of a row of items.def: the row's id and the slot's name
// must be the descriptor's, and the variable of a field row the class's.
template <uint32_t Id, const ITEM_DESCRIPTOR& Descriptor, class Item, class Binding, auto... Args>
void RowBuilder()
{
    constexpr unsigned slot = ItemSlotConstant<ItemSlotOf(Id)>::value;
    static_assert(Descriptor.id == Id, "the descriptor's id is not its row's");
    static_assert(item_slots::SameName(kItemSlots[slot].name, Descriptor.name), "the descriptor's name is not its row's");
    static_assert(Binding::template Fits<Item>(), "the row's variable is not the one its class binds");
    BuildRegisteredItem<Descriptor, Item>(Args...);
}

// The chain entry of a private row.
template <uint32_t Id, class Item, class Binding, auto... Args>
void PrivateRowBuilder()
{
    static_assert(Binding::template Fits<Item>(), "the row's variable is not the one its class binds");
    BuildPrivateItem<Id, Item>(Args...);
}
