#include "platform/nexd/description.h"

#include <stdexcept>

// Generated at build time from boards/default.json.
extern const unsigned char vboard_default_description[];
extern const unsigned long vboard_default_description_size;

namespace vboard {

const nlohmann::json& DefaultBoardDescription()
{
    static const nlohmann::json description = nlohmann::json::parse(
        reinterpret_cast<const char*>(vboard_default_description),
        reinterpret_cast<const char*>(vboard_default_description) + vboard_default_description_size);
    return description;
}

nlohmann::json MergeDescription(const nlohmann::json& patch)
{
    nlohmann::json merged = DefaultBoardDescription();
    if (!patch.is_null())
        merged.merge_patch(patch);
    return merged;
}

uint64_t ParseU64(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        size_t used = 0;
        uint64_t parsed = 0;
        try {
            parsed = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == text.size() && !text.empty() && text[0] != '-')
            return parsed;
    }
    throw std::runtime_error("not an unsigned number: " + value.dump());
}

uint64_t ParseU64(const nlohmann::json& object, const char* key, uint64_t fallback)
{
    if (!object.is_object() || !object.contains(key) || object.at(key).is_null())
        return fallback;
    try {
        return ParseU64(object.at(key));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(key) + ": " + e.what());
    }
}

} // namespace vboard
