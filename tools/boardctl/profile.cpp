/*
 * Turns the board's writable settings into a JSON profile, and a profile back into settings that
 * can be written. CaptureProfile reads the items and stores value, name and raw range.
 * MatchProfile holds each entry against the catalogue and the board, calls no setter, and yields
 * Setting records plus a list of problems. Apply writes one such record, while Holds and
 * AnsweredText compare or print an answer for it. Both directions share WhyNotSetting, WhyNotKept
 * and the raw range form, so a change to one of these affects capture and match alike. Settings
 * point at the catalogue's items, so the catalogue must outlive them.
 */
#include "tools/boardctl/profile.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tools/text/numbers.h"

namespace boardctl {
namespace {

// Ids and range starts are stored in this form; JsonU32 reads it back.
std::string Hex8(uint32_t value) { return fmt::format("0x{:08X}", value); }

// The raw rangeStart of a decoded range.
uint32_t RawRangeStart(const Range& range)
{
    // The scale goes in the top byte and the first value in the low 24 bits. The mask keeps a
    // negative first value out of the scale byte: scale 1 and first -50 give 0x01FFFFCE.
    return (static_cast<uint32_t>(static_cast<uint8_t>(range.scale)) << 24) | (static_cast<uint32_t>(range.first) & 0xFFFFFFu);
}

std::string SubText(const Range& range, int32_t value)
{
    // On a grid the value is a position, which RawAt turns into the raw quantity to format.
    // Without a grid the number is printed as it stands, with no unit.
    if (range.HasGrid())
        return FormatRaw(range.RawAt(value), range.unit, range.decimals);
    return fmt::format("{}", value);
}

// An id written as a number or as hexadecimal text ("0x0E080020").
std::optional<uint32_t> JsonU32(const nlohmann::json& json)
{
    // Compared at 64 bits before narrowing; otherwise 0x100000000 would pass as 0.
    if (json.is_number_unsigned())
        return json.get<uint64_t>() <= 0xFFFFFFFFu ? std::optional<uint32_t>(json.get<uint32_t>()) : std::nullopt;
    // Unsigned numbers have returned above, so this takes the signed ones and refuses negatives.
    if (json.is_number_integer()) {
        int64_t const v = json.get<int64_t>();
        if (v < 0 || v > 0xFFFFFFFFll)
            return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    if (!json.is_string())
        return std::nullopt;
    // Eight hexadecimal digits fill 32 bits exactly, so the cast below loses nothing.
    auto const value = text::ParseNumber(json.get<std::string>(), { .base = text::Base::HexPrefix, .maxDigits = 8 });
    if (!value)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<int32_t> JsonI32(const nlohmann::json& json)
{
    // Text is not accepted here, unlike in JsonU32, and neither is 3.0, which the JSON library
    // holds as a floating-point number.
    if (!json.is_number_integer())
        return std::nullopt;
    int64_t const v = json.get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

// A range as the profile stores it, still raw, so that it can be compared with the board's field
// by field without decoding.
struct RangeFields {
    uint32_t start = 0;
    uint32_t step = 0;
    uint32_t count = 0;
};

// The "range" object of a profile entry; nullopt when a field is missing.
std::optional<RangeFields> JsonRange(const nlohmann::json& entry)
{
    if (!entry.contains("range") || !entry.at("range").is_object())
        return std::nullopt;
    const nlohmann::json& range = entry.at("range");
    // The contains test comes first because at() throws on a missing key. An absent field and an
    // unreadable one both end as nullopt.
    auto field = [&](const char* name) { return range.contains(name) ? JsonU32(range.at(name)) : std::nullopt; };
    auto start = field("rangeStart");
    auto step = field("rangeStep");
    auto count = field("rangeCount");
    if (!start || !step || !count)
        return std::nullopt;
    return RangeFields { *start, *step, *count };
}

// A count of 0 means no limit; a count of 5 accepts 0 to 4. Messages that print count - 1 are
// reached only after this returned false, so the count is not 0 there and the subtraction cannot
// wrap.
bool InRange(uint32_t count, int32_t value) { return count == 0 || (value >= 0 && static_cast<uint32_t>(value) < count); }

std::string RangeSummary(uint32_t start, uint32_t step, uint32_t count, const std::vector<std::string>& options)
{
    std::string text = fmt::format("rangeStart {}, rangeStep {}, rangeCount {}", Hex8(start), step, count);
    if (!options.empty()) {
        std::string labels;
        for (const auto& option : options)
            labels += fmt::format("{}\"{}\"", labels.empty() ? "" : ", ", option);
        text += fmt::format(", options {}", labels);
    }
    return text;
}

Json RangeJson(uint32_t start, uint32_t step, uint32_t count)
{
    return { { "rangeStart", Hex8(start) }, { "rangeStep", step }, { "rangeCount", count } };
}

// Why a setting that answered this way cannot go into a profile, or nullopt.
std::optional<std::string> WhyNotKept(const Item& item, const Answer& answer)
{
    // Tested before the general failure check, so that a write-only item is counted as skipped and
    // not as failed.
    if (answer.status == STS_NOT_IMPLEMENTED)
        return std::string("write-only: its value cannot be read back");
    // A composite item that answers a plain value takes a request its read
    // does not report (the fan low-speed switches).
    if (KindOf(item.id) == static_cast<uint8_t>(Kind::Composite) && !item.IsList())
        return std::string("its set takes a request that its read does not report");
    // So nullopt alone does not mean the value can be kept: callers must check Ok() as well.
    if (!answer.Ok())
        return std::nullopt; // a failed read, reported on its own
    if (item.IsList()) {
        // CaptureProfile relies on this test when it uses its own decode of the same answer
        // unchecked.
        if (!DecodeSubItems(item.id, answer.data))
            return std::string("its list is not a table of sub-item settings");
        return std::nullopt;
    }
    // MatchProfile would refuse such a value, so it is kept out of the profile from the start.
    if (!InRange(item.range.count, answer.value))
        return fmt::format("its value {} lies outside its range 0 .. {}", answer.value, item.range.count - 1);
    return std::nullopt;
}

// Returns the first sub-item with the key, or nullptr. The pointer goes into the caller's vector
// and is valid only while that vector lives unchanged.
const SubItem* FindSub(const std::vector<SubItem>& subs, int32_t key)
{
    for (const auto& sub : subs)
        if (sub.key == key)
            return &sub;
    return nullptr;
}

} // namespace

// Judges the item by its catalogue data alone, without reading the board. The first reason that
// fits wins: a read-only monitor item is reported as a live reading.
std::optional<std::string> WhyNotSetting(const Item& item)
{
    if (item.IsHeader())
        return std::string("a group header");
    if (item.flags & ITEM_FLAG_MONITOR)
        return std::string("a live reading");
    if (item.IsReadOnly())
        return std::string("read-only");
    return std::nullopt;
}

// Sub-items are formatted with the range held in the setting, which MatchProfile copies from the
// board, so no read is needed here.
std::string SettingText(const Setting& setting)
{
    if (!setting.item->IsList())
        return FormatValue(*setting.item, setting.value);
    std::string text;
    for (const auto& sub : setting.subItems)
        text += fmt::format("{}key {}: {}", text.empty() ? "" : ", ", sub.key, SubText(sub.range, sub.value));
    return text;
}

// Walks the setting's keys, not the answer's, so the text lines up with SettingText for the same
// setting. A key the answer lacks shows as missing, and sub-items the setting does not name are
// left out.
std::string AnsweredText(const Setting& setting, const Answer& answer)
{
    if (!answer.Ok())
        return StatusName(answer.status);
    if (!setting.item->IsList())
        return FormatValue(*setting.item, answer.value);
    auto subs = DecodeSubItems(setting.item->id, answer.data);
    if (!subs)
        return fmt::format("{} words", answer.data.size());
    std::string text;
    for (const auto& wanted : setting.subItems) {
        const SubItem* sub = FindSub(*subs, wanted.key);
        text += fmt::format("{}key {}: {}", text.empty() ? "" : ", ", wanted.key,
            sub ? SubText(sub->range, sub->value) : std::string("missing"));
    }
    return text;
}

// Compares an answer the caller has already read; a failed or undecodable one counts as not
// holding. For a list only the keys in the setting are compared, so other sub-items on the board
// may have any value.
bool Holds(const Setting& setting, const Answer& answer)
{
    if (!answer.Ok())
        return false;
    if (!setting.item->IsList())
        return answer.value == setting.value;
    auto subs = DecodeSubItems(setting.item->id, answer.data);
    if (!subs)
        return false;
    return std::all_of(setting.subItems.begin(), setting.subItems.end(), [&](const SubSetting& wanted) {
        const SubItem* sub = FindSub(*subs, wanted.key);
        return sub && sub->value == wanted.value;
    });
}

// Plain values go through Set; a list is packed here as key and value pairs with an end marker.
// Keys 1 and 2 with values 5 and 0 become the words 1, 5, 2, 0, 0xFFFFFFFF, and dataSize is 20
// bytes.
Answer Apply(const Setting& setting, uint32_t setFlags)
{
    if (!setting.item->IsList())
        return Set(*setting.item, setting.value, setFlags);

    std::vector<uint32_t> words;
    for (const auto& sub : setting.subItems) {
        words.push_back(static_cast<uint32_t>(sub.key));
        words.push_back(static_cast<uint32_t>(sub.value));
    }
    // The end marker is part of the table and is counted in dataSize.
    words.push_back(0xFFFFFFFFu);
    ITEM_STATUS record {};
    record.value = 0;
    record.setFlags = setFlags;
    record.dataSize = static_cast<uint32_t>(words.size() * sizeof(uint32_t));
    // Taken after the last push_back, since growth could move the buffer. The record only borrows
    // the words, which are freed when this function returns.
    record.data = words.data();
    // If the callback writes no status, the caller gets this value back instead of a success.
    record.status = STS_UNSET;
    setting.item->callbacks.set(&record);
    return { record.status, record.value, {} };
}

// Items that are no settings are passed over without a record. Every other item is read once and
// ends up as kept, skipped with a reason, or failed with its answer.
Capture CaptureProfile(const Catalogue& catalogue)
{
    Capture capture;
    Json items = Json::array();
    for (const auto& item : catalogue.Items()) {
        if (WhyNotSetting(item))
            continue;
        Answer const answer = Get(item);
        // Must come before the Ok() test, because some failed answers, such as a write-only
        // item's, belong among the skipped.
        if (auto why = WhyNotKept(item, answer)) {
            capture.skipped.push_back({ &item, *why });
            continue;
        }
        if (!answer.Ok()) {
            capture.failed.emplace_back(&item, answer);
            continue;
        }

        // An unnamed item is written as null. MatchProfile reads that as no name, so it matches an
        // unnamed item again.
        Json entry = { { "id", Hex8(item.id) }, { "name", item.name ? Json(*item.name) : Json(nullptr) } };
        if (item.IsList()) {
            Json subs = Json::array();
            // Dereferenced unchecked below: WhyNotKept has already decoded this same answer.
            auto const decoded = DecodeSubItems(item.id, answer.data);
            for (const auto& sub : *decoded)
                subs.push_back({ { "key", sub.key }, { "value", sub.value }, { "text", SubText(sub.range, sub.value) },
                    { "range", RangeJson(RawRangeStart(sub.range), sub.range.step, sub.range.count) } });
            entry["subItems"] = subs;
        } else {
            entry["value"] = answer.value;
            // The text is for people reading the profile; MatchProfile looks only at the value.
            entry["text"] = FormatValue(item, answer.value);
            Json range = RangeJson(item.rangeStart, item.rangeStep, item.rangeCount);
            // Left out when empty; MatchProfile treats missing options as an empty list, so the
            // two still compare equal.
            if (!item.options.empty())
                range["options"] = item.options;
            entry["range"] = range;
        }
        items.push_back(std::move(entry));
        ++capture.kept;
    }
    capture.profile = { { "format", kProfileFormat }, { "items", items } };
    return capture;
}

// Only a wrong format or a missing item list ends the match early. Any other problem drops its own
// entry and the loop goes on, so settings can be filled while problems is not empty; the caller
// has to look at both.
Match MatchProfile(const nlohmann::json& profile, const Catalogue& catalogue)
{
    Match match;
    auto problem = [&](std::string text) { match.problems.push_back(std::move(text)); };

    if (!profile.is_object() || !profile.contains("format") || !profile.at("format").is_string()
        || profile.at("format").get<std::string>() != kProfileFormat) {
        problem(fmt::format("it is not a boardctl profile (it has no \"format\": \"{}\")", kProfileFormat));
        return match;
    }
    if (!profile.contains("items") || !profile.at("items").is_array()) {
        problem("it has no \"items\" list");
        return match;
    }

    std::map<uint32_t, const Item*> byId;
    for (const auto& item : catalogue.Items())
        byId.emplace(item.id, &item);

    // Holds every valid id the profile names, including those of entries refused later, so that
    // the last loop does not also report them as absent from the profile.
    std::set<uint32_t> seen;
    std::map<const Item*, Setting> settings;
    size_t index = 0;
    for (const auto& entry : profile.at("items")) {
        // Raised before any check, so messages count entries from 1 and refused ones are counted
        // too.
        ++index;
        if (!entry.is_object() || !entry.contains("id")) {
            problem(fmt::format("entry {} has no item id", index));
            continue;
        }
        auto id = JsonU32(entry.at("id"));
        if (!id) {
            problem(fmt::format("entry {}: \"{}\" is not an item id", index, entry.at("id").dump()));
            continue;
        }
        std::optional<std::string> name;
        if (entry.contains("name") && entry.at("name").is_string())
            name = entry.at("name").get<std::string>();
        std::string const title = name ? fmt::format("{} \"{}\"", Hex8(*id), *name) : Hex8(*id);
        // The first entry with an id stands and later ones are refused.
        if (!seen.insert(*id).second) {
            problem(fmt::format("{} appears more than once", title));
            continue;
        }
        auto found = byId.find(*id);
        if (found == byId.end()) {
            problem(fmt::format("{} is not an item of this board", title));
            continue;
        }
        const Item& item = *found->second;
        // Both sides are optional: two missing names match, a name on one side only does not. This
        // catches an id that stands for a different item on this board.
        if (name != item.name) {
            problem(fmt::format("{} is {} on this board", title, item.name ? fmt::format("named \"{}\"", *item.name) : "unnamed"));
            continue;
        }
        if (auto why = WhyNotSetting(item)) {
            problem(fmt::format("{} is {} on this board", title, *why));
            continue;
        }

        Setting setting;
        setting.item = &item;
        if (item.IsList()) {
            if (!entry.contains("subItems") || !entry.at("subItems").is_array()) {
                problem(fmt::format("{} takes a list of sub-items on this board; the profile gives none", title));
                continue;
            }
            // The keys and ranges of a list are known only from its current answer, so the item
            // has to be readable before its entry can be checked.
            Answer const current = Get(item);
            auto subs = current.Ok() ? DecodeSubItems(item.id, current.data) : std::nullopt;
            if (!subs) {
                problem(fmt::format("{}: its sub-items cannot be read on this board ({})", title, StatusName(current.status)));
                continue;
            }
            // One bad sub-item rejects the whole list, but the loop runs on so that each bad one
            // is reported.
            bool fits = true;
            std::set<int32_t> keys;
            for (const auto& sub : entry.at("subItems")) {
                auto key = sub.is_object() && sub.contains("key") ? JsonI32(sub.at("key")) : std::nullopt;
                auto value = sub.is_object() && sub.contains("value") ? JsonI32(sub.at("value")) : std::nullopt;
                if (!key || !value) {
                    problem(fmt::format("{}: a sub-item without a key or value", title));
                    fits = false;
                    continue;
                }
                const SubItem* board = FindSub(*subs, *key);
                // An unknown key stops the test before the insert, so a non-null board in the
                // message can only mean a repeated key.
                if (!board || !keys.insert(*key).second) {
                    problem(fmt::format("{}: sub-item key {} is {} on this board", title, *key, board ? "given twice" : "not a sub-item"));
                    fits = false;
                    continue;
                }
                auto const range = JsonRange(sub);
                uint32_t const boardStart = RawRangeStart(board->range);
                // The value is a position within the range, so under another range the same number
                // could mean another quantity.
                if (!range || range->start != boardStart || range->step != board->range.step
                    || range->count != board->range.count) {
                    problem(fmt::format("{}: sub-item key {} has the range {} on this board, not {}", title, *key,
                        RangeSummary(boardStart, board->range.step, board->range.count, {}),
                        range ? RangeSummary(range->start, range->step, range->count, {}) : std::string("none")));
                    fits = false;
                    continue;
                }
                if (!InRange(board->range.count, *value)) {
                    problem(fmt::format("{}: sub-item key {}: value {} is outside its range 0 .. {}", title, *key, *value,
                        board->range.count - 1));
                    fits = false;
                    continue;
                }
                // Keeps the board's decoded range, which SubText needs to print the value.
                setting.subItems.push_back({ *key, *value, board->range });
            }
            if (fits)
                settings.emplace(&item, std::move(setting));
            continue;
        }

        auto value = entry.contains("value") ? JsonI32(entry.at("value")) : std::nullopt;
        if (!value) {
            problem(fmt::format("{} has no whole-number \"value\"", title));
            continue;
        }
        auto const range = JsonRange(entry);
        std::vector<std::string> options;
        // An option that is not text becomes an empty string and keeps its place, so the lists
        // still compare position by position.
        if (range && entry.at("range").contains("options") && entry.at("range").at("options").is_array())
            for (const auto& option : entry.at("range").at("options"))
                options.push_back(option.is_string() ? option.get<std::string>() : std::string());
        // Options must agree in text and order, not just in number.
        if (!range || range->start != item.rangeStart || range->step != item.rangeStep || range->count != item.rangeCount
            || options != item.options) {
            problem(fmt::format("{} has the range {} on this board, not {}", title,
                RangeSummary(item.rangeStart, item.rangeStep, item.rangeCount, item.options),
                range ? RangeSummary(range->start, range->step, range->count, options) : std::string("none")));
            continue;
        }
        if (!InRange(item.range.count, *value)) {
            problem(fmt::format("{}: value {} is outside its range 0 .. {}", title, *value, item.range.count - 1));
            continue;
        }
        setting.value = *value;
        settings.emplace(&item, std::move(setting));
    }

    // Catalogue order: items whose value follows from others come after them.
    for (const auto& item : catalogue.Items()) {
        // Each setting is moved out of the map once, as its item comes up in the catalogue.
        if (auto it = settings.find(&item); it != settings.end()) {
            match.settings.push_back(std::move(it->second));
            continue;
        }
        if (seen.count(item.id) || WhyNotSetting(item))
            continue;
        // Applies the same tests as CaptureProfile, so only items that a capture of this board
        // would keep are listed as absent.
        Answer const answer = Get(item);
        if (answer.Ok() && !WhyNotKept(item, answer))
            match.notInProfile.push_back(&item);
    }
    return match;
}

} // namespace boardctl
