#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/fan_items.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "tools/boardctl/item_rows.h"
#include "tools/boardctl/text.h"

namespace boardctl {
namespace {

using text::Trim;

// Fan indexes by the names the fan items use, and the headers' names in the
// fan speed readings.
constexpr std::string_view kFanNames[] = { "CPU", "SYS", "AUX1", "AUX2", "AUX3" };
constexpr std::string_view kFanHeaderNames[] = { "CPU Fan", "Chassis Fan 1", "Chassis Fan 2", "Chassis Fan 3", "CPU OPT Fan" };
static_assert(std::size(kFanNames) == std::size(kFanHeaderNames));
constexpr uint32_t kFanLists = 16;
// The item answers a list of at most fifteen sources and its -1.
constexpr size_t kListWords = 16;

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find_first_of(separators, start);
        const std::string_view piece = Trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (!piece.empty())
            out.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::optional<uint64_t> Number(std::string_view text)
{
    text = Trim(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                                            : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return value;
}

std::optional<uint8_t> SwitchByte(std::string_view word)
{
    const std::string w = Lower(word);
    if (w == "on")
        return 1;
    if (w == "off")
        return 0;
    if (auto n = Number(w); n && *n <= 0xFF)
        return uint8_t(*n);
    return std::nullopt;
}

std::optional<uint8_t> ModeByte(std::string_view word)
{
    const std::string w = Lower(word);
    if (w == "pwm")
        return 1;
    if (w == "dc")
        return 0;
    if (auto n = Number(w); n && *n <= 0xFF)
        return uint8_t(*n);
    return std::nullopt;
}

Answer Call(ItemGetCallback callback, ITEM_STATUS& record)
{
    record.status = STS_UNSET;
    callback(&record);
    Answer answer;
    answer.status = record.status;
    answer.value = record.value;
    return answer;
}

} // namespace

std::string FanLabel(uint32_t fan)
{
    const std::string_view name = FanIndexName(fan);
    return name.empty() ? fmt::format("fan {}", fan) : fmt::format("{} (fan {})", name, fan);
}

std::string SourcesText(const Catalogue& catalogue, const std::vector<uint32_t>& sources)
{
    if (sources.empty())
        return "none";
    std::string text;
    for (uint32_t id : sources)
        text += fmt::format("{}{}", text.empty() ? "" : ", ", SourceName(catalogue, int32_t(id)));
    return text;
}

// What a source list for fan does not do, empty when it is programmed: the
// item leaves fan 0 alone, and the lists of the fans without a header stay
// in the loaded plug-in only.
std::string SourceListWarning(uint32_t fan)
{
    if (fan == 0)
        return fmt::format("{} takes no source list: the item neither keeps the list nor programs the chip", FanLabel(fan));
    if (fan >= std::size(kFanNames))
        return fmt::format("{} has no header: its list is kept only while the plug-in is loaded (this run) and never reaches the chip",
            FanLabel(fan));
    return {};
}

// The mode byte a low-speed switch request programs, if any: only a request
// with the switch off drives the header's lines, to DC (0) or PWM (1).
std::optional<int32_t> RequestedMode(const std::vector<uint8_t>& request)
{
    if (request[0] == 0 && request[1] <= 1)
        return request[1];
    return std::nullopt;
}

const char* ModeName(int32_t mode) { return mode == 1 ? "PWM" : mode == 0 ? "DC" : "unknown"; }

Json SourcesJson(const Catalogue& catalogue, const std::vector<uint32_t>& sources)
{
    Json list = Json::array();
    for (uint32_t id : sources)
        list.push_back({ { "id", fmt::format("0x{:08X}", id) }, { "name", SourceName(catalogue, int32_t(id)) } });
    return list;
}

bool IsLowSpeedSwitch(uint32_t id)
{
    const ItemRow* row = ItemRowOf(id);
    return row && row->className == "C_FAN_EQ_MODE_ITEM";
}

bool IsMultiSourceSwitch(uint32_t id)
{
    const ItemRow* row = ItemRowOf(id);
    return row && row->className == "C_MULTI_SOURCE_SWITCH_ITEM";
}

std::string_view FanIndexName(uint32_t index) { return index < std::size(kFanNames) ? kFanNames[index] : std::string_view(); }

std::string_view FanHeaderName(uint32_t index)
{
    return index < std::size(kFanHeaderNames) ? kFanHeaderNames[index] : std::string_view();
}

uint32_t FanHeaderCount() { return uint32_t(std::size(kFanNames)); }

std::string SourceName(const Catalogue& catalogue, int32_t id)
{
    for (const Item& item : catalogue.Items()) {
        if (item.id == uint32_t(id) && item.name)
            return *item.name;
    }
    return fmt::format("0x{:08X}", uint32_t(id));
}

std::optional<std::vector<uint8_t>> ParseLowSpeedRequest(std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<std::vector<uint8_t>> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    const auto words = Split(text, ", ");
    const char* usage = "give \"on\", \"off\" with a mode (\"off pwm\", \"off dc\"), or a mode alone (\"pwm\", \"dc\")";
    if (words.empty() || words.size() > 2)
        return fail(fmt::format("\"{}\" is not a switch request: {}", text, usage));
    if (words.size() == 1) {
        const std::string w = Lower(words[0]);
        if (w == "pwm" || w == "dc")
            return std::vector<uint8_t> { 0, *ModeByte(w) };
        if (auto on = SwitchByte(w))
            return std::vector<uint8_t> { *on, 0 };
        return fail(fmt::format("\"{}\" is not a switch request: {}", text, usage));
    }
    auto on = SwitchByte(words[0]);
    auto mode = ModeByte(words[1]);
    if (!on || !mode)
        return fail(fmt::format("\"{}\" is not a switch request: {}", text, usage));
    return std::vector<uint8_t> { *on, *mode };
}

std::optional<std::vector<int32_t>> ParseSourceRequest(const Catalogue& catalogue, std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<std::vector<int32_t>> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail(fmt::format("\"{}\" is not a source request: write FAN: SOURCE[, SOURCE...], e.g. \"SYS: CPU, MotherBoard\"", text));
    const std::string_view fanText = Trim(text.substr(0, colon));
    std::optional<uint32_t> fan;
    for (uint32_t i = 0; i < std::size(kFanNames); ++i) {
        if (Lower(kFanNames[i]) == Lower(fanText))
            fan = i;
    }
    if (!fan) {
        if (auto n = Number(fanText); n && *n < kFanLists)
            fan = uint32_t(*n);
    }
    if (!fan)
        return fail(fmt::format("\"{}\" is no fan: give CPU, SYS, AUX1, AUX2, AUX3 or an index 0 .. 15", fanText));

    std::vector<int32_t> words = { int32_t(*fan) };
    for (std::string_view source : Split(text.substr(colon + 1), ",")) {
        std::optional<uint32_t> id;
        for (const Item& item : catalogue.Items()) {
            if (item.name && Lower(*item.name) == Lower(source) && (KindOf(item.id) == 0x03 || item.id == 0x0406002C))
                id = item.id;
        }
        if (!id)
            id = Number(source);
        if (!id || int32_t(*id) == -1)
            return fail(fmt::format("\"{}\" is no temperature source: give a temperature item's name or an id", source));
        words.push_back(int32_t(*id));
    }
    if (words.size() < 2)
        return fail(fmt::format("\"{}\" names no source for fan {}", text, *fan));
    words.push_back(-1);
    return words;
}

Answer SetRequest(const Item& item, const void* data, uint32_t dataSize)
{
    ITEM_STATUS record {};
    record.data = static_cast<uint32_t*>(const_cast<void*>(data));
    record.dataSize = dataSize;
    return Call(item.callbacks.set, record);
}

std::vector<FanSources> GetAllSources(const Item& item)
{
    std::vector<FanSources> lists;
    for (uint32_t fan = 0; fan < kFanLists; ++fan) {
        std::array<uint32_t, kListWords> buffer {};
        ITEM_STATUS record {};
        record.value = int32_t(fan);
        record.data = buffer.data();
        record.dataSize = sizeof buffer;
        FanSources list { fan, Call(item.callbacks.get, record) };
        if (list.answer.Ok()) {
            const size_t words = std::min<size_t>(record.dataSize / 4, kListWords);
            list.answer.data.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(words));
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

int RunFanItemGet(const Session& session, const Item& item, bool json)
{
    const auto lists = GetAllSources(item);
    bool ok = true;
    Json fans = Json::array();
    std::string text = fmt::format("{}\n", item.Title());
    for (const FanSources& list : lists) {
        ok = ok && list.answer.Ok();
        // Fans without a header show only when a list was given to them.
        if (list.fan >= std::size(kFanNames) && list.answer.Ok() && list.answer.data.empty())
            continue;
        Json entry = { { "fan", list.fan }, { "name", std::string(FanIndexName(list.fan)) },
            { "status", StatusName(list.answer.status) } };
        if (list.answer.Ok()) {
            entry["sources"] = SourcesJson(session.catalogue(), list.answer.data);
            text += fmt::format("  {}: {}\n", FanLabel(list.fan), SourcesText(session.catalogue(), list.answer.data));
        } else {
            text += fmt::format("  {}: {}\n", FanLabel(list.fan), StatusName(list.answer.status));
        }
        fans.push_back(std::move(entry));
    }
    if (json) {
        Json out = { { "ok", ok }, { "item", ItemJson(item) }, { "fans", fans } };
        fmt::print("{}\n", out.dump(2));
    } else {
        // The lists live in the loaded plug-in; the chip keeps what was last programmed.
        fmt::print("{}  (the plug-in keeps these lists while it is loaded: each boardctl starts with none)\n", text);
    }
    return ok ? kOk : kItemFailed;
}

} // namespace boardctl
