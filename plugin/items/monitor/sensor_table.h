// The board's hardware-monitor sensors: where each sensor item reads its
// register in the sensor window, how a voltage is divided down before the
// chip sees it, and the limits a host shows beside the reading.
//
// Also read by host tools for the limits; it depends on nothing else.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Where a sensor's reading comes from.
enum SensorSource : uint8_t {
    SENSOR_SOURCE_WINDOW = 1, // the sensor window, ports 0x0A00 + register
};

struct [[gnu::packed]] SENSOR_RECORD {
    uint32_t id;           // the sensor item's id
    int64_t lowLimit;      // in the item's unit (whole degrees for temperatures); not read by the items
    int64_t highLimit;
    uint8_t bank;          // the monitor-chip bank it belongs to; not used for reading
    uint8_t reg;           // sensor window register (fans: the high byte; the low byte follows)
    int64_t offset;        // voltage divider offset c0 in mV
    int64_t upperResistor; // voltage divider c1
    int64_t lowerResistor; // voltage divider c2; nonzero whenever c1 is
    uint8_t source;        // SensorSource
};
static_assert(sizeof(SENSOR_RECORD) == 47);

inline constexpr size_t kSensorCount = 14;

// clang-format off
inline constexpr SENSOR_RECORD kSensors[kSensorCount] = {
    // id          low    high   bank reg   c0 c1     c2    source
    { 0x06030012,  35,    75,    0,   0x71, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "CPU"
    { 0x06030015,  35,    150,   0,   0x52, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "CPU Package"
    { 0x06030014,  35,    60,    0,   0x10, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "MotherBoard"
    { 0x06040013,  200,   7200,  0,   0x3C, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "CPU Fan"
    { 0x06040023,  200,   7200,  0,   0x3E, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "CPU OPT Fan"
    { 0x06040073,  200,   7200,  0,   0x3A, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "Chassis Fan 1"
    { 0x06040083,  200,   7200,  0,   0x40, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "Chassis Fan 2"
    { 0x06040093,  200,   7200,  0,   0x42, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "Chassis Fan 3"
    { 0x060400A3,  0,     7200,  0,   0x44, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "AIO Pump"
    { 0x06020011,  0,     1700,  3,   0x00, 0, 100,   909,  SENSOR_SOURCE_WINDOW }, // "CPU Core Voltage": 1009/909 divider
    { 0x06020061,  10800, 13200, 3,   0x04, 0, 11000, 1000, SENSOR_SOURCE_WINDOW }, // "+12V": divided by 12
    { 0x06020062,  4500,  5500,  3,   0x01, 0, 12000, 3000, SENSOR_SOURCE_WINDOW }, // "+5V": divided by 5
    { 0x06020063,  2970,  3630,  3,   0x03, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "+3.3V": direct, 16 mV steps
    { 0x06020064,  1000,  2000,  3,   0x0A, 0, 0,     0,    SENSOR_SOURCE_WINDOW }, // "DRAM Voltage": direct, 16 mV steps
};
// clang-format on

// The first record with the given id; null when there is none.
[[nodiscard]] constexpr const SENSOR_RECORD* FindSensorRecord(uint32_t id)
{
    for (const SENSOR_RECORD& record : kSensors) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}
