/*
 * Turns the description's faults into the state that devices query, and answers those queries.
 * Names are resolved by a linear search over kFaultList, whose row number is the Fault value, so
 * the list and the enum must keep the same order. Load fills the typed members and the named
 * array; SetNamed touches only the array.
 */
#include "platform/nexd/faults.h"

#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {

std::optional<Fault> FaultByName(std::string_view name)
{
    for (size_t i = 0; i < kFaultCount; ++i) {
        if (name == kFaultList[i].name)
            return static_cast<Fault>(i);
    }
    return std::nullopt;
}

namespace {

[[noreturn]] void UnknownFault(const std::string& name)
{
    throw std::runtime_error("faults." + name + ": no such fault");
}

} // namespace

void Faults::Load(const nlohmann::json& faults)
{
    *this = Faults {};
    // Null leaves every fault at the default just assigned.
    if (faults.is_null())
        return;
    for (auto& [key, value] : faults.items()) {
        const std::optional<Fault> fault = FaultByName(key);
        if (!fault)
            UnknownFault(key);
        if (*fault == Fault::MapFail) {
            for (auto& range : value)
                mapFail.push_back({ ParseU64(range.at("base")), ParseU64(range.at("size")) });
        } else if (*fault == Fault::FirmwareTable) {
            const auto mode = value.get<std::string>();
            if (mode == "present")
                firmwareTable = FirmwareTableMode::Present;
            else if (mode == "absent")
                firmwareTable = FirmwareTableMode::Absent;
            else if (mode == "zero")
                firmwareTable = FirmwareTableMode::AnswersZero;
            else
                throw std::runtime_error("faults.firmware_table must be present, absent or zero");
        } else if (*fault == Fault::Rsdp) {
            rsdp = value.get<bool>();
        } else if (*fault == Fault::AllocFailAfter) {
            if (!value.is_null())
                allocFailAfter = ParseU64(value);
        } else {
            named[static_cast<size_t>(*fault)] = value;
        }
    }
}

bool Faults::MapFails(uint64_t base, uint64_t length) const
{
    for (const Range& range : mapFail) {
        // Both ranges are half open. With base 0x1000 and size 0x1000, a request at 0x1FFF of
        // length 1 fails, while one starting at 0x2000 does not touch the range.
        if (base < range.base + range.size && range.base < base + length)
            return true;
    }
    return false;
}

const nlohmann::json* Faults::Named(Fault fault) const
{
    const std::optional<nlohmann::json>& value = named[static_cast<size_t>(fault)];
    return value ? &*value : nullptr;
}

void Faults::SetNamed(const std::string& name, nlohmann::json value)
{
    const std::optional<Fault> fault = FaultByName(name);
    // Core faults live in typed fields, so their names are refused here like unknown ones.
    if (!fault || kFaultList[static_cast<size_t>(*fault)].core)
        UnknownFault(name);
    if (value.is_null())
        named[static_cast<size_t>(*fault)].reset();
    else
        named[static_cast<size_t>(*fault)] = std::move(value);
}

} // namespace vboard
