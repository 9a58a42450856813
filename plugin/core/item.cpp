/*
 * Answers get and set through the caller's status record: the root refuses both, and stored items
 * put a cache in front of the virtual ReadValue and WriteValue.
 */
#include "plugin/core/item.h"

void C_ITEM::GetInfo(ITEM_DESCRIPTOR* out) { *out = descriptor_; }

void C_ITEM::GetItem(ITEM_STATUS* status) { status->status = STS_NOT_IMPLEMENTED; }

void C_ITEM::SetItem(ITEM_STATUS* status) { status->status = STS_NOT_IMPLEMENTED; }

void C_HEADER_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = descriptor_.defaultValue;
    status->status = STS_SUCCESS;
}

void C_CONST_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = constant_;
    status->status = STS_SUCCESS;
}

void C_STORED_ITEM::GetItem(ITEM_STATUS* status)
{
    if (cachedValue_ == kNotCached) {
        // An override must fill the value, since whatever the record holds afterwards is cached.
        ReadValue(&status->value);
        cachedValue_ = status->value;
    }
    status->value = cachedValue_;
    status->status = STS_SUCCESS;
    if (cachedValue_ == descriptor_.defaultValue)
        status->status |= STS_IS_DEFAULT;
}

void C_STORED_ITEM::SetItem(ITEM_STATUS* status)
{
    if (status->setFlags & SET_SAVE) {
        // Saving -1 marks the cache as unread, so the next get goes back to ReadValue.
        cachedValue_ = status->value;
        WriteValue(status->value);
    }
    status->status = STS_SUCCESS;
}

void C_STORED_ITEM::ReadValue(int32_t* out) { *out = kNotCached; }

void C_STORED_ITEM::WriteValue(int32_t) { }
