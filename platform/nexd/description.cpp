/*
 * Loads the two JSON documents linked into the binary, checks a user's patch against the schema
 * and merges it over the default board. Checking and merging are independent: MergeDescription
 * does not validate, so a caller that wants problems listed has to ask CheckDescription or
 * DescriptionProblems itself. The default, the schema and its compiled form are function-local
 * statics, each built on first use and then shared by reference. The ParseU64 pair turns
 * description values into numbers and reports bad ones by exception.
 */
#include "platform/nexd/description.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "platform/nexd/faults.h"

// Generated at build time from boards/default.json and
// boards/description.schema.json.
extern const unsigned char vboard_default_description[];
extern const unsigned long vboard_default_description_size;
extern const unsigned char vboard_description_schema[];
extern const unsigned long vboard_description_schema_size;

namespace vboard {

const nlohmann::json& DefaultBoardDescription()
{
    // The end pointer comes from the linked size, so the bytes need no terminating zero.
    // Initialization of a local static is thread-safe; if the parse throws, the next call tries
    // again.
    static const nlohmann::json description = nlohmann::json::parse(
        reinterpret_cast<const char*>(vboard_default_description),
        reinterpret_cast<const char*>(vboard_default_description) + vboard_default_description_size);
    return description;
}

const nlohmann::json& DescriptionSchema()
{
    static const nlohmann::json schema = nlohmann::json::parse(
        reinterpret_cast<const char*>(vboard_description_schema),
        reinterpret_cast<const char*>(vboard_description_schema) + vboard_description_schema_size);
    return schema;
}

namespace {

// The schema parsed once for the validator.
const valijson::Schema& CompiledSchema()
{
    // The lambda fills the schema completely before the static holds it, so no caller sees a
    // half-populated one.
    static const std::unique_ptr<valijson::Schema> compiled = [] {
        auto schema = std::make_unique<valijson::Schema>();
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter adapter(DescriptionSchema());
        parser.populateSchema(adapter, *schema);
        return schema;
    }();
    return *compiled;
}

// "cpu.overclocking.domains.sa" from the validator's context
// ("<root>", "[cpu]", "[overclocking]", ..., "[0]" for array elements).
std::string KeyPath(const std::vector<std::string>& context)
{
    std::string path;
    for (const auto& part : context) {
        if (part == "<root>")
            continue;
        // Brackets come off first, then quotes, so [cpu] and ["cpu"] both give cpu.
        std::string key = part;
        if (key.size() >= 2 && key.front() == '[' && key.back() == ']')
            key = key.substr(1, key.size() - 2);
        if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
            key = key.substr(1, key.size() - 2);
        // An all-digit part is written as an index without a dot: "list" followed by "[0]" gives
        // list[0], not list.0.
        if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos)
            path += "[" + key + "]";
        else
            path += (path.empty() ? "" : ".") + key;
    }
    // A context of nothing but the root leaves no key to name.
    return path.empty() ? "(the description)" : path;
}

} // namespace

namespace {

// The patch without its null members: a null deletes a key from the default,
// which the schema has no word for.
nlohmann::json WithoutNulls(const nlohmann::json& patch)
{
    // Only objects are pruned. Arrays come back unchanged, nulls included, because a merge patch
    // replaces an array whole and gives nulls inside it no deleting role.
    if (!patch.is_object())
        return patch;
    nlohmann::json pruned = nlohmann::json::object();
    // {"a": {"b": null, "c": 1}} becomes {"a": {"c": 1}}; an object whose members are all null
    // stays as an empty object.
    for (const auto& [key, value] : patch.items()) {
        if (!value.is_null())
            pruned[key] = WithoutNulls(value);
    }
    return pruned;
}

} // namespace

// Runs the schema first and the fault names second, both on the pruned copy, so a fault set to
// null is not looked up. The validator uses strong types: a string such as "4096" passes only
// where the schema admits a string, with no conversion to a number.
std::vector<std::string> CheckDescription(const nlohmann::json& patch)
{
    const nlohmann::json description = WithoutNulls(patch);
    // One validator per thread: it keeps the compiled patterns between calls.
    thread_local valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(description);
    std::vector<std::string> problems;
    if (!validator.validate(CompiledSchema(), target, &results)) {
        // The validator reports a fault and then each object around it: keep the
        // innermost report of each path.
        std::vector<std::string> paths;
        valijson::ValidationResults::Error error;
        while (results.popError(error)) {
            const std::string path = KeyPath(error.context);
            bool enclosing = false;
            for (const auto& seen : paths) {
                // A path encloses a seen one only if the seen path continues with '.' or '['.
                // After "cpu.msrs" is reported, "cpu" is dropped, but "cp" would be kept. An equal
                // path is dropped too, so the first report of a path wins.
                if (seen == path || (seen.size() > path.size() && seen.compare(0, path.size(), path) == 0
                                        && (seen[path.size()] == '.' || seen[path.size()] == '[')))
                    enclosing = true;
            }
            if (enclosing)
                continue;
            paths.push_back(path);
            problems.push_back(path + ": " + error.description);
        }
    }
    // The schema lets any "device.fault" key through; the board's own list
    // says which faults exist.
    if (auto faults = description.find("faults"); faults != description.end() && faults->is_object()) {
        for (const auto& [key, value] : faults->items()) {
            const std::string path = "faults." + key;
            // The colon ends the name, so a report on a longer key that merely starts with this
            // one does not count. A key the schema has already rejected is not listed twice.
            const bool reported = std::any_of(problems.begin(), problems.end(),
                [&](const std::string& problem) { return problem.starts_with(path + ":"); });
            if (!FaultByName(key) && !reported)
                problems.push_back(path + ": no such fault");
        }
    }
    return problems;
}

std::string DescriptionProblems(const nlohmann::json& description)
{
    std::string text;
    for (const auto& problem : CheckDescription(description))
        text += (text.empty() ? "" : "; ") + problem;
    return text;
}

nlohmann::json MergeDescription(const nlohmann::json& patch)
{
    // Works on a copy, since the default is shared by all callers. A null patch is skipped because
    // merge_patch replaces the whole target when the patch is not an object.
    nlohmann::json merged = DefaultBoardDescription();
    if (!patch.is_null())
        merged.merge_patch(patch);
    return merged;
}

uint64_t ParseU64(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    // Catches numbers stored as signed, as happens when the JSON value was built from a C++ int;
    // negative ones fall through to the throw.
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        size_t used = 0;
        uint64_t parsed = 0;
        try {
            // Base 0 takes the base from the prefix: "0x10" is 16, "010" is octal 8 and "10" is
            // 10. Text without a number and values beyond 64 bits throw.
            parsed = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole text must be consumed, so "4096x" (4 of 5 characters used) is refused. stoull
        // would accept "-1" and wrap it to the largest value, hence the sign test. The empty test
        // matters because a failed parse also leaves used at 0.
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
        // Puts the key in front, so the message tells which setting was bad.
        throw std::runtime_error(std::string(key) + ": " + e.what());
    }
}

} // namespace vboard
