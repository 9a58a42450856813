// Fault injection: what the board is told to get wrong. Set from the board
// description's "faults" object and changed by tests through the control API.
// Every fault is a row of faults.def; the board's own are typed fields here,
// a device's own are kept by Fault id as their JSON value, resolved from
// their names once, when the faults are loaded or set. An unknown name is
// refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

// The faults of faults.def, by row.
enum class Fault : uint8_t {
#define FAULT(Id, Name, Device, Meaning) Id,
#include "platform/nexd/faults.def"
};

struct FaultInfo {
    const char* name;    // the key of the description's "faults" object
    const char* device;  // what honours it
    const char* meaning; // what it does
    bool core;           // a typed field of Faults rather than a device's value
};

// By Fault.
inline constexpr FaultInfo kFaultList[] = {
#define CORE_FAULT(Id, Name, Device, Meaning) { Name, Device, Meaning, true },
#define DEVICE_FAULT(Id, Name, Device, Meaning) { Name, Device, Meaning, false },
#include "platform/nexd/faults.def"
};
inline constexpr size_t kFaultCount = std::size(kFaultList);

// The fault a name stands for; none for an unknown name.
[[nodiscard]] PLATFORM_IMPORT std::optional<Fault> FaultByName(std::string_view name);

enum class FirmwareTableMode {
    Present,     // GetSystemFirmwareTable exists and answers
    Absent,      // GetProcAddress finds no GetSystemFirmwareTable
    AnswersZero, // it exists but reports 0 for every table
};

class PLATFORM_IMPORT Faults {
public:
    struct Range {
        uint64_t base;
        uint64_t size;
    };

    // Loads the description's "faults" object (replacing every fault);
    // throws on a key that names no fault.
    void Load(const nlohmann::json& faults);

    // A mapping that touches one of these ranges fails.
    std::vector<Range> mapFail;
    FirmwareTableMode firmwareTable = FirmwareTableMode::Present;
    // Whether the firmware writes its RSDP into 0xE0000-0xFFFFF.
    bool rsdp = true;
    // AllocatePhysMemory fails once this many buffers were handed out (since
    // the fault was set); unset: never.
    std::optional<uint64_t> allocFailAfter;
    uint64_t allocationsSinceSet = 0;

    [[nodiscard]] bool MapFails(uint64_t base, uint64_t length) const;

    // A device's fault: its value, or none when it is not set.
    [[nodiscard]] const nlohmann::json* Named(Fault fault) const;
    // Sets a device's fault by name (a null value removes it); throws on a
    // name that names no device fault.
    void SetNamed(const std::string& name, nlohmann::json value);
    std::array<std::optional<nlohmann::json>, kFaultCount> named;
};

} // namespace vboard
