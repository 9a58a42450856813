#include "plugin/items/monitor/sensor_items.h"

#include "plugin/core/setup_variables.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/mailbox.h"
#include "plugin/hw/sensor_window.h"

namespace {

constexpr uint32_t kLockTries = 3000;

// Fan counts below this are noise of a stopped fan.
constexpr int32_t kMinFanSpeed = 165;
// The lower limit announced before the firmware's setting is read.
constexpr uint32_t kDefaultLowLimit = 200;

// The chip counts in 16 mV on these inputs and in 8 mV on all others.
[[nodiscard]] uint32_t CountStepMv(uint8_t reg)
{
    static constexpr uint8_t kWideInputs[] = { 0x02, 0x03, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x10 };
    for (uint8_t wide : kWideInputs) {
        if (wide == reg)
            return 16;
    }
    return 8;
}

// Undoes the divider (c1 over c2, offset c0) in unsigned 32-bit arithmetic,
// rounding the quotient half up.
[[nodiscard]] uint32_t DividedMv(uint32_t b, uint32_t c0, uint32_t c1, uint32_t c2)
{
    if (c2 == 0)
        return b; // no divider (a c1 without c2 would divide by zero)
    const uint32_t a = (c1 + c2) * b;
    const uint32_t bias = c0 * c1;
    uint32_t value = a / c2 - bias / c2;
    if ((a - bias) % c2 >= c2 / 2)
        value += 1;
    return value;
}

} // namespace

C_TEMPERATURE_SENSOR::C_TEMPERATURE_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t reg)
    : C_ITEM(descriptor)
    , register_(reg)
{
}

void C_TEMPERATURE_SENSOR::GetItem(ITEM_STATUS* status)
{
    if (!AcquireGlobalLock(kLockTries))
        return;
    const int8_t celsius = static_cast<int8_t>(ReadSensorRegister(register_));
    status->value = celsius * 10;
    status->status = STS_SUCCESS;
    ReleaseGlobalLock();
}

C_FAN_SPEED_SENSOR::C_FAN_SPEED_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t highRegister,
    uint32_t lowLimitOffset)
    : C_ITEM(descriptor)
    , lowRegister_(static_cast<uint8_t>(highRegister + 1))
    , highRegister_(highRegister)
{
    // The fan's lower speed limit: code 0 none, n (n + 1) * 100 RPM. Read
    // once, here.
    descriptor_.rangeStart = kDefaultLowLimit;
    const SetupVariable& vento = SetupVariableOf(SetupVariableId::OrvoVentoSetupData);
    const uint8_t code = static_cast<uint8_t>(GetSetupVariable(vento.name, vento.guid->bytes, lowLimitOffset, 1));
    descriptor_.rangeStart = code == 0 ? 0 : (code + 1u) * 100u;
}

void C_FAN_SPEED_SENSOR::GetItem(ITEM_STATUS* status)
{
    status->value = 0;
    if (!AcquireGlobalLock(kLockTries))
        return;
    const uint8_t high = ReadSensorRegister(highRegister_);
    const uint8_t low = ReadSensorRegister(lowRegister_);
    status->value = high * 256 + low;
    if (status->value < kMinFanSpeed)
        status->value = 0;
    status->status = STS_SUCCESS;
    ReleaseGlobalLock();
}

C_VOLTAGE_SENSOR::C_VOLTAGE_SENSOR(const ITEM_DESCRIPTOR& descriptor, uint8_t reg, uint8_t minCount,
    uint32_t offset, uint32_t upperResistor, uint32_t lowerResistor)
    : C_ITEM(descriptor)
    , register_(reg)
    , minCount_(minCount)
    , offset_(offset)
    , upperResistor_(upperResistor)
    , lowerResistor_(lowerResistor)
{
}

void C_VOLTAGE_SENSOR::GetItem(ITEM_STATUS* status)
{
    if (!AcquireGlobalLock(kLockTries))
        return;
    uint32_t raw = ReadSensorRegister(register_);
    if (raw < minCount_)
        raw = minCount_;
    const uint32_t b = raw * CountStepMv(register_);
    const bool direct = upperResistor_ == 0 && lowerResistor_ == 0;
    status->value = static_cast<int32_t>(direct ? b : DividedMv(b, offset_, upperResistor_, lowerResistor_));
    status->status = STS_SUCCESS;
    ReleaseGlobalLock();
}
