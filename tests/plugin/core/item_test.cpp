/*
 * Checks the item classes directly, without builders or host callbacks. The layout tests pin where
 * the descriptor, the first member and the virtual operations sit in memory, and the rest pin what
 * get and set answer. For stored items, CountingStore supplies the read and write steps that
 * GetItem and SetItem call, so the counters show whether an answer came from the store or from the
 * item's cache.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "plugin/core/item.h"

namespace {

// Status starts as STS_UNSET, so an operation that returns without answering cannot pass for a
// success.
ITEM_STATUS Record(int32_t value = 0, uint32_t setFlags = 0)
{
    ITEM_STATUS status = {};
    status.status = STS_UNSET;
    status.value = value;
    status.setFlags = setFlags;
    return status;
}

// A stored item over a store held by the test, counting its accesses.
class CountingStore final : public C_STORED_ITEM {
public:
    CountingStore(const ITEM_DESCRIPTOR& descriptor, int32_t stored)
        : C_STORED_ITEM(descriptor)
        , store(stored)
    {
    }
    // A get answered from the cache leaves this count unchanged, which is how the tests recognise
    // one.
    void ReadValue(int32_t* out) override
    {
        ++reads;
        *out = store;
    }
    void WriteValue(int32_t value) override
    {
        ++writes;
        store = value;
    }

    int32_t store;
    int reads = 0;
    int writes = 0;
};

// The host relies on the object layout: operations pointer, descriptor, members.
TEST(ItemLayout, DescriptorFollowsTheOperationsPointerAndPrecedesMembers)
{
    ITEM_DESCRIPTOR const descriptor = { .id = 0x00060001, .name = "Item flag" };
    C_CONST_ITEM item(descriptor, 0x40);
    auto const* base = reinterpret_cast<const unsigned char*>(&item);
    // With 8-byte pointers the descriptor starts at offset 8; a base class or member placed before
    // it would move it.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&item.Descriptor()) - base, static_cast<ptrdiff_t>(sizeof(void*)));
    int32_t constant;
    // The bytes are copied out by position because the position is what is tested: the constant
    // must come straight after the descriptor.
    std::memcpy(&constant, base + sizeof(void*) + sizeof(ITEM_DESCRIPTOR), sizeof constant);
    EXPECT_EQ(constant, 0x40);
}

// The operations sit in the slots GetInfo, GetItem, SetItem, ReadValue,
// WriteValue (an Itanium pointer to a virtual member holds 1 + its slot offset).
TEST(ItemLayout, VirtualOperationsKeepTheirSlotOrder)
{
    // Copies the first word of the member pointer, which holds the slot offset. With 8-byte
    // pointers slot 2 is held as 17, and (17 - 1) / 8 gives 2.
    auto slotOf = [](auto member) {
        uintptr_t raw;
        std::memcpy(&raw, &member, sizeof raw);
        return (raw - 1) / sizeof(void*);
    };
    EXPECT_EQ(slotOf(&C_ITEM::GetInfo), 0u);
    EXPECT_EQ(slotOf(&C_ITEM::GetItem), 1u);
    EXPECT_EQ(slotOf(&C_ITEM::SetItem), 2u);
    // The stored item's own operations follow the three inherited ones, so a virtual member added
    // to C_ITEM would shift both.
    EXPECT_EQ(slotOf(&C_STORED_ITEM::ReadValue), 3u);
    EXPECT_EQ(slotOf(&C_STORED_ITEM::WriteValue), 4u);
}

TEST(RootItems, AnswerAsTheirClassSays)
{
    // The default 0x17 differs from the constant -9 and from the 1234 that the gets start with, so
    // each answer shows its source.
    ITEM_DESCRIPTOR const descriptor = { .id = 0x040600A0, .flags = ITEM_FLAG_READ_ONLY, .defaultValue = 0x17,
        .rangeStep = 3 };
    C_ITEM root(descriptor);
    C_HEADER_ITEM header(descriptor);
    C_CONST_ITEM constant(descriptor, -9);

    ITEM_DESCRIPTOR info = {};
    header.GetInfo(&info);
    EXPECT_EQ(std::memcmp(&info, &descriptor, sizeof info), 0);

    struct Expectation {
        C_ITEM* item;
        int32_t getStatus;
        int32_t getValue; // what value holds after a get that started at 1234
    };
    // The root refuses and leaves value alone, the header item answers with the descriptor's
    // default, and the constant item prefers its own number to that default.
    const Expectation expectations[] = {
        { &root, STS_NOT_IMPLEMENTED, 1234 },
        { &header, STS_SUCCESS, 0x17 },
        { &constant, STS_SUCCESS, -9 },
    };
    for (auto const& e : expectations) {
        ITEM_STATUS get = Record(1234);
        e.item->GetItem(&get);
        EXPECT_EQ(get.status, e.getStatus);
        EXPECT_EQ(get.value, e.getValue);

        ITEM_STATUS set = Record(5, SET_SAVE | SET_APPLY);
        e.item->SetItem(&set);
        EXPECT_EQ(set.status, STS_NOT_IMPLEMENTED);

        // Had the refused set stored its 5, this second get would differ from the first.
        ITEM_STATUS again = Record(1234);
        e.item->GetItem(&again);
        EXPECT_EQ(again.value, e.getValue) << "a refused set changed the item";
    }
}

// A count of 1 in readsAfterTwoGets means that the cache answered the second get; 2 means that
// both went to the store.
struct StoredGetCase {
    const char* what;
    int32_t stored;
    int32_t defaultValue;
    int32_t status;
    int readsAfterTwoGets;
};

TEST(StoredItem, CachesTheFirstReadAndMarksTheDefault)
{
    // Zero is cached like other values, so it cannot be the mark of an empty cache; -1 is that
    // mark, which costs the last case a second read. A value equal to the default adds
    // STS_IS_DEFAULT to the status.
    const StoredGetCase cases[] = {
        { "default value", 5, 5, STS_SUCCESS | STS_IS_DEFAULT, 1 },
        { "other value", 3, 5, STS_SUCCESS, 1 },
        { "zero", 0, 0, STS_SUCCESS | STS_IS_DEFAULT, 1 },
        // All ones look like an empty cache, so the store is read again.
        { "all ones", -1, 0, STS_SUCCESS, 2 },
    };
    for (auto const& c : cases) {
        CountingStore item({ .id = 0x10080003, .defaultValue = c.defaultValue }, c.stored);
        for (int get = 0; get < 2; ++get) {
            // 77 is none of the stored values, so the cached answer must fill in value too.
            ITEM_STATUS status = Record(77);
            item.GetItem(&status);
            EXPECT_EQ(status.status, c.status) << c.what;
            EXPECT_EQ(status.value, c.stored) << c.what;
        }
        EXPECT_EQ(item.reads, c.readsAfterTwoGets) << c.what;
    }
}

struct StoredSetCase {
    const char* what;
    uint32_t setFlags;
    bool saved;
};

TEST(StoredItem, OnlySaveWritesTheStoreAndTheCache)
{
    const StoredSetCase cases[] = {
        { "no flags", 0, false },
        { "apply alone", SET_APPLY, false },
        { "save", SET_SAVE, true },
        { "save and apply", SET_SAVE | SET_APPLY, true },
    };
    for (auto const& c : cases) {
        // The store starts at 4 and the default is 9, so a saved 9 changes both the value and the
        // default mark.
        CountingStore item({ .id = 0x10080003, .defaultValue = 9 }, 4);
        ITEM_STATUS first = Record();
        // Fills the cache with 4 first. A save that wrote the store but forgot the cache would
        // then still answer 4 below.
        item.GetItem(&first);

        ITEM_STATUS set = Record(9, c.setFlags);
        item.SetItem(&set);
        // A set without SET_SAVE also reports success, although it changes neither the store nor
        // the cache.
        EXPECT_EQ(set.status, STS_SUCCESS) << c.what;
        EXPECT_EQ(item.writes, c.saved ? 1 : 0) << c.what;
        EXPECT_EQ(item.store, c.saved ? 9 : 4) << c.what;

        ITEM_STATUS get = Record();
        item.GetItem(&get);
        EXPECT_EQ(get.value, c.saved ? 9 : 4) << c.what;
        EXPECT_EQ(get.status, c.saved ? (STS_SUCCESS | STS_IS_DEFAULT) : STS_SUCCESS) << c.what;
        EXPECT_EQ(item.reads, 1) << c.what << ": the cache must answer after a set";
    }
}

TEST(StoredItem, SavedWriteIsCachedEvenBeforeTheFirstRead)
{
    // No get comes before the set, so the cache is still empty when the 6 is saved.
    CountingStore item({ .id = 0x10080003 }, 4);
    ITEM_STATUS set = Record(6, SET_SAVE);
    item.SetItem(&set);
    ITEM_STATUS get = Record();
    item.GetItem(&get);
    EXPECT_EQ(get.value, 6);
    // The write alone filled the cache; the store is not read even once.
    EXPECT_EQ(item.reads, 0);
}

TEST(StoredItem, RootHasNoStore)
{
    // Used without a derived class, the item has nothing to read: a get succeeds with -1, which
    // also means an empty cache.
    C_STORED_ITEM item({ .id = 0x10080003, .defaultValue = 2 });
    ITEM_STATUS get = Record(7);
    item.GetItem(&get);
    EXPECT_EQ(get.value, -1);
    EXPECT_EQ(get.status, STS_SUCCESS);

    ITEM_STATUS set = Record(2, SET_SAVE);
    item.SetItem(&set);
    EXPECT_EQ(set.status, STS_SUCCESS);
    ITEM_STATUS after = Record();
    item.GetItem(&after);
    // The saved 2 went into the cache, so it is answered although no store took it, and it matches
    // the default.
    EXPECT_EQ(after.value, 2);
    EXPECT_EQ(after.status, STS_SUCCESS | STS_IS_DEFAULT);
}

} // namespace
