// "Set Power Save C-state": sets the sixteen processor and PCI Express
// power-management items of its group at once, to a power-saving or an off
// combination, and reads as 1 while the power-saving C-states are in force.
#pragma once

#include "plugin/core/item.h"

class C_POWER_SAVE_C_STATE final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    // 1 when "CPU C states" is 1 and "Package C State Limit" is 6.
    void GetItem(ITEM_STATUS* status) override;
    // Any value but 0 writes the power-saving combination, 0 the off one;
    // every field is stored whatever setFlags holds.
    void SetItem(ITEM_STATUS* status) override;
};
