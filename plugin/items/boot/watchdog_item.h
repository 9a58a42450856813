// "Watch Dog Timer" (group 0x11): switches the Super I/O watchdog.
#pragma once

#include "plugin/core/item.h"

// Write-only. A set with a nonzero low byte of value starts the watchdog
// with that count; 0 stops it. Takes effect at once; nothing is stored in
// the firmware.
class C_WATCHDOG_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void SetItem(ITEM_STATUS* status) override;
};
