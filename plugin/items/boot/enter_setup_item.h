// "Enter Bios Setting": asks the firmware to stop in its setup screen at the
// next start by setting bit 0 of the first byte of the UEFI variable
// "OsIndications" (the boot-to-firmware-UI request). The item never clears
// the bit and has nothing to read.
#pragma once

#include "plugin/core/item.h"
#include "plugin/core/setup_variables.h"

class C_ENTER_SETUP_ITEM final : public C_ITEM {
public:
    static constexpr SetupVariableId kVariable = SetupVariableId::OsIndications;

    using C_ITEM::C_ITEM;

    // Every set, of any value and flags, raises the request bit and keeps the
    // byte's other bits; STS_NOT_SUPPORT when the variable could not be read
    // or written through the mailbox.
    void SetItem(ITEM_STATUS* status) override;

    static constexpr uint8_t kBootToFirmwareUi = 0x01;
};
