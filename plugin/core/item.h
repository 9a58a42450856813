// The item class roots. Every item object holds, in order, the pointer to its
// class's table of virtual operations, its own copy of the descriptor, then
// the members of its class. The operations' slot order is fixed: GetInfo,
// GetItem, SetItem, and in C_STORED_ITEM and below ReadValue, WriteValue.
//
// Item objects live in the zero-filled item arena and are never destroyed.
// Give every member of a subclass an initialiser: the compiler may not rely
// on the arena's zeros for a member a constructor leaves alone.
#pragma once

#include <stdint.h>

#include "plugin/core/item_records.h"

class C_ITEM {
public:
    explicit C_ITEM(const ITEM_DESCRIPTOR& descriptor)
        : descriptor_(descriptor)
    {
    }

    // Copies the item's descriptor out.
    virtual void GetInfo(ITEM_DESCRIPTOR* out);
    // Fills status and value (or the list); the root offers no read.
    virtual void GetItem(ITEM_STATUS* status);
    // Takes value (or the list) and setFlags; the root offers no write.
    virtual void SetItem(ITEM_STATUS* status);

    [[nodiscard]] const ITEM_DESCRIPTOR& Descriptor() const { return descriptor_; }

protected:
    // Constructors may still change flags or range before the builder takes
    // its copy.
    ITEM_DESCRIPTOR descriptor_;
};

// A group's first item: reports its defaultValue.
class C_HEADER_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
};

// Reports a constant given to the constructor.
class C_CONST_ITEM final : public C_ITEM {
public:
    C_CONST_ITEM(const ITEM_DESCRIPTOR& descriptor, int32_t constant)
        : C_ITEM(descriptor)
        , constant_(constant)
    {
    }

    void GetItem(ITEM_STATUS* status) override;

private:
    int32_t constant_;
};

// An item backed by a store that is read once and then answered from a cache.
// A cached value of -1 means "not read yet", so a store that holds -1 is read
// again on every get.
class C_STORED_ITEM : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
    // SET_SAVE replaces the cache and writes the store; SET_APPLY is not
    // looked at. Answers STS_SUCCESS whatever the store did.
    void SetItem(ITEM_STATUS* status) override;
    // Reads the raw value from the backing store; the root has none.
    virtual void ReadValue(int32_t* out);
    // Writes the raw value to the backing store; the root has none.
    virtual void WriteValue(int32_t value);

protected:
    static constexpr int32_t kNotCached = -1;
    int32_t cachedValue_ = kNotCached;
};
