// Voltages that regulators on the board produce: over the chipset's SMBus
// (the processor regulators' controller at 0x20, the rail controller at 0x10)
// or switched between two levels by a chipset GPIO pad. Each item is bound to
// a field of the overclocking settings variable, which some of them save.
//
// A transfer that fails makes the item answer STS_NOT_SUPPORT, and a set
// outside the descriptor's range is refused before anything is programmed.
#pragma once

#include <stdint.h>

#include "plugin/core/variable_item.h"

// The processor regulator a C_VRM_VOLTAGE item drives.
enum class VrmRail : uint8_t {
    Core,     // its offset registers are 0x07-0x0A
    Graphics, // 0x2B and 0x2C; offered only with the integrated graphics
};

// "CPU Core Voltage" and "CPU Graphics Voltage": the processor regulators'
// controller, in manual (VID) or offset mode as it was at load. Only
// SET_APPLY is looked at; nothing is saved.
class C_VRM_VOLTAGE final : public C_OCMR_SETTINGS_ITEM {
public:
    C_VRM_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, VrmRail rail,
        uint8_t modeRegister1, uint8_t modeRegister2, uint8_t valueRegister);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    [[nodiscard]] bool IsCore() const;
    [[nodiscard]] bool ManualMode() const;
    [[nodiscard]] uint8_t FirstOffsetRegister() const;
    [[nodiscard]] uint32_t WriteOffsetRegisters(uint8_t value) const;
    [[nodiscard]] uint32_t SetManual(int32_t index);
    [[nodiscard]] uint32_t SetOffset(int32_t index);

    VrmRail rail_ = VrmRail::Core;
    uint8_t _smb_mod_cmd1 = 0; // mode register 1: bit 6 manual mode, bit 4 manual writes
    uint8_t _smb_mod_cmd2 = 0; // mode register 2: bit 5 offset enable
    uint8_t valueRegister_ = 0; // the register a get reads
    int32_t baseIndex_ = 0;     // the index of code 71 (manual) or of 0 mV (offset)
    uint32_t dID = 0;
    // The mode registers as read at load, then as this item's sets wrote them:
    // a get does not read them again, and a manual set moves the offset-enable
    // bit that decides whether the offset adds to the VID.
    uint8_t ModeValue1 = 0;
    uint8_t ModeValue2 = 0;
    // False when the mode registers could not be read at load: the item's
    // range and registers are unknown, so it answers nothing.
    bool modeKnown_ = false;
};

// "DRAM Voltage", "CPU Input Voltage", "PLL Termination Voltage": one register
// of the rail controller each, holding the distance from the base index in
// sign-magnitude form (bit 7 set = below).
class C_MISC_VOLTAGE final : public C_OCMR_SETTINGS_ITEM {
public:
    C_MISC_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, uint8_t addressByte,
        uint8_t reg);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    uint8_t addressByte_ = 0; // write address; the device's 7-bit address is this >> 1
    uint8_t register_ = 0;
    int32_t baseIndex_ = 0;
};

// The two-level rails: the chipset GPIO pad switches each between its base
// level (value 0) and the raised one (value 1).
class C_GPIO_VOLTAGE final : public C_OCMR_SETTINGS_ITEM {
public:
    C_GPIO_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, uint32_t pad);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    uint32_t pad_ = 0;
};
