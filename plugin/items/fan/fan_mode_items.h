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

// How a detect item reports its header's mode code.
enum class FanModeReport : uint8_t {
    Code,    // as it is
    LessOne, // lowered by one
};

// Read-only: the mode code of the header at fanIndex of kFanHeaders.
class C_FAN_MODE_DETECT_ITEM final : public C_ITEM {
public:
    C_FAN_MODE_DETECT_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t fanIndex, FanModeReport report)
        : C_ITEM(descriptor)
        , fanIndex_(fanIndex)
        , report_(report)
    {
    }

    void GetItem(ITEM_STATUS* status) override;

private:
    uint32_t fanIndex_ = 0;
    FanModeReport report_ = FanModeReport::Code;
};

// The PWM/DC switch of the header at fanIndex of kFanHeaders, whose bit in
// the Super I/O switch register is switchMask; releasesLowSpeedHold says
// that a change of the switch also releases the header's low-speed hold.
// GetItem reports the sensed mode (PWM = 1, DC = 0); SetItem takes the
// switch from data byte 0 and the mode from data byte 1. A header that
// cannot switch (no clamp line) answers STS_NOT_SUPPORT.
class C_FAN_EQ_MODE_ITEM final : public C_ITEM {
public:
    C_FAN_EQ_MODE_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t fanIndex, uint8_t switchMask,
        bool releasesLowSpeedHold)
        : C_ITEM(descriptor)
        , fanIndex_(fanIndex)
        , switchMask_(switchMask)
        , releasesLowSpeedHold_(releasesLowSpeedHold)
    {
    }

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    uint32_t fanIndex_ = 0;
    uint8_t switchMask_ = 0;
    bool releasesLowSpeedHold_ = false;
    // The last request that reached the hardware step; not read back.
    uint8_t switch_ = 0;
    uint8_t mode_ = 0;
};
