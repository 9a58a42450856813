// Fault injection: what the board is told to get wrong. Set from the board
// description's "faults" object and changed by tests through the control API.
// Faults that belong to one device are named faults: any other key of
// "faults" (or SetFault), looked up by the device that honours it, e.g.
// "alloc_fail_after" or a later "flash.erase_fails".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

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

    // Loads the description's "faults" object (replacing every fault).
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

    // Named faults of the devices.
    [[nodiscard]] const nlohmann::json* Named(const std::string& name) const;
    void SetNamed(const std::string& name, nlohmann::json value);
    std::map<std::string, nlohmann::json> named;
};

} // namespace vboard
