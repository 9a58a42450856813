// "AVX Offset": the ratio bins the cores drop while running AVX code, bits
// 5-9 of the data word of overclocking mailbox command 0x1A. Every set
// applies at once; nothing is saved in the firmware settings.
#pragma once

#include "plugin/core/item.h"

class C_AVX_OFFSET_ITEM final : public C_ITEM {
public:
    // The offset in force at load becomes the default.
    explicit C_AVX_OFFSET_ITEM(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    // Offsets above 30 would spill into the processor's other bits: refused.
    void SetItem(ITEM_STATUS* status) override;
};
