// The hardware-monitor items of group 0x06: temperatures in tenths of a
// degree Celsius, fan speeds in RPM and voltages in mV, each read afresh from
// the sensor window under the ACPI global lock. None can be set. Each item's
// row in items.def gives its register in the window.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

class C_TEMPERATURE_SENSOR final : public C_ITEM {
public:
    C_TEMPERATURE_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t reg);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t register_ = 0;
};

// The count's high byte is at highRegister, its low byte at the register
// after it. The constructor announces the fan's speed lower limit, the
// lowLimitCode at lowLimitOffset of "OrvoVentoSetupData", as the
// descriptor's rangeStart.
class C_FAN_SPEED_SENSOR final : public C_ITEM {
public:
    C_FAN_SPEED_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t highRegister, uint32_t lowLimitOffset);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t lowRegister_ = 0;
    uint8_t highRegister_ = 0;
};

// The chip sees the voltage through a divider (upper resistor c1 over lower
// resistor c2, offset c0 in mV); c1 = c2 = 0 is no divider. A count below
// minCount is read as minCount.
class C_VOLTAGE_SENSOR final : public C_ITEM {
public:
    C_VOLTAGE_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t reg, uint8_t minCount, uint32_t offset,
        uint32_t upperResistor, uint32_t lowerResistor);

    void GetItem(ITEM_STATUS* status) override;

private:
    uint8_t register_ = 0;
    uint8_t minCount_ = 0;
    uint32_t offset_ = 0;        // c0
    uint32_t upperResistor_ = 0; // c1
    uint32_t lowerResistor_ = 0; // c2
};
