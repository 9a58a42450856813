/*
 * Default behaviour of the item classes: the root refuses reads and writes, header and constant
 * items answer from their own members, and stored items go through the virtual ReadValue and
 * WriteValue.
 */
#include "plugin/core/item.h"

void C_ITEM::GetInfo(ITEM_DESCRIPTOR* out) { *out = m_descriptor; }

void C_ITEM::GetItem(ITEM_STATUS* status) { status->status = STS_NOT_IMPLEMENTED; }

void C_ITEM::SetItem(ITEM_STATUS* status) { status->status = STS_NOT_IMPLEMENTED; }

void C_HEADER_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = m_descriptor.defaultValue;
    status->status = STS_SUCCESS;
}

void C_CONST_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = m_constant;
    status->status = STS_SUCCESS;
}

void C_STORED_ITEM::GetItem(ITEM_STATUS* status)
{
    if (m_cachedValue == kNotCached) {
        // An override must set the value, since whatever status->value holds afterwards is cached.
        ReadValue(&status->value);
        m_cachedValue = status->value;
    }
    status->value = m_cachedValue;
    status->status = STS_SUCCESS;
    if (m_cachedValue == m_descriptor.defaultValue)
        status->status |= STS_IS_DEFAULT;
}

void C_STORED_ITEM::SetItem(ITEM_STATUS* status)
{
    if (status->setFlags & SET_SAVE) {
        // The cache changes before the store is written, so later gets see the new value
        // regardless.
        m_cachedValue = status->value;
        WriteValue(status->value);
    }
    status->status = STS_SUCCESS;
}

void C_STORED_ITEM::ReadValue(int32_t* out) { *out = kNotCached; }

void C_STORED_ITEM::WriteValue(int32_t) { }
