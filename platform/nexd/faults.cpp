#include "platform/nexd/faults.h"

#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {

void Faults::Load(const nlohmann::json& faults)
{
    *this = Faults {};
    if (faults.is_null())
        return;
    for (auto& [key, value] : faults.items()) {
        if (key == "map_fail") {
            for (auto& range : value)
                mapFail.push_back({ ParseU64(range.at("base")), ParseU64(range.at("size")) });
        } else if (key == "firmware_table") {
            const auto mode = value.get<std::string>();
            if (mode == "present")
                firmwareTable = FirmwareTableMode::Present;
            else if (mode == "absent")
                firmwareTable = FirmwareTableMode::Absent;
            else if (mode == "zero")
                firmwareTable = FirmwareTableMode::AnswersZero;
            else
                throw std::runtime_error("faults.firmware_table must be present, absent or zero");
        } else if (key == "rsdp") {
            rsdp = value.get<bool>();
        } else if (key == "alloc_fail_after") {
            if (!value.is_null())
                allocFailAfter = ParseU64(value);
        } else {
            named[key] = value;
        }
    }
}

bool Faults::MapFails(uint64_t base, uint64_t length) const
{
    for (const Range& range : mapFail) {
        if (base < range.base + range.size && range.base < base + length)
            return true;
    }
    return false;
}

const nlohmann::json* Faults::Named(const std::string& name) const
{
    auto it = named.find(name);
    return it == named.end() ? nullptr : &it->second;
}

void Faults::SetNamed(const std::string& name, nlohmann::json value)
{
    if (value.is_null())
        named.erase(name);
    else
        named[name] = std::move(value);
}

} // namespace vboard
