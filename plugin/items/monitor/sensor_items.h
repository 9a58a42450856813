// The hardware-monitor items of group 0x06: temperatures in tenths of a
// degree Celsius, fan speeds in RPM and voltages in mV, each read afresh from
// the sensor window under the ACPI global lock. None can be set.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

class C_TEMPERATURE_SENSOR final : public C_ITEM {
public:
    explicit C_TEMPERATURE_SENSOR(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t m_bank = 0;
    uint8_t m_register = 0;
    uint8_t m_source = 0;
};

// Its constructor announces the fan's speed lower limit, the lowLimitCode at
// lowLimitOffset of "OrvoVentoSetupData", as the descriptor's rangeStart.
class C_FAN_SPEED_SENSOR final : public C_ITEM {
public:
    C_FAN_SPEED_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint32_t lowLimitOffset);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t m_lowRegister = 0;
    uint8_t m_highRegister = 0;
    uint8_t m_bank = 0;
    uint8_t m_source = 0;
    uint32_t m_upperResistor = 0; // not read
};

class C_VOLTAGE_SENSOR final : public C_ITEM {
public:
    explicit C_VOLTAGE_SENSOR(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t m_nextRegister = 0; // not read
    uint8_t m_register = 0;
    uint8_t m_source = 0;
    uint32_t m_offset = 0;        // c0
    uint32_t m_upperResistor = 0; // c1
    uint32_t m_lowerResistor = 0; // c2
};
