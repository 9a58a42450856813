#include "tools/boardctl/host.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace boardctl {
namespace {

struct StatusRow {
    int32_t status;
    std::string_view name;
};

constexpr StatusRow kStatuses[] = {
    { STS_NOT_SUPPORT, "STS_NOT_SUPPORT" },
    { STS_SUCCESS, "STS_SUCCESS" },
    { STS_SUCCESS | STS_IS_DEFAULT, "STS_SUCCESS|STS_IS_DEFAULT" },
    { STS_NOT_IMPLEMENTED, "STS_NOT_IMPLEMENTED" },
    { STS_BUFFER_TOO_SMALL, "STS_BUFFER_TOO_SMALL" },
    { STS_UNSET, "STS_UNSET" },
};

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

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle)
{
    if (needle.empty() || needle.size() > haystack.size())
        return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (EqualsNoCase(haystack.substr(i, needle.size()), needle))
            return true;
    return false;
}

std::optional<uint32_t> ParseId(std::string_view spec)
{
    std::string_view digits = spec;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    else if (digits.size() != 8)
        return std::nullopt; // without the prefix only the full eight digits say "id"
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t id = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        id = id * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return id;
}

std::string IdList(const std::vector<const Item*>& items)
{
    std::string text;
    for (const Item* item : items)
        text += fmt::format("{}0x{:08X}", text.empty() ? "" : ", ", item->id);
    return text;
}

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
    return fmt::format("0x{:08X}", static_cast<uint32_t>(status));
}

std::span<const FlagName> FlagNames() { return kFlags; }

std::string ShortFlags(uint32_t flags)
{
    std::string text;
    for (const auto& flag : kFlags)
        if (flags & flag.bit)
            text += fmt::format("{}{}", text.empty() ? "" : " ", flag.shortName);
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

std::optional<std::vector<SubItem>> DecodeSubItems(uint32_t parentId, std::span<const uint32_t> words)
{
    std::vector<SubItem> items;
    size_t at = 0;
    while (at < words.size() && words[at] != 0xFFFFFFFFu) {
        if (words.size() - at < kSubItemWords)
            return std::nullopt;
        SubItem sub;
        sub.key = static_cast<int32_t>(words[at]);
        sub.value = static_cast<int32_t>(words[at + 1]);
        sub.flags = words[at + 2];
        sub.defaultValue = static_cast<int32_t>(words[at + 3]);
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
        ITEM_DESCRIPTOR descriptor {};
        if (registration.info)
            registration.info(&descriptor);
        Item item;
        item.id = descriptor.id;
        if (descriptor.name)
            item.name = descriptor.name;
        item.flags = descriptor.flags;
        item.defaultValue = descriptor.defaultValue;
        item.rangeStart = descriptor.rangeStart;
        item.rangeStep = descriptor.rangeStep;
        item.rangeCount = descriptor.rangeCount;
        if (descriptor.optionNames) {
            for (uint32_t i = 0; i < descriptor.rangeCount; ++i)
                item.options.emplace_back(descriptor.optionNames[i] ? descriptor.optionNames[i] : "");
        }
        item.displayMin = descriptor.displayMin;
        item.displayMax = descriptor.displayMax;
        item.range = DecodeRange(descriptor.id, descriptor.rangeStart, descriptor.rangeStep, descriptor.rangeCount);
        item.callbacks = registration;
        catalogue.m_items.push_back(std::move(item));
    }
    return catalogue;
}

const Item* Catalogue::Find(std::string_view spec, Purpose purpose, std::string* error) const
{
    if (auto id = ParseId(spec)) {
        for (const auto& item : m_items)
            if (item.id == *id)
                return &item;
        if (error)
            *error = fmt::format("unknown item 0x{:08X}: no registered item has this id", *id);
        return nullptr;
    }

    std::vector<const Item*> matches;
    for (const auto& item : m_items)
        if (item.name && EqualsNoCase(*item.name, spec))
            matches.push_back(&item);
    if (matches.size() > 1 && purpose == Purpose::Write) {
        std::vector<const Item*> settings;
        for (const Item* item : matches)
            if (!item->IsReading())
                settings.push_back(item);
        if (!settings.empty())
            matches = std::move(settings);
    }
    if (matches.size() == 1)
        return matches.front();

    if (error) {
        if (matches.size() > 1) {
            *error = fmt::format("\"{}\" names {} items ({}); give the id", spec, matches.size(), IdList(matches));
        } else {
            std::vector<const Item*> near;
            for (const auto& item : m_items)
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
    for (uint32_t capacity = kListBufferStart;; capacity *= 2) {
        buffer.assign(capacity / sizeof(uint32_t), 0);
        record = {};
        record.dataSize = capacity;
        record.data = buffer.data();
        Answer answer = Call(item.callbacks.get, record);
        if (answer.status == STS_BUFFER_TOO_SMALL && capacity < kListBufferLimit)
            continue;
        if (answer.Ok()) {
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

std::optional<int32_t> ParseValue(const Item& item, std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<int32_t> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    const Range& range = item.range;

    for (size_t i = 0; i < item.options.size(); ++i)
        if (EqualsNoCase(item.options[i], text))
            return static_cast<int32_t>(i);

    if (item.IsList())
        return fail(fmt::format("{} takes a list of sub-items, not a single value", item.Title()));

    std::string labels;
    for (const auto& option : item.options)
        labels += fmt::format("{}\"{}\"", labels.empty() ? "" : ", ", option);

    auto quantity = ParseQuantity(text);
    if (!quantity) {
        if (!labels.empty())
            return fail(fmt::format("\"{}\" is not a value of {}: give one of {} or an index", text, item.Title(), labels));
        return fail(fmt::format("\"{}\" is not a value of {}: give an index{}", text, item.Title(),
            range.HasGrid() ? fmt::format(" or a value such as {}", FormatRaw(range.RawAt(0), range.unit, range.decimals)) : ""));
    }

    if (!quantity->hasPoint && quantity->suffix.empty()) {
        int64_t index = quantity->number.mantissa;
        if (range.count == 0) {
            // No declared range: the item takes whatever 32-bit value it is given.
            if (index < std::numeric_limits<int32_t>::min() || index > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
                return fail(fmt::format("{} does not fit in 32 bits", text));
            return static_cast<int32_t>(static_cast<uint32_t>(index));
        }
        if (index < 0 || index >= static_cast<int64_t>(range.count)) {
            std::string hint;
            if (range.HasGrid() && range.unit.HasSymbol())
                hint = fmt::format("; for a value in {} write it with its unit, e.g. {}", range.unit.symbol,
                    FormatRaw(range.RawAt(0), range.unit, range.decimals));
            return fail(fmt::format("index {} is outside the range of {}: 0 .. {}{}", index, item.Title(), range.count - 1, hint));
        }
        return static_cast<int32_t>(index);
    }

    if (!range.HasGrid())
        return fail(fmt::format("{} declares no range of values; give an index", item.Title()));
    auto suffixExponent = SuffixExponent(range.unit, quantity->suffix);
    if (!suffixExponent) {
        if (range.unit.HasSymbol())
            return fail(fmt::format("\"{}\" is not a unit of {}, which counts in {}", quantity->suffix, item.Title(), range.unit.symbol));
        return fail(fmt::format("{} takes plain numbers, not \"{}\"", item.Title(), quantity->suffix));
    }
    std::string why;
    auto raw = QuantityToRaw(quantity->number, *suffixExponent, range.unit, &why);
    if (!raw)
        return fail(fmt::format("{} for {}: {}", text, item.Title(), why));
    auto index = IndexOfRaw(range, *raw, &why);
    if (!index)
        return fail(fmt::format("{} for {}: {}", text, item.Title(), why));
    return static_cast<int32_t>(*index);
}

std::string FormatValue(const Item& item, int32_t value)
{
    const Range& range = item.range;
    if (!item.options.empty() && value >= 0 && static_cast<size_t>(value) < item.options.size())
        return item.options[static_cast<size_t>(value)];
    if (item.IsReading())
        return FormatRaw(value, range.unit, range.decimals);
    if (range.HasGrid())
        return FormatRaw(range.RawAt(value), range.unit, range.decimals);
    if (value >= 0 && value < 10)
        return fmt::format("{}", value);
    return fmt::format("{} (0x{:X})", value, static_cast<uint32_t>(value));
}

} // namespace boardctl
