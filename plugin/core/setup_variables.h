// The firmware variables the plug-in reads and writes, with their vendor
// GUIDs (the fields the items use are in plugin/items/item_fields.h). A GUID is kept in its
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
