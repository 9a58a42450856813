// The firmware variables the plug-in reads and writes, with their vendor
// GUIDs, and every field of them that an item uses. A GUID is kept in its
// 16-byte form: the first three groups little-endian, then eight bytes in
// order, as the firmware's mailbox expects it.
#pragma once

#include <stdint.h>

struct VariableGuid {
    uint8_t bytes[16];
};

// The 16-byte form of the GUID written {data1-data2-data3-data4[0..1]-data4[2..7]}.
[[nodiscard]] consteval VariableGuid MakeVariableGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4)
{
    VariableGuid guid = {};
    for (unsigned i = 0; i < 4; ++i)
        guid.bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
    for (unsigned i = 0; i < 2; ++i) {
        guid.bytes[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
        guid.bytes[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
    }
    for (unsigned i = 0; i < 8; ++i)
        guid.bytes[8 + i] = static_cast<uint8_t>(data4 >> (8 * (7 - i)));
    return guid;
}

namespace setup_vars {

// clang-format off
// The board's setup GUID: "Setup", the fan and LED variables.
inline constexpr VariableGuid kSetupGuid  = MakeVariableGuid(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1E53F3E36B20DA9);
// The overclocking settings and the processor data the firmware fills in.
inline constexpr VariableGuid kOcmrGuid   = MakeVariableGuid(0xA3A3B874, 0x7636, 0x4182, 0xBA1EF52C584494E3);
inline constexpr VariableGuid kCpuGuid    = MakeVariableGuid(0xB08F97FF, 0xE6E8, 0x4193, 0xA9975E9E9B0ADB32);
inline constexpr VariableGuid kPchGuid    = MakeVariableGuid(0x4570B7F1, 0xADE8, 0x4943, 0x8DC3406472842384);
inline constexpr VariableGuid kSaGuid     = MakeVariableGuid(0x72C5E28C, 0x7783, 0x43A1, 0x8767FAD73FCCAFA4);
// The UEFI global variable GUID ("OsIndications").
inline constexpr VariableGuid kGlobalGuid = MakeVariableGuid(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA0D00E098032B8C);
// clang-format on

} // namespace setup_vars

struct SetupVariable {
    const char16_t* name;
    const VariableGuid* guid;
};

// By position in setup_variables.def.
enum class SetupVariableId : uint8_t {
#define SETUP_VARIABLE(Class, Id, Name, Guid) Id,
#include "plugin/core/setup_variables.def"
};

// By SetupVariableId: the table and the enum come from the same rows, so
// their orders agree.
inline constexpr SetupVariable kSetupVariables[] = {
#define SETUP_VARIABLE(Class, Id, Name, Guid) { Name, &setup_vars::Guid },
#include "plugin/core/setup_variables.def"
};

inline constexpr unsigned kSetupVariableCount = sizeof(kSetupVariables) / sizeof(kSetupVariables[0]);

[[nodiscard]] constexpr const SetupVariable& SetupVariableOf(SetupVariableId id)
{
    return kSetupVariables[static_cast<unsigned>(id)];
}

// A field an item reads or writes: size bytes at offset of the variable.
struct SetupVariableField {
    SetupVariableId variable;
    uint32_t offset;
    uint8_t size;
    uint32_t itemId; // the item (or private accessor) that uses it
};

// The fields the plug-in uses, by variable (a run of neighbouring one-byte
// fields by its first and last). The board's variables must be large enough
// for all of them.
// clang-format off
inline constexpr SetupVariableField kSetupVariableFields[] = {
    { SetupVariableId::Setup,                0x051, 1, 0x0B070063 }, // "PCI Express Native Power Management"
    { SetupVariableId::Setup,                0x052, 1, 0x0B070064 }, // "Native ASPM"
    { SetupVariableId::Setup,                0x001, 1, 0x10080003 }, // "Fast Boot"
    { SetupVariableId::Setup,                0xCFA, 1, 0x10080004 }, // "Boot mode afer G3"
    { SetupVariableId::OrvoVentoSetupData,   0x000, 1, 0x04070010 }, // "CPU Fan": Control of fan index 0
    { SetupVariableId::OrvoVentoSetupData,   0x018, 1, 0x04070070 }, // "SYS Fan": Control of fan index 1
    { SetupVariableId::OrvoVentoSetupData,   0x030, 1, 0x04070060 }, // "AUX1 Fan": Control of fan index 2
    { SetupVariableId::OrvoVentoSetupData,   0x048, 1, 0x04070050 }, // "AUX2 Fan": Control of fan index 3
    { SetupVariableId::OrvoVentoSetupData,   0x060, 1, 0x04070040 }, // "AUX3 Fan": Control of fan index 4
    { SetupVariableId::OrvoVentoSetupData,   0x007, 1, 0x06040013 }, // "CPU Fan" sensor: lower limit of fan index 0
    { SetupVariableId::OrvoVentoSetupData,   0x01F, 1, 0x06040073 }, // "Chassis Fan 1" sensor: fan index 1
    { SetupVariableId::OrvoVentoSetupData,   0x037, 1, 0x06040083 }, // "Chassis Fan 2" sensor: fan index 2
    { SetupVariableId::OrvoVentoSetupData,   0x04F, 1, 0x06040093 }, // "Chassis Fan 3" sensor: fan index 3
    { SetupVariableId::OrvoVentoSetupData,   0x067, 1, 0x060400A3 }, // "AIO Pump" sensor: fan index 4
    { SetupVariableId::OrvoFanSetupFeatures, 0x000, 1, 0x04060018 }, // DetectMode of fan number 0 (CPU)
    { SetupVariableId::OrvoFanSetupFeatures, 0x001, 1, 0x04070078 }, // DetectMode of fan number 1 (SYS)
    { SetupVariableId::OrvoFanSetupFeatures, 0x003, 1, 0x04070068 }, // DetectMode of fan number 3 (AUX1)
    { SetupVariableId::OrvoFanSetupFeatures, 0x004, 1, 0x04070058 }, // DetectMode of fan number 4 (AUX2)
    { SetupVariableId::OrvoFanSetupFeatures, 0x005, 1, 0x04070048 }, // DetectMode of fan number 5 (AUX3)
    { SetupVariableId::SetupLedData,         0x003, 1, 0x13060040 }, // "RGB LED S0 Switch"
    { SetupVariableId::SetupLedData,         0x004, 1, 0x13060044 }, // "RGB LED S5 Switch"
    { SetupVariableId::OcmrSettings,         0x000, 1, 0x09080000 }, // "Zephyr Overclocking"
    { SetupVariableId::OcmrSettings,         0x001, 4, 0x03010011 }, // "BCLK Frequency"
    { SetupVariableId::OcmrSettings,         0x030, 1, 0x0B24FF00 }, // turbo profile number
    { SetupVariableId::OcmrSettings,         0x031, 1, 0x0B24FF16 }, // turbo profile zero marker
    { SetupVariableId::OcmrSettings,         0x033, 1, 0x03FF0050 }, // saved graphics ratio
    { SetupVariableId::OcmrSettings,         0x035, 1, 0x03FF0001 }, // performance-core ratio mode (also 0x09060001)
    { SetupVariableId::OcmrSettings,         0x036, 1, 0x03FF0002 }, // saved performance-core ratio, index 0
    { SetupVariableId::OcmrSettings,         0x03D, 1, 0x03FF0009 }, // saved performance-core ratio, index 7
    { SetupVariableId::OcmrSettings,         0x047, 1, 0x03FF0011 }, // efficient-core ratio mode
    { SetupVariableId::OcmrSettings,         0x048, 1, 0x03FF0012 }, // saved efficient-core ratio, index 0
    { SetupVariableId::OcmrSettings,         0x04F, 1, 0x03FF0019 }, // saved efficient-core ratio, index 7
    { SetupVariableId::OcmrSettings,         0x140, 1, 0x03FF0090 }, // CPU core voltage mode (also 0x03020012)
    { SetupVariableId::OcmrSettings,         0x152, 1, 0x03020061 }, // "CPU Graphics Voltage"
    { SetupVariableId::OcmrSettings,         0x170, 2, 0x03020034 }, // "CPU Input Voltage"
    { SetupVariableId::OcmrSettings,         0x17A, 2, 0x03020035 }, // "CPU 1.8V Small Rail"
    { SetupVariableId::OcmrSettings,         0x17C, 2, 0x03020036 }, // "PLL Termination Voltage"
    { SetupVariableId::OcmrSettings,         0x184, 2, 0x03020015 }, // "DRAM Voltage"
    { SetupVariableId::OcmrSettings,         0x190, 1, 0x03FF0020 }, // settings 400
    { SetupVariableId::OcmrSettings,         0x1F9, 2, 0x03020038 }, // "PCH 1.05V Primary Voltage"
    { SetupVariableId::OcmrSettings,         0x1FB, 2, 0x03020037 }, // "PCH Core Voltage"
    { SetupVariableId::OcmrSettings,         0x1FD, 2, 0x03020039 }, // "PCH 1.8V Primary Voltage"
    { SetupVariableId::OcmrSettings,         0x48F, 1, 0x0E080020 }, // "CPU Load-line Calibration"
    { SetupVariableId::OcmrSettings,         0x498, 1, 0x0E080026 }, // "CPU Power Phase Control"
    { SetupVariableId::OcmrSettings,         0x49C, 1, 0x0E08002A }, // "CPU Graphics Load-line Calibration"
    { SetupVariableId::OcmrApData,           0x000, 1, 0x0300FF20 }, // number of performance cores
    { SetupVariableId::OcmrApData,           0x001, 1, 0x0300FF21 }, // number of efficient cores
    { SetupVariableId::OcmrApData,           0x002, 1, 0x0300FF13 }, // default performance-core ratio, index 0
    { SetupVariableId::OcmrApData,           0x009, 1, 0x0300FF1B }, // default performance-core ratio, index 7
    { SetupVariableId::OcmrApData,           0x00A, 1, 0x0300FF22 }, // AP data 10
    { SetupVariableId::OcmrApData,           0x00B, 1, 0x0300FF23 }, // lowest efficient-core ratio
    { SetupVariableId::CpuSetup,             0x00A, 1, 0x0B070060 }, // "Intel(R) SpeedStep(tm)"
    { SetupVariableId::CpuSetup,             0x015, 1, 0x0B070061 }, // "CPU C states"
    { SetupVariableId::CpuSetup,             0x04C, 1, 0x0B070062 }, // "Package C State Limit"
    { SetupVariableId::PchSetup,             0x518, 1, 0x0B070065 }, // "PCH DMI ASPM"
    { SetupVariableId::PchSetup,             0x11C, 1, 0x0B070066 }, // "ASPM"
    { SetupVariableId::PchSetup,             0x053, 1, 0x0B070070 }, // "Hot Plug 1"
    { SetupVariableId::PchSetup,             0x058, 1, 0x0B070075 }, // "Hot Plug 6"
    { SetupVariableId::SaSetup,              0x0AE, 1, 0x0B070067 }, // "DMI ASPM"
    { SetupVariableId::SaSetup,              0x0AD, 1, 0x0B070068 }, // "DMI Gen3 ASPM"
    { SetupVariableId::SaSetup,              0x37B, 1, 0x0B070069 }, // "PEG - ASPM"
    { SetupVariableId::OsIndications,        0x000, 1, 0x10070002 }, // "Enter Bios Setting"
};
// clang-format on
