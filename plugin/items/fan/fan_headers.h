// The board's fan headers, as the firmware describes them: one 108-byte
// record per header, and where each header's settings sit in the firmware's
// setup variables.
//
// A header has two numbers. Its fan index is its position in the table
// (0-4): it selects its setup record in "OrvoVentoSetupData" and is the fan
// selector of the source lists; the items of items.def name their header by
// it. Its fan number is the byte offset of its detected fan type in
// "OrvoFanSetupFeatures".
#pragma once

#include <stddef.h>
#include <stdint.h>

// How a mode line is wired.
enum FanLineType : uint8_t {
    FAN_LINE_PCH_PAD = 0, // a PCH GPIO pad (field pad)
    FAN_LINE_SIO_PIN = 2, // a Super I/O GPIO pin (field pin)
    FAN_LINE_NONE = 3,
};

struct [[gnu::packed]] FAN_GPIO_DESCRIPTOR {
    uint8_t flag; // in modeClampPin: nonzero = the header can switch PWM/DC; else not read
    uint8_t type; // FanLineType
    uint32_t pad; // PCH GPIO pad identifier
    uint8_t pin;  // Super I/O pin, group * 10 + bit
    uint8_t reserved[4];
};
static_assert(sizeof(FAN_GPIO_DESCRIPTOR) == 11);

inline constexpr uint8_t kFanHeaderFormat = 0x66;
inline constexpr uint8_t kNoControlBank = 0xFF;
inline constexpr size_t kFanHeaderNameSize = 30;
inline constexpr size_t kFanProfileSize = 34;

struct [[gnu::packed]] FAN_HEADER_RECORD {
    uint8_t format; // kFanHeaderFormat
    uint8_t reserved0;
    uint8_t index;
    char name[kFanHeaderNameSize];
    uint8_t attribute1;
    uint8_t controlBank; // monitor-chip bank of its fan controller; 0: not in use; 0xFF: none
    uint8_t fanNumber;
    uint8_t reserved1[4];
    uint8_t attribute2;
    FAN_GPIO_DESCRIPTOR modeLevelPin; // driven high for PWM, low for DC
    FAN_GPIO_DESCRIPTOR modeSensePin; // input level: 1 = PWM, 0 = DC
    FAN_GPIO_DESCRIPTOR modeClampPin; // driven low for DC, released for PWM
    uint8_t profile[kFanProfileSize]; // the firmware's default fan profile
};
static_assert(sizeof(FAN_HEADER_RECORD) == 108);

namespace fan_table {

// A line the header does not use: all zero, as the firmware leaves it.
inline constexpr FAN_GPIO_DESCRIPTOR kUnusedLine = {};

[[nodiscard]] constexpr FAN_GPIO_DESCRIPTOR SioPin(uint8_t flag, uint8_t pin)
{
    return { flag, FAN_LINE_SIO_PIN, 0, pin, {} };
}

[[nodiscard]] constexpr FAN_GPIO_DESCRIPTOR PchPad(uint8_t flag, uint32_t pad, uint8_t pin)
{
    return { flag, FAN_LINE_PCH_PAD, pad, pin, {} };
}

template <size_t N>
[[nodiscard]] constexpr FAN_HEADER_RECORD Header(uint8_t index, const char (&name)[N], uint8_t attribute1,
    uint8_t controlBank, uint8_t fanNumber, uint8_t attribute2, FAN_GPIO_DESCRIPTOR level, FAN_GPIO_DESCRIPTOR sense,
    FAN_GPIO_DESCRIPTOR clamp, const uint8_t (&profile)[kFanProfileSize])
{
    static_assert(N <= kFanHeaderNameSize, "header names are at most 29 characters");
    FAN_HEADER_RECORD r = {};
    r.format = kFanHeaderFormat;
    r.index = index;
    for (size_t i = 0; i < N; ++i)
        r.name[i] = name[i];
    r.attribute1 = attribute1;
    r.controlBank = controlBank;
    r.fanNumber = fanNumber;
    r.attribute2 = attribute2;
    r.modeLevelPin = level;
    r.modeSensePin = sense;
    r.modeClampPin = clamp;
    for (size_t i = 0; i < kFanProfileSize; ++i)
        r.profile[i] = profile[i];
    return r;
}

// clang-format off
inline constexpr uint8_t kCpuProfile[kFanProfileSize] = {
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1F, 0x00,
    0x46, 0x64, 0x1E, 0x3C, 0x19, 0x3C, 0x46, 0x64, 0x41, 0x46, 0x14, 0x14, 0xC8, 0x00, 0x01, 0x01, 0x00 };
inline constexpr uint8_t kChassisProfile[kFanProfileSize] = {
    0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x1F, 0x00,
    0x46, 0x64, 0x1E, 0x3C, 0x19, 0x3C, 0x46, 0x64, 0x41, 0x46, 0x14, 0x14, 0xC8, 0x00, 0x01, 0x01, 0x00 };
inline constexpr uint8_t kPumpProfile[kFanProfileSize] = {
    0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1F, 0x04,
    0x46, 0x64, 0x41, 0x50, 0x14, 0x50, 0x46, 0x64, 0x41, 0x50, 0x14, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00 };
// clang-format on

} // namespace fan_table

inline constexpr size_t kFanHeaderCount = 5;

// clang-format off
inline constexpr FAN_HEADER_RECORD kFanHeaders[kFanHeaderCount] = {
    //                 index name             attr1 bank  fan#  attr2 modeLevelPin                    modeSensePin                                  modeClampPin
    fan_table::Header(0, "CPU Fan",       0x00, 0x02, 0, 0x00, fan_table::PchPad(2, 0, 0), fan_table::kUnusedLine,                     fan_table::kUnusedLine,
                      fan_table::kCpuProfile),     // 4-pin CPU header, fixed PWM
    fan_table::Header(1, "Chassis Fan 1", 0x03, 0x01, 1, 0x01, fan_table::SioPin(0, 50),   fan_table::PchPad(1, 0x080B000D, 13), fan_table::SioPin(2, 52),
                      fan_table::kChassisProfile), // "SYS": switchable, sensed on PCH pad 0x080B000D
    fan_table::Header(2, "Chassis Fan 2", 0x08, 0x08, 3, 0x01, fan_table::SioPin(0, 26),   fan_table::PchPad(1, 0x08070011, 17), fan_table::SioPin(2, 27),
                      fan_table::kChassisProfile), // "AUX1": switchable, sensed on PCH pad 0x08070011
    fan_table::Header(3, "Chassis Fan 3", 0x0D, 0x09, 4, 0x01, fan_table::SioPin(0, 44),   fan_table::PchPad(1, 0x080B0009, 9),  fan_table::SioPin(2, 45),
                      fan_table::kChassisProfile), // "AUX2": switchable, sensed on PCH pad 0x080B0009
    fan_table::Header(4, "AIO Pump",      0x1B, 0x0A, 5, 0x04, fan_table::SioPin(0, 34),   fan_table::PchPad(1, 0x08050015, 21), fan_table::kUnusedLine,
                      fan_table::kPumpProfile),    // "AUX3": pump header, no clamp line
};
// clang-format on

// The header at fan index index (0-4); null for any other index.
[[nodiscard]] constexpr const FAN_HEADER_RECORD* FanHeaderByIndex(uint32_t index)
{
    return index < kFanHeaderCount ? &kFanHeaders[index] : nullptr;
}

// Fields of a header's setup record (24 bytes per fan index) in
// "OrvoVentoSetupData", and of its detected type in "OrvoFanSetupFeatures".
inline constexpr uint32_t kFanSetupRecordSize = 24;
[[nodiscard]] constexpr uint32_t FanControlOffset(uint32_t fanIndex) { return kFanSetupRecordSize * fanIndex; }
[[nodiscard]] constexpr uint32_t FanLowLimitOffset(uint32_t fanIndex) { return kFanSetupRecordSize * fanIndex + 7; }
[[nodiscard]] constexpr uint32_t FanDetectModeOffset(uint8_t fanNumber) { return fanNumber; }

static_assert(kFanHeaders[1].modeSensePin.pad == 0x080B000D && kFanHeaders[3].modeClampPin.pin == 45);
