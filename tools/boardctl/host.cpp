/*
 * Builds a catalogue of items from plug-in registrations, calls their get and set callbacks
 * through a status record, and translates typed text into indexes and answers back into text. The
 * catalogue copies each descriptor once; Find hands out pointers into that list, and Get, Set and
 * SetList reach the callbacks through the shared helper Call. List-valued items travel as 32-bit
 * words: Get fetches them, DecodeSubItems makes sub-items of them, ParseSubItemValues checks typed
 * pairs against those, and SetList packs the result. A list write therefore needs a successful
 * read first. The parsers touch no item; they return nullopt and, if the caller passed a string
 * for it, a message.
 */
#include "tools/boardctl/host.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "tools/text/numbers.h"
#include "tools/text/text.h"

namespace boardctl {
namespace {

using text::EqualsNoCase;

struct StatusRow {
    int32_t status;
    std::string_view name;
};

// StatusName compares whole codes, so success with the default bit needs a row of its own. A code
// that has no row is printed in hex.
constexpr StatusRow kStatuses[] = {
    { STS_NOT_SUPPORT, "STS_NOT_SUPPORT" },
    { STS_SUCCESS, "STS_SUCCESS" },
    { STS_SUCCESS | STS_IS_DEFAULT, "STS_SUCCESS|STS_IS_DEFAULT" },
    { STS_NOT_IMPLEMENTED, "STS_NOT_IMPLEMENTED" },
    { STS_BUFFER_TOO_SMALL, "STS_BUFFER_TOO_SMALL" },
    { STS_UNSET, "STS_UNSET" },
};

// The table order is the order in which ShortFlags prints. A flag added here must also join the
// mask in ShortFlags, or it would be printed twice: by name and as unknown hex.
constexpr FlagName kFlags[] = {
    { ITEM_FLAG_READ_ONLY, "RO", "READ_ONLY" },
    { ITEM_FLAG_MONITOR, "MON", "MONITOR" },
    { ITEM_FLAG_RUNTIME, "RT", "RUNTIME" },
    { ITEM_FLAG_INTERNAL, "INT", "INTERNAL" },
};

// A list-valued item's buffer starts at this many bytes and may grow to the limit.
constexpr uint32_t kListBufferStart = 1024;
constexpr uint32_t kListBufferLimit = 64 * 1024;

// A sub-item is seven words: key, value, flags, defaultValue, rangeStart, rangeStep, rangeCount.
constexpr size_t kSubItemWords = 7;

bool ContainsNoCase(std::string_view haystack, std::string_view needle)
{
    // An empty needle would fit every name, so it counts as no match. The size test also keeps a
    // needle longer than the haystack out of the loop.
    if (needle.empty() || needle.size() > haystack.size())
        return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (EqualsNoCase(haystack.substr(i, needle.size()), needle))
            return true;
    return false;
}

// An item id: 0x and up to eight hex digits; without the prefix only the
// full eight digits say "id".
std::optional<uint32_t> ParseId(std::string_view spec)
{
    auto id = text::ParseNumber(spec, { .base = text::Base::HexPrefix, .maxDigits = 8 });
    // Eight characters are required so that a shorter word that happens to be hex, such as "FADE",
    // is still looked up as a name. "00060001" is taken as an id, "60001" is not.
    if (!id && spec.size() == 8)
        id = text::ParseNumber(spec, { .base = text::Base::Hex });
    if (!id)
        return std::nullopt;
    // Both forms hold at most eight hex digits, so the value fits 32 bits and the cast loses
    // nothing.
    return static_cast<uint32_t>(*id);
}

std::string IdList(const std::vector<const Item*>& items)
{
    std::string text;
    for (const Item* item : items)
        text += fmt::format("{}0x{:08X}", text.empty() ? "" : ", ", item->id);
    return text;
}

// Runs a get or a set callback alike. The record is the caller's, so fields the callback changes
// besides status and value, such as dataSize, can still be read after the call. The value is
// copied even when the status is a failure; callers check Ok() first.
Answer Call(ItemGetCallback callback, ITEM_STATUS& record)
{
    // The callbacks write the sentinel themselves; writing it here too means
    // a callback that does nothing at all still reads as "no answer".
    record.status = STS_UNSET;
    callback(&record);
    return { record.status, record.value, {} };
}

} // namespace

std::string StatusName(int32_t status)
{
    for (const auto& row : kStatuses)
        if (row.status == status)
            return std::string(row.name);
    // The cast to unsigned prints a negative code as its bit pattern: -1 becomes 0xFFFFFFFF.
    return fmt::format("0x{:08X}", static_cast<uint32_t>(status));
}

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const FlagName> FlagNames() { return kFlags; }

std::string ShortFlags(uint32_t flags)
{
    std::string text;
    for (const auto& flag : kFlags)
        if (flags & flag.bit)
            text += fmt::format("{}{}", text.empty() ? "" : " ", flag.shortName);
    // Bits without a name are gathered into one hex number at the end, so a flag the table does
    // not know still shows up in the listing.
    uint32_t unknown = flags & ~(ITEM_FLAG_READ_ONLY | ITEM_FLAG_MONITOR | ITEM_FLAG_RUNTIME | ITEM_FLAG_INTERNAL);
    if (unknown)
        text += fmt::format("{}0x{:08X}", text.empty() ? "" : " ", unknown);
    return text.empty() ? "-" : text;
}

std::string Item::Label() const { return name ? *name : std::string("(unnamed)"); }

std::string Item::Title() const
{
    if (name)
        return fmt::format("0x{:08X} \"{}\"", id, *name);
    return fmt::format("0x{:08X} (unnamed)", id);
}

// Walks the words in strides of seven until a key word of 0xFFFFFFFF. Fifteen words give two
// sub-items and the terminator; fourteen words without a terminator give nullopt. A terminator as
// the first word is a valid, empty table, and words after the terminator are ignored.
std::optional<std::vector<SubItem>> DecodeSubItems(uint32_t parentId, std::span<const uint32_t> words)
{
    std::vector<SubItem> items;
    size_t at = 0;
    while (at < words.size() && words[at] != 0xFFFFFFFFu) {
        // The loop condition keeps at below the size, so the subtraction cannot wrap. A partial
        // sub-item rejects the whole table instead of being read past its end.
        if (words.size() - at < kSubItemWords)
            return std::nullopt;
        SubItem sub;
        sub.key = static_cast<int32_t>(words[at]);
        sub.value = static_cast<int32_t>(words[at + 1]);
        sub.flags = words[at + 2];
        sub.defaultValue = static_cast<int32_t>(words[at + 3]);
        // Each sub-item carries its own range, decoded under the parent's id because a sub-item
        // has only a small key and no item id.
        sub.range = DecodeRange(parentId, words[at + 4], words[at + 5], words[at + 6]);
        items.push_back(sub);
        at += kSubItemWords;
    }
    if (at >= words.size())
        return std::nullopt; // no terminator
    return items;
}

Catalogue Catalogue::FromRegistrations(std::span<const qelma::Registration> registrations)
{
    Catalogue catalogue;
    for (const auto& registration : registrations) {
        // Zeroed before the call, so a registration without an info callback still yields an
        // entry, with id 0, no name and no range. The catalogue thus has one item per
        // registration, in the same order.
        ITEM_DESCRIPTOR descriptor {};
        if (registration.info)
            registration.info(&descriptor);
        Item item;
        item.id = descriptor.id;
        // Name and labels are copied into strings the item owns, so they do not depend on the
        // descriptor's memory afterwards.
        if (descriptor.name)
            item.name = descriptor.name;
        item.flags = descriptor.flags;
        item.defaultValue = descriptor.defaultValue;
        item.rangeStart = descriptor.rangeStart;
        item.rangeStep = descriptor.rangeStep;
        item.rangeCount = descriptor.rangeCount;
        if (descriptor.optionNames) {
            // rangeCount doubles as the length of optionNames. A null label becomes an empty
            // string instead of being skipped, because a label's position is the index it stands
            // for: skipping label 1 would make label 2 answer to index 1.
            for (uint32_t i = 0; i < descriptor.rangeCount; ++i)
                item.options.emplace_back(descriptor.optionNames[i] ? descriptor.optionNames[i] : "");
        }
        item.displayMin = descriptor.displayMin;
        item.displayMax = descriptor.displayMax;
        item.range = DecodeRange(descriptor.id, descriptor.rangeStart, descriptor.rangeStep, descriptor.rangeCount);
        item.callbacks = registration;
        catalogue.items_.push_back(std::move(item));
    }
    return catalogue;
}

// Text that reads as an id is settled by id alone and never tried as a name, so an item whose name
// is eight hex digits cannot be reached by that name. The pointer returned leads into items_ and
// lives as long as this catalogue's list.
const Item* Catalogue::Find(std::string_view spec, Purpose purpose, std::string* error) const
{
    if (auto id = ParseId(spec)) {
        for (const auto& item : items_)
            if (item.id == *id)
                return &item;
        if (error)
            *error = fmt::format("unknown item 0x{:08X}: no registered item has this id", *id);
        return nullptr;
    }

    std::vector<const Item*> matches;
    for (const auto& item : items_)
        if (item.name && EqualsNoCase(*item.name, spec))
            matches.push_back(&item);
    (void)purpose; // a name that fits two items is refused for reads and writes alike
    // All matches are collected before deciding, since stopping at the first would hide that a
    // second item has the same name.
    if (matches.size() == 1)
        return matches.front();

    if (error) {
        if (matches.size() > 1) {
            *error = fmt::format("\"{}\" names {} items ({}); give the id", spec, matches.size(), IdList(matches));
        } else {
            // Up to five names that contain the typed text are offered as a hint, in catalogue
            // order. They change the message, not the result, which is still null.
            std::vector<const Item*> near;
            for (const auto& item : items_)
                if (item.name && ContainsNoCase(*item.name, spec) && near.size() < 5)
                    near.push_back(&item);
            *error = fmt::format("unknown item \"{}\": no registered item has this name", spec);
            if (!near.empty()) {
                std::string names;
                for (const Item* item : near)
                    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", *item->name);
                *error += fmt::format(" (did you mean {}?)", names);
            }
        }
    }
    return nullptr;
}

Answer Get(const Item& item)
{
    ITEM_STATUS record {};
    if (!item.IsList())
        return Call(item.callbacks.get, record);

    std::vector<uint32_t> buffer;
    // The size doubles from 1024 to 65536 bytes, seven tries at most. At the limit
    // STS_BUFFER_TOO_SMALL is returned like any other answer, which is what ends the loop.
    for (uint32_t capacity = kListBufferStart;; capacity *= 2) {
        buffer.assign(capacity / sizeof(uint32_t), 0);
        // The callback may have changed the record in the previous try, so it starts blank each
        // time and is then given the new size and the new buffer address.
        record = {};
        record.dataSize = capacity;
        record.data = buffer.data();
        Answer answer = Call(item.callbacks.get, record);
        if (answer.status == STS_BUFFER_TOO_SMALL && capacity < kListBufferLimit)
            continue;
        if (answer.Ok()) {
            // dataSize is read back as the number of bytes delivered. It is capped at the capacity
            // so that a larger claim cannot make the copy run past the buffer; 60 bytes give 15
            // words. A failed get leaves data empty.
            size_t words = std::min<size_t>(record.dataSize, capacity) / sizeof(uint32_t);
            answer.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(words));
        }
        return answer;
    }
}

Answer Set(const Item& item, int32_t value, uint32_t setFlags)
{
    ITEM_STATUS record {};
    record.value = value;
    record.setFlags = setFlags;
    return Call(item.callbacks.set, record);
}

// Works through the text one comma at a time and trims each part, key and value. " 0 = 5 , 2=1"
// gives {0, 5} and {2, 1}. The first bad part drops all pairs, so callers never act on half a
// list.
std::optional<std::vector<TextPair>> SplitPairs(std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<std::vector<TextPair>> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    auto trim = [](std::string_view part) {
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        return part;
    };
    std::vector<TextPair> pairs;
    size_t at = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma produces
    // one empty part, which is refused for lack of "=". Without a comma left, at moves to one past
    // the size and the loop ends.
    while (at <= text.size()) {
        size_t const comma = std::min(text.find(',', at), text.size());
        std::string_view const part = trim(text.substr(at, comma - at));
        // Splits at the first "=", so further ones belong to the value.
        size_t const equals = part.find('=');
        if (equals == std::string_view::npos)
            return fail(fmt::format("\"{}\" is not KEY=VALUE", part));
        std::string_view const key = trim(part.substr(0, equals));
        std::string_view const value = trim(part.substr(equals + 1));
        if (key.empty() || value.empty())
            return fail(fmt::format("\"{}\" is not KEY=VALUE", part));
        // Keys are compared as text here. "1" and "0x1" pass as different, which is why the
        // callers compare again once they know the number.
        for (const auto& earlier : pairs)
            if (EqualsNoCase(earlier.key, key))
                return fail(fmt::format("{} is given twice", key));
        pairs.push_back({ std::string(key), std::string(value) });
        at = comma + 1;
    }
    return pairs;
}

std::optional<uint32_t> EntrySelectOf(uint32_t ratioId)
{
    switch (ratioId) {
    case 0x03060013: // "Performance Core Ratio"
        return 0x030600F0; // "Physical performance core select"
    case 0x03060015: // "Efficient Core Ratio"
        return 0x030600F5; // "Physical efficient core select"
    default:
        return std::nullopt;
    }
}

namespace {

// A whole number as typed ("5", "+5", "0x5"), or nullopt.
std::optional<int64_t> WholeNumber(std::string_view text)
{
    auto quantity = ParseQuantity(text);
    // A point, a suffix or an exponent other than zero refuses the text, so the mantissa alone is
    // the number.
    if (!quantity || quantity->hasPoint || !quantity->suffix.empty() || quantity->number.exponent != 0)
        return std::nullopt;
    return quantity->number.mantissa;
}

} // namespace

std::optional<std::vector<EntryRatio>> ParseEntryRatios(const Item& ratio, const Item& select, std::string_view text,
    std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<std::vector<EntryRatio>> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    // SplitPairs has already written its message, so the failure is passed on without going
    // through fail.
    auto pairs = SplitPairs(text, error);
    if (!pairs)
        return std::nullopt;
    // Takes the smaller of what the select item offers and the eight the registers hold: 6 allows
    // entries 0 to 5, 10 allows 0 to 7. Zero has to be refused before the loop, where entries - 1
    // would wrap.
    uint32_t const entries = std::min(select.rangeCount, kRatioEntries);
    if (entries == 0)
        return fail(fmt::format("{} offers no entries", select.Title()));
    if (!ratio.range.HasGrid())
        return fail(fmt::format("{} declares no range of ratios", ratio.Title()));

    std::vector<EntryRatio> out;
    for (const auto& pair : *pairs) {
        auto entry = WholeNumber(pair.key);
        if (!entry || *entry < 0 || *entry >= static_cast<int64_t>(entries))
            return fail(fmt::format("entry \"{}\" of {}: give a whole number 0 .. {}", pair.key, ratio.Title(), entries - 1));
        auto value = WholeNumber(pair.value);
        if (!value)
            return fail(fmt::format("ratio \"{}\" for entry {}: give a whole ratio such as {}", pair.value, *entry,
                ratio.range.first));
        std::string why;
        // What is sent is the ratio's index, not the ratio: with a range that starts at 8 and
        // counts by 1, ratio 40 becomes index 32.
        auto index = IndexOfRaw(ratio.range, *value, &why);
        if (!index)
            return fail(fmt::format("ratio {} for entry {} of {}: {}", *value, *entry, ratio.Title(), why));
        // Catches one entry written in two ways, such as "1=40,0x1=41".
        for (const auto& earlier : out)
            if (earlier.entry == *entry)
                return fail(fmt::format("entry {} is given twice", *entry));
        out.push_back({ static_cast<int32_t>(*entry), static_cast<int32_t>(*index) });
    }
    return out;
}

std::string_view SubItemName(int32_t key)
{
    // ParseSubItemValues accepts these names as keys and treats key 2 specially, so names and keys
    // must change together.
    switch (key) {
    case 0:
        return "offset"; // the voltage offset
    case 1:
        return "target"; // the target voltage
    case 2:
        return "mode"; // the voltage mode
    default:
        return {};
    }
}

std::optional<std::vector<SubItemValue>> ParseSubItemValues(const Item& item, std::span<const SubItem> subs,
    std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<std::vector<SubItemValue>> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    auto pairs = SplitPairs(text, error);
    if (!pairs)
        return std::nullopt;

    // Built up front for the error message, as "0 (offset), 2 (mode)"; a key without a name
    // appears as its number.
    std::string keys;
    for (const auto& sub : subs)
        keys += fmt::format("{}{}{}", keys.empty() ? "" : ", ", sub.key,
            SubItemName(sub.key).empty() ? std::string() : fmt::format(" ({})", SubItemName(sub.key)));

    std::vector<SubItemValue> out;
    for (const auto& pair : *pairs) {
        const SubItem* sub = nullptr;
        auto number = WholeNumber(pair.key);
        // A sub-item fits by number or by name. Keys without a name have an empty one, which
        // cannot match because SplitPairs lets no empty key through.
        for (const auto& candidate : subs)
            if ((number && *number == candidate.key) || EqualsNoCase(SubItemName(candidate.key), pair.key))
                sub = &candidate;
        if (!sub)
            return fail(fmt::format("{} has no sub-item \"{}\": give one of {}", item.Title(), pair.key, keys));
        // "0=5,offset=6" names one sub-item twice and is caught here, since the two keys differ as
        // text.
        for (const auto& earlier : out)
            if (earlier.key == sub->key)
                return fail(fmt::format("sub-item {} is given twice", sub->key));

        std::string const label = fmt::format("key {} of {}", sub->key, item.Title());
        const Range& range = sub->range;
        int64_t index = 0;
        // A bare whole number is an index and a number with a unit is a voltage: "1200" asks for
        // index 1200, "1200mV" for the index that stands for 1200 mV.
        if (auto whole = WholeNumber(pair.value)) {
            index = *whole;
            if (index < 0 || index >= static_cast<int64_t>(range.count))
                return fail(fmt::format("index {} is outside the range of {}: 0 .. {}{}", index, label,
                    static_cast<int64_t>(range.count) - 1,
                    sub->key == 2 ? "" : "; for a voltage write it with its unit, e.g. 1200mV"));
        } else {
            // The voltage sub-items count in mV: index i stands for first + i.
            auto quantity = ParseQuantity(pair.value);
            Unit const millivolts { "V", -3 };
            auto exponent = quantity ? SuffixExponent(millivolts, quantity->suffix) : std::nullopt;
            // A suffix is demanded because a bare "1.2" says neither index nor unit. The test of
            // quantity comes first, as the last condition reads through it.
            if (!quantity || !exponent || quantity->suffix.empty())
                return fail(fmt::format("\"{}\" is not a value of {}: give an index or a voltage (1200mV, 1.2V)", pair.value, label));
            if (sub->key == 2)
                return fail(fmt::format("{} is the voltage mode: give an index, not a voltage", label));
            std::string why;
            auto raw = QuantityToRaw(quantity->number, *exponent, millivolts, &why);
            // A copy takes the millivolt unit, so the table the caller passed stays as decoded.
            // With a range that starts at 500 mV, "1.2V" becomes raw 1200 and then index 700.
            Range inMillivolts = range;
            inMillivolts.unit = millivolts;
            inMillivolts.decimals = 3;
            auto at = raw ? IndexOfRaw(inMillivolts, *raw, &why) : std::nullopt;
            if (!at)
                return fail(fmt::format("{} for {}: {}", pair.value, label, why));
            index = *at;
        }
        out.push_back({ sub->key, static_cast<int32_t>(index) });
    }
    return out;
}

Answer SetList(const Item& item, std::span<const SubItemValue> pairs, uint32_t setFlags)
{
    // The pairs {0, 700} and {2, 1} become the words 0, 700, 2, 1, 0xFFFFFFFF, and dataSize is 20.
    // The record points into this local vector, so the address holds during the callback and not
    // beyond it.
    std::vector<uint32_t> words;
    for (const auto& pair : pairs) {
        words.push_back(static_cast<uint32_t>(pair.key));
        words.push_back(static_cast<uint32_t>(pair.index));
    }
    words.push_back(0xFFFFFFFFu); // the terminator key
    ITEM_STATUS record {};
    record.setFlags = setFlags;
    record.data = words.data();
    record.dataSize = static_cast<uint32_t>(words.size() * sizeof(uint32_t));
    return Call(item.callbacks.set, record);
}

// The order of the tests decides the meaning of value: first an option's index, then a reading
// already in its unit, then an index on the range, and last a bare number. An index beyond the
// options falls through to the later cases.
std::string FormatValue(const Item& item, int32_t value)
{
    const Range& range = item.range;
    if (!item.options.empty() && value >= 0 && static_cast<size_t>(value) < item.options.size()) {
        const std::string& label = item.options[static_cast<size_t>(value)];
        return label.empty() ? "(none)" : label;
    }
    // Must come before the range case: a reading is the raw value itself, and taking it for an
    // index would shift it by the range's start and step.
    if (item.IsReading())
        return FormatRaw(value, range.unit, range.decimals);
    if (range.HasGrid())
        return FormatRaw(range.RawAt(value), range.unit, range.decimals);
    if (value >= 0 && value < 10)
        return fmt::format("{}", value);
    // From 10 up, and for negative values, hex is added: 12 prints as "12 (0xC)" and -1 as "-1
    // (0xFFFFFFFF)".
    return fmt::format("{} (0x{:X})", value, static_cast<uint32_t>(value));
}

} // namespace boardctl
