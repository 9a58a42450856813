#include "plugin/hw/sensor_window.h"

#include "common/io.h"

namespace {

constexpr uint16_t kSensorWindow = 0x0A00;

} // namespace

uint8_t ReadSensorRegister(uint8_t reg) { return IoReadByte(static_cast<uint16_t>(kSensorWindow + reg)); }
