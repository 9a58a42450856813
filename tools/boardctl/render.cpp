/*
 * Turns items and answers into table rows, lines of text and JSON. A value is an index into its
 * item's range or options, and it is shown in units through the range or as a label. List-valued
 * answers carry words that are first decoded into sub-items; when decoding fails, the words
 * themselves or their count are shown instead. A failed answer is cut down to its status before
 * its value or data is looked at. The functions keep no state and return what they build.
 */
#include "tools/boardctl/render.h"

#include "tools/boardctl/item_ops.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace boardctl {
namespace {

std::string Hex8(uint32_t value) { return fmt::format("0x{:08X}", value); }

// A group without a header item passes null for both pointers and gets just its number and name.
// With a header, the heading ends in "(header 0x..., value 3)", or has the status name in place of
// the value if the read failed.
std::string Heading(const Item* header, uint8_t group, const Answer* answer)
{
    std::string_view name = GroupName(group);
    std::string text = fmt::format("== 0x{:02X} {}", group, name.empty() ? "(unknown group)" : name);
    if (header && answer)
        text += fmt::format(" (header {}, {}{})", Hex8(header->id), answer->Ok() ? "value " : "",
            answer->Ok() ? fmt::format("{}", answer->value) : StatusName(answer->status));
    return text + " ==";
}

// Values and defaults are indices, so RawAt first turns them into raw numbers, which FormatRaw
// then writes with the sub-item's own unit and decimals.
std::string SubItemsText(const std::vector<SubItem>& subs)
{
    std::string text;
    for (const auto& sub : subs)
        text += fmt::format("  key {}: {} (index {}), default {}, range {}\n", sub.key,
            FormatRaw(sub.range.RawAt(sub.value), sub.range.unit, sub.range.decimals), sub.value,
            FormatRaw(sub.range.RawAt(sub.defaultValue), sub.range.unit, sub.range.decimals), DescribeRange(sub.range));
    return text;
}

} // namespace

// A missing name, range or option list is written as null, so these keys can be looked up on every
// item. "display" is different: it is present for readings alone.
Json ItemJson(const Item& item)
{
    // Bits that FlagNames does not list are absent from this array but still show in "flagBits".
    Json flags = Json::array();
    for (const auto& flag : FlagNames())
        if (item.flags & flag.bit)
            flags.push_back(flag.longName);

    Json json = {
        { "id", Hex8(item.id) },
        { "group", fmt::format("0x{:02X}", GroupOf(item.id)) },
        { "kind", fmt::format("0x{:02X}", KindOf(item.id)) },
        { "name", item.name ? Json(*item.name) : Json(nullptr) },
        { "flags", flags },
        { "flagBits", Hex8(item.flags) },
        { "header", item.IsHeader() },
        { "reading", item.IsReading() },
        { "list", item.IsList() },
        { "default", { { "value", item.defaultValue }, { "text", FormatValue(item, item.defaultValue) } } },
    };

    const Range& range = item.range;
    if (range.count > 0) {
        Json r = {
            { "scale", range.scale },
            { "first", range.first },
            { "step", range.step },
            { "count", range.count },
            { "unit", std::string(range.unit.symbol) },
            { "text", DescribeRange(range) },
        };
        // Lowest and highest values are given only for a range with a grid; other ranges have just
        // the description in "text".
        if (range.HasGrid()) {
            r["min"] = FormatRaw(range.first, range.unit, range.decimals);
            r["max"] = FormatRaw(range.LastRaw(), range.unit, range.decimals);
        }
        json["range"] = r;
    } else {
        json["range"] = nullptr;
    }
    json["options"] = item.options.empty() ? Json(nullptr) : Json(item.options);
    if (item.IsReading())
        json["display"] = { { "min", FormatRaw(item.displayMin, range.unit, range.decimals) },
            { "max", FormatRaw(item.displayMax, range.unit, range.decimals) } };
    return json;
}

Json AnswerJson(const Item& item, const Answer& answer)
{
    Json json = {
        { "status", answer.status },
        { "statusName", StatusName(answer.status) },
        { "ok", answer.Ok() },
    };
    // A failed answer ends with its three status keys, so a script must check "ok" before it reads
    // a value.
    if (!answer.Ok())
        return json;
    json["default"] = answer.IsDefault();
    if (item.IsList()) {
        // The undecoded words are kept in either case; "subItems" is added only when they can be
        // decoded.
        json["data"] = answer.data;
        if (auto subs = DecodeSubItems(item.id, answer.data)) {
            Json list = Json::array();
            for (const auto& sub : *subs)
                list.push_back({ { "key", sub.key }, { "value", sub.value },
                    { "text", FormatRaw(sub.range.RawAt(sub.value), sub.range.unit, sub.range.decimals) },
                    { "default", sub.defaultValue }, { "flagBits", Hex8(sub.flags) },
                    { "range", { { "first", sub.range.first }, { "step", sub.range.step }, { "count", sub.range.count } } } });
            json["subItems"] = list;
        }
        return json;
    }
    json["value"] = answer.value;
    json["text"] = FormatValue(item, answer.value);
    // Indices run from 0 to count - 1, so with a count of 7 the value 6 is in range and 7 is not.
    // Readings and items without a range get no such key.
    if (item.range.count > 0 && !item.IsReading())
        json["inRange"] = answer.value >= 0 && static_cast<uint32_t>(answer.value) < item.range.count;
    return json;
}

std::string AnswerText(const Item& item, const Answer& answer)
{
    if (!answer.Ok())
        return StatusName(answer.status);
    if (item.IsList()) {
        if (auto subs = DecodeSubItems(item.id, answer.data))
            return fmt::format("{} sub-items", subs->size());
        return fmt::format("{} words", answer.data.size());
    }
    std::string text = FormatValue(item, answer.value);
    // The same bounds as "inRange" in AnswerJson; the two tests must stay alike.
    if (!item.IsReading() && item.range.count > 0 && (answer.value < 0 || static_cast<uint32_t>(answer.value) >= item.range.count))
        text += " (outside the range)";
    return text;
}

std::string RangeText(const Item& item) { return AcceptedValues(item); }

std::string DefaultText(const Item& item) { return FormatValue(item, item.defaultValue); }

// Works in two passes: it first collects the lines, then pads them once the widest cell of each
// column is known. The answer at position i belongs to the item at position i, so answers must be
// at least as long as items.
std::string ListTable(const std::vector<Item>& items, const std::vector<Answer>& answers)
{
    using Row = std::array<std::string, 6>;
    const Row titles = { "ID", "FLAGS", "NAME", "VALUE", "DEFAULT", "RANGE" };

    // Rows and headings in catalogue order; a heading is an empty row with text.
    struct Line {
        // Heading returns at least the "==" marks, so an empty string here reliably means an
        // ordinary row.
        std::string heading;
        Row row;
    };
    std::vector<Line> lines;
    // No group number is -1, so the first item gets a heading even if its group is 0.
    int lastGroup = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const Answer& answer = answers[i];
        uint8_t group = GroupOf(item.id);
        // A header item becomes the heading and gets no row; its value is shown there.
        if (item.IsHeader()) {
            lines.push_back({ Heading(&item, group, &answer), {} });
            lastGroup = group;
            continue;
        }
        // Reached when a group starts without a header item, or comes up again after another
        // group.
        if (group != lastGroup) {
            lines.push_back({ Heading(nullptr, group, nullptr), {} });
            lastGroup = group;
        }
        lines.push_back({ {}, { Hex8(item.id), ShortFlags(item.flags), item.Label(), AnswerText(item, answer),
                                  DefaultText(item), RangeText(item) } });
    }

    std::array<size_t, 6> widths {};
    for (size_t c = 0; c < widths.size(); ++c)
        widths[c] = titles[c].size();
    // Headings are left out of the measuring, so a long group name does not widen the ID column.
    for (const auto& line : lines)
        if (line.heading.empty())
            for (size_t c = 0; c < widths.size(); ++c)
                widths[c] = std::max(widths[c], line.row[c].size());

    // The last column is not padded, and two spaces divide the others. FLAGS is at least 5 wide,
    // so "RO" is followed by at least 3 spaces of padding and the 2 that divide.
    auto format = [&](const Row& row) {
        std::string text;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c + 1 == row.size())
                text += row[c];
            else
                text += fmt::format("{:<{}}  ", row[c], widths[c]);
        }
        // An empty last cell would otherwise leave the padding of the cell before it at the end of
        // the line.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text + "\n";
    };

    std::string out = format(titles);
    for (const auto& line : lines)
        out += line.heading.empty() ? format(line.row) : line.heading + "\n";
    out += "\nFLAGS: RO read-only (a set needs --force), MON a live reading, RT runtime (takes effect at once),\n"
           "INT internal. RANGE is what set takes: a value in units, #N an index, a label, (none) a blank label.\n";
    return out;
}

std::string GetText(const Item& item, const Answer& answer)
{
    if (!answer.Ok())
        return fmt::format("{}: {}\n", item.Title(), StatusName(answer.status));
    if (item.IsList()) {
        if (auto subs = DecodeSubItems(item.id, answer.data))
            return fmt::format("{}:\n{}", item.Title(), SubItemsText(*subs));
        // Words that cannot be decoded are printed in hex, so the answer is still visible.
        std::string words;
        for (uint32_t word : answer.data)
            words += fmt::format(" 0x{:08X}", word);
        return fmt::format("{}:{}\n", item.Title(), words.empty() ? " (empty list)" : words);
    }
    std::string index;
    // The index is added where the text shows units or a label instead, as in "Level 4 (index 3)".
    // A reading has no index to set.
    if (!item.IsReading() && (item.range.HasGrid() || !item.options.empty()))
        index = fmt::format(" (index {})", answer.value);
    return fmt::format("{} = {}{}{}\n", item.Title(), AnswerText(item, answer), index, answer.IsDefault() ? ", default" : "");
}

// Other bits are ignored, so a value with neither of these two gives "none".
std::string SetFlagsText(uint32_t setFlags)
{
    std::string text;
    if (setFlags & SET_SAVE)
        text += "SET_SAVE";
    if (setFlags & SET_APPLY)
        text += text.empty() ? "SET_APPLY" : "|SET_APPLY";
    return text.empty() ? "none" : text;
}

} // namespace boardctl
