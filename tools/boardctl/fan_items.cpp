/*
 * Turns text requests for the fan items into the bytes or words their set callbacks take, and
 * reads every fan's source list back for printing as text or JSON. Requests are parsed first and
 * then handed to SetRequest, which keeps no record, so a caller that wants the list remembered
 * calls RecordSources separately. On a get, the plug-in's own answer is merged with a JSON file in
 * the board directory. That file is stamped with the board's power cycle count and guarded by a
 * file lock, since several boardctl runs may share it.
 */
#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/fan_items.h"

#if !defined(_WIN32)
#    include <fcntl.h>
#    include <sys/file.h>
#    include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#if !defined(_WIN32)
#    include "platform/hardware/select.h"
#endif
#include "platform/nexd/control.h"
#include "tools/boardctl/item_rows.h"
#include "tools/text/numbers.h"
#include "tools/text/text.h"

namespace boardctl {
namespace {

using text::Trim;

// Fan indexes by the names the fan items use, and the headers' names in the
// fan speed readings.
constexpr std::string_view kFanNames[] = { "CPU", "SYS", "AUX1", "AUX2", "AUX3" };
// Both tables are indexed by the same fan number, so an entry's position matters: index 4 is
// "AUX3" here and "CPU OPT Fan" in the readings. The assertion below catches a missing entry but
// not a swapped one.
constexpr std::string_view kFanHeaderNames[] = { "CPU Fan", "Chassis Fan 1", "Chassis Fan 2", "Chassis Fan 3", "CPU OPT Fan" };
static_assert(std::size(kFanNames) == std::size(kFanHeaderNames));
// Fan indexes run 0 .. 15. Every per-fan vector in this code has this many entries, which is what
// lets the code index it by fan without a check.
constexpr uint32_t kFanLists = 16;
// The item answers a list of at most fifteen sources and its -1.
constexpr size_t kListWords = 16;

std::string Lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Cuts at any single character of separators, trims each piece and drops the empty ones: "off, dc"
// split on ", " gives "off" and "dc", not an empty word between them. The pieces are views into
// text, which must outlive them.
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

// A whole number in 32 bits, decimal or 0x hex, with white space around it.
std::optional<uint64_t> Number(std::string_view text)
{
    // The maximum makes it safe for callers to narrow the result to uint32_t.
    return text::ParseNumber(text,
        { .base = text::Base::Prefixed, .blanks = text::Blanks::Both, .max = 0xFFFFFFFFu });
}

// Numbers other than 0 and 1 are passed on as they are, so "0x02" gives 2; 256 and above is
// refused rather than cut to a byte.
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

constexpr const char* kRecordFile = "boardctl-fan-sources.json";

#if !defined(_WIN32)
// An empty path means that the session keeps no record; both readers and writers test for it
// before they open anything.
std::string RecordPath(const Session& session)
{
    if (hardware::Active())
        return {};
    return (std::filesystem::path(session.boardDir()) / kRecordFile).string();
}

// The record file opened and locked (shared to read, exclusive to write);
// closing the descriptor lets the lock go.
class LockedFile {
public:
    LockedFile(const std::string& path, bool write)
    {
        // There is no O_TRUNC here: the lock is not held yet, and truncating now could empty the
        // file under another process that is reading it. WriteAll truncates once the lock is held.
        fd_ = ::open(path.c_str(), write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0644);
        if (fd_ < 0)
            return;
        // flock blocks until the other holder is done. A signal may interrupt the wait, which is
        // then taken up again; any other error gives the file up, so a descriptor of 0 or more
        // always means a locked file.
        while (::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~LockedFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // relies on it.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

    // Reads at explicit offsets, so the file position plays no part and WriteAll can follow on the
    // same descriptor. An empty file gives an empty string; nullopt means a read error.
    [[nodiscard]] std::optional<std::string> ReadAll() const
    {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::nullopt;
            if (got == 0)
                return text;
            text.append(buffer, size_t(got));
            at += got;
        }
    }
    [[nodiscard]] bool WriteAll(const std::string& text) const
    {
        // The old text goes first, since a shorter new one would otherwise leave the old tail
        // behind it and the file would no longer parse.
        if (::ftruncate(fd_, 0) != 0)
            return false;
        for (size_t done = 0; done < text.size();) {
            const ssize_t put = ::pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
            if (put < 0 && errno == EINTR)
                continue;
            // pwrite may write less than asked, so the loop continues from done. A result of 0
            // counts as failure, as retrying it could loop forever.
            if (put <= 0)
                return false;
            done += size_t(put);
        }
        return ::fsync(fd_) == 0;
    }

private:
    int fd_ = -1;
};

// The fans' lists of a record's text, when it is one made in this power
// cycle of the board; nullopt with *problem set when the text is not a
// record; an empty list for an old record.
std::optional<std::vector<std::vector<uint32_t>>> ParseRecord(const std::string& text, uint32_t powerCycles,
    std::string* problem)
{
    // Sized for all fans up front, so a fan that the record does not mention reads as an empty
    // list.
    std::vector<std::vector<uint32_t>> fans(kFanLists);
    // A file that opening for writing has just created is empty; that counts as a record without
    // lists, not as a damaged one.
    if (text.empty())
        return fans;
    // The JSON library's exceptions for bad syntax, missing keys and wrong types end in the same
    // handler as the two thrown here, so one bad entry rejects the whole record.
    try {
        const Json json = Json::parse(text);
        if (json.at("power_cycles").get<uint32_t>() != powerCycles)
            return fans;
        for (const auto& [key, list] : json.at("fans").items()) {
            // A fan's number as std::stoul reads it: what follows the digits is ignored.
            const auto number = text::ParseNumberPrefix(key,
                { .blanks = text::Blanks::Leading, .sign = text::Sign::Wraps });
            // A key without a number becomes 0 and is refused along with fan 0, which never has a
            // recorded list. The upper check also keeps the index below within the vector.
            const uint64_t fan = number ? number->value : 0;
            if (fan == 0 || fan >= FanHeaderCount())
                throw std::runtime_error("fan " + key + " has no header");
            for (const auto& id : list) {
                const auto value = Number(id.get<std::string>());
                if (!value)
                    throw std::runtime_error("\"" + id.get<std::string>() + "\" is no item id");
                fans[fan].push_back(uint32_t(*value));
            }
        }
        return fans;
    } catch (const std::exception& e) {
        *problem = e.what();
        return std::nullopt;
    }
}

#endif

// Takes the record by reference so that the caller can read what the callback left in it, such as
// dataSize. The answer's data stays empty; GetAllSources fills it.
Answer Call(ItemGetCallback callback, ITEM_STATUS& record)
{
    // Set beforehand so that a callback that leaves the status alone does not appear to have
    // answered with whatever the record held.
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

// Joins the names with commas in list order; a source without a name shows as its id.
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
    // Fan 0 is tested first because it does have a name and a header, and would otherwise pass as
    // a fan whose list is programmed.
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
    // Expects the two bytes ParseLowSpeedRequest returns. {0, 1} gives 1 for PWM, while {1, 0}
    // gives nothing as the switch is on, and {0, 2} gives nothing as 2 is neither mode.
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
    // Goes by the item's class rather than its id, so it covers every fan's switch; an id without
    // a row is simply not one.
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
        // The first named item with this id wins. An item without a name is passed over, so its id
        // is printed instead.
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
    // Either a comma or a space separates the words, so "off pwm", "off,pwm" and "off, pwm" all
    // give {0, 1}.
    const auto words = Split(text, ", ");
    const char* usage = "give \"on\", \"off\" with a mode (\"off pwm\", \"off dc\"), or a mode alone (\"pwm\", \"dc\")";
    if (words.empty() || words.size() > 2)
        return fail(fmt::format("\"{}\" is not a switch request: {}", text, usage));
    if (words.size() == 1) {
        const std::string w = Lower(words[0]);
        // Mode words are tried before switch words, as SwitchByte does not know them. ModeByte
        // always has a value for these two, so it can be dereferenced unchecked.
        if (w == "pwm" || w == "dc")
            return std::vector<uint8_t> { 0, *ModeByte(w) };
        // A single number is therefore read as the switch, not the mode: "1" gives {1, 0}. The
        // mode byte defaults to 0.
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

// Names are compared without regard to case. With the fan table above, "SYS: 0x10, 0x20" becomes {
// 1, 0x10, 0x20, -1 }; sources keep their order, and repeated ones are kept too.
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
    // Only text that matches no fan name is read as an index, and 16 or more is refused.
    if (!fan) {
        if (auto n = Number(fanText); n && *n < kFanLists)
            fan = uint32_t(*n);
    }
    if (!fan)
        return fail(fmt::format("\"{}\" is no fan: give CPU, SYS, AUX1, AUX2, AUX3 or an index 0 .. 15", fanText));

    std::vector<int32_t> words = { int32_t(*fan) };
    // Only commas separate sources, because item names such as "CPU Package" contain spaces.
    for (std::string_view source : Split(text.substr(colon + 1), ",")) {
        std::optional<uint32_t> id;
        for (const Item& item : catalogue.Items()) {
            // The filter keeps items that are not temperature sources from matching by name. The
            // loop does not stop at a match, so the last item of that name wins.
            if (item.name && Lower(*item.name) == Lower(source) && (KindOf(item.id) == 0x03 || item.id == 0x0406002C))
                id = item.id;
        }
        if (!id)
            id = Number(source);
        // -1 ends the list that is sent, so 0xFFFFFFFF as a source would cut off whatever follows
        // it.
        if (!id || int32_t(*id) == -1)
            return fail(fmt::format("\"{}\" is no temperature source: give a temperature item's name or an id", source));
        words.push_back(int32_t(*id));
    }
    // Only the fan's own word is there, as with "SYS:" or "SYS: ,": Split drops empty pieces, so
    // the loop above raised no error.
    if (words.size() < 2)
        return fail(fmt::format("\"{}\" names no source for fan {}", text, *fan));
    words.push_back(-1);
    return words;
}

// dataSize is in bytes, not words. The const_cast is needed because the record's data pointer is
// not const; the record itself starts zeroed.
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
        // The value field carries the fan index in, while dataSize carries the buffer's size in
        // and the answer's size out.
        record.value = int32_t(fan);
        record.data = buffer.data();
        record.dataSize = sizeof buffer;
        FanSources list { fan, Call(item.callbacks.get, record) };
        if (list.answer.Ok()) {
            // Read after the call, when dataSize holds the answer's size: 12 bytes give 3 words.
            // The cap keeps a larger reported size from reading past the buffer. A failed answer
            // keeps its status and an empty list.
            const size_t words = std::min<size_t>(record.dataSize / 4, kListWords);
            list.answer.data.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(words));
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

#if defined(_WIN32)
// The Windows hosts, which only test the DLLs, keep no record.
SourceRecord RecordedSources(const Session&)
{
    SourceRecord record;
    // RunFanItemGet indexes this by fan, so it needs its full size even with nothing recorded.
    record.fans.resize(kFanLists);
    return record;
}

bool RecordSources(const Session&, uint32_t, const std::vector<uint32_t>&, std::string*) { return true; }
#else
SourceRecord RecordedSources(const Session& session)
{
    SourceRecord record;
    record.fans.resize(kFanLists);
    const std::string path = RecordPath(session);
    if (path.empty())
        return record;
    // Set before the file is opened: the session keeps a record even when there is none yet or it
    // cannot be read.
    record.kept = true;
    LockedFile file(path, false);
    if (file.fd() < 0) {
        // No file only means that nothing has been recorded yet, so it brings no warning.
        if (errno != ENOENT)
            record.problem = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return record;
    }
    const auto text = file.ReadAll();
    std::string problem;
    auto fans = text ? ParseRecord(*text, vboard::PowerCycleCount(), &problem) : std::nullopt;
    if (!text)
        record.problem = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    else if (!fans)
        record.problem = fmt::format("{} is not a record of source lists ({}); it is not used", path, problem);
    else
        record.fans = std::move(*fans);
    return record;
}

bool RecordSources(const Session& session, uint32_t fan, const std::vector<uint32_t>& sources, std::string* error)
{
    const std::string path = RecordPath(session);
    // Nothing to record is success, not failure: these lists either never reach the chip or belong
    // to a session without a record.
    if (path.empty() || fan == 0 || fan >= FanHeaderCount())
        return true;
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    // The exclusive lock is held from here to the end of the function, over reading, changing and
    // writing. Without that, two runs setting different fans could each write back the old list of
    // the other's fan.
    LockedFile file(path, true);
    if (file.fd() < 0)
        return fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    const uint32_t powerCycles = vboard::PowerCycleCount();
    const auto text = file.ReadAll();
    std::string problem;
    // A record that cannot be read or is of an earlier power cycle starts anew.
    auto fans = text ? ParseRecord(*text, powerCycles, &problem) : std::nullopt;
    if (!fans)
        fans.emplace(kFanLists);
    (*fans)[fan] = sources;
    Json lists = Json::object();
    for (uint32_t f = 0; f < fans->size(); ++f) {
        // Fans without a list are left out and read back as empty, so recording an empty list
        // removes the fan's entry.
        if ((*fans)[f].empty())
            continue;
        Json ids = Json::array();
        // Ids are written as hex strings, the form ParseRecord expects: it reads each entry as a
        // string, and a plain JSON number would make it reject the record.
        for (uint32_t id : (*fans)[f])
            ids.push_back(fmt::format("0x{:08X}", id));
        lists[std::to_string(f)] = ids;
    }
    const Json json = { { "power_cycles", powerCycles }, { "fans", lists } };
    if (!file.WriteAll(json.dump(2) + "\n"))
        return fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    return true;
}
#endif

int RunFanItemGet(const Session& session, const Item& item, bool json)
{
    const auto lists = GetAllSources(item);
    const SourceRecord record = RecordedSources(session);
    // Goes to stderr so that the JSON on stdout stays parseable. A bad record does not change the
    // exit code.
    if (!record.problem.empty())
        fmt::print(stderr, "boardctl: warning: {}\n", record.problem);
    bool ok = true;
    bool recorded = false;
    Json fans = Json::array();
    std::string text = fmt::format("{}\n", item.Title());
    for (const FanSources& list : lists) {
        // One failed fan makes the whole get fail, yet the others are still listed.
        ok = ok && list.answer.Ok();
        // The loaded plug-in's list, else what boardctl programmed into the
        // chip since the board's last power cycle.
        const bool fromRecord = list.answer.Ok() && list.answer.data.empty() && !record.fans[list.fan].empty();
        // The plug-in's own list wins whenever it has one; the record only stands in for an empty
        // answer, never for a failed one.
        const std::vector<uint32_t>& sources = fromRecord ? record.fans[list.fan] : list.answer.data;
        recorded = recorded || fromRecord;
        // Fans without a header show only when a list was given to them.
        if (list.fan >= std::size(kFanNames) && list.answer.Ok() && sources.empty())
            continue;
        // Reached by fans with a header, by others that have a list, and by any fan whose get
        // failed, so errors are never hidden.
        Json entry = { { "fan", list.fan }, { "name", std::string(FanIndexName(list.fan)) },
            { "status", StatusName(list.answer.status) } };
        if (list.answer.Ok()) {
            entry["sources"] = SourcesJson(session.catalogue(), sources);
            entry["from"] = fromRecord ? "record" : "plug-in";
            text += fmt::format("  {}: {}{}\n", FanLabel(list.fan), SourcesText(session.catalogue(), sources),
                fromRecord ? " (set by boardctl)" : "");
        } else {
            text += fmt::format("  {}: {}\n", FanLabel(list.fan), StatusName(list.answer.status));
        }
        fans.push_back(std::move(entry));
    }
    // The notes below are for the text form only; in JSON each fan's "from" tells where its list
    // came from.
    if (json) {
        Json out = { { "ok", ok }, { "item", ItemJson(item) }, { "fans", fans } };
        fmt::print("{}\n", out.dump(2));
    } else if (recorded) {
        fmt::print("{}  (set by boardctl: the lists boardctl programmed into the chip since the board's last power "
                   "cycle; the plug-in keeps its own only while it is loaded)\n",
            text);
    } else if (!record.kept) {
        fmt::print("{}  (the plug-in keeps these lists while it is loaded: each run starts with none)\n", text);
    } else {
        fmt::print("{}", text);
    }
    return ok ? kOk : kItemFailed;
}

} // namespace boardctl
