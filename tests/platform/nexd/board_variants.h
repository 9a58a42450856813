// The board variants of platform/nexd/boards/variants, for tests that build a
// board of a kind: BoardVariant({"locked", "vrm_manual"}) is one description
// patch with the variants applied in order. The test target defines
// VB_BOARD_VARIANTS_DIR (the variants' directory).
#pragma once

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vboard::testing {

// Composes two merge patches into one that has the effect of applying first,
// then second; a null (a removal) is kept, unlike merge_patch would.
inline void ComposePatch(nlohmann::json& first, const nlohmann::json& second)
{
    if (!first.is_object() || !second.is_object()) {
        first = second;
        return;
    }
    for (auto& [key, value] : second.items()) {
        if (value.is_object() && first.contains(key) && first.at(key).is_object())
            ComposePatch(first.at(key), value);
        else
            first[key] = value;
    }
}

inline nlohmann::json BoardVariantJson(const std::string& name)
{
    const std::string path = std::string(VB_BOARD_VARIANTS_DIR) + "/" + name + ".json";
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("no board variant " + path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The variants in order, then extra (a patch of the test's own) on top.
inline std::string BoardVariant(std::initializer_list<const char*> names, const nlohmann::json& extra = nullptr)
{
    nlohmann::json patch = nlohmann::json::object();
    for (const char* name : names)
        ComposePatch(patch, BoardVariantJson(name));
    if (!extra.is_null())
        ComposePatch(patch, extra);
    return patch.dump();
}

} // namespace vboard::testing
