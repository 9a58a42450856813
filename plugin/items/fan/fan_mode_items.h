// The fan-mode items of group 0x04: the "PWM-DC" items report the mode the
// firmware settings select for a header; the "Low Speed Control Switch"
// items read a header's present mode from its sense line and switch it.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

// Mode codes: the fixed choice of a header's Control byte, or the detected
// fan type when Control asks to follow it.
enum FanModeCode : uint8_t {
    FAN_MODE_PWM = 1,
    FAN_MODE_DC = 2,
};

// The header's mode code from its two firmware settings: DetectMode at
// featureOffset of "OrvoFanSetupFeatures" and Control at dataOffset of
// "OrvoVentoSetupData" (a size of 0 skips that read and takes 0). A Control
// byte other than 1 or 2 follows the detected type as Control 0 does.
[[nodiscard]] uint8_t GetFanModeFromNVRAM(uint32_t featureOffset, uint32_t featureSize, uint32_t dataOffset,
    uint32_t dataSize);

// Read-only: the mode code of its header ("CPU fan PWM-DC" reports it
// lowered by one). Which header is fixed by the item's id.
class C_FAN_MODE_DETECT_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
};

// A header's PWM/DC switch. GetItem reports the sensed mode (PWM = 1, DC =
// 0); SetItem takes the switch from data byte 0 and the mode from data byte
// 1. The header and the switch's bit are fixed by the item's id.
class C_FAN_EQ_MODE_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    // The last request that reached the hardware step; not read back.
    uint8_t m_switch = 0;
    uint8_t m_mode = 0;
};
