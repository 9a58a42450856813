// The console's adapter onto boardctl's item, sensor, fan and profile code.
#include "tools/boardctl/console/backend.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/boardctl/fan_items.h"
#include "tools/boardctl/host.h"
#include "tools/boardctl/item_ops.h"
#include "tools/boardctl/profile.h"
#include "tools/boardctl/render.h"
#include "tools/boardctl/sensors.h"

namespace boardctl::console {
namespace {

// Pads to eight digits, so 0x4070010 becomes 0x04070010. The views carry ids in this form, and
// FromShared and Set pass it back to look the item up again.
std::string Hex8(uint32_t value) { return fmt::format("0x{:08X}", value); }
std::string Hex2(uint32_t value) { return fmt::format("0x{:02X}", value); }

// Gives "name=value, name=value", with the key's number where a sub-item has no name. An answer
// that does not decode is described by its length alone, such as "3 words".
std::string SubItemsText(const Item& item, const Answer& answer)
{
    auto subs = DecodeSubItems(item.id, answer.data);
    if (!subs)
        return fmt::format("{} words", answer.data.size());
    std::string text;
    for (const auto& sub : *subs) {
        std::string_view name = SubItemName(sub.key);
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", name.empty() ? fmt::format("{}", sub.key) : std::string(name),
            FormatRaw(sub.range.RawAt(sub.value), sub.range.unit, sub.range.decimals));
    }
    return text;
}

// A fan whose answer failed or is empty is left out, so the text has the form "CPU: first, second;
// SYS: third". When that leaves no fan at all, it says so instead of being empty.
std::string SourcesText(const Catalogue& catalogue, const std::vector<FanSources>& all)
{
    std::string text;
    for (const auto& fan : all) {
        if (!fan.answer.Ok() || fan.answer.data.empty())
            continue;
        std::string_view name = FanIndexName(fan.fan);
        text += fmt::format("{}{}:", text.empty() ? "" : "; ", name.empty() ? fmt::format("{}", fan.fan) : std::string(name));
        for (size_t i = 0; i < fan.answer.data.size(); ++i)
            text += fmt::format("{} {}", i ? "," : "", SourceName(catalogue, static_cast<int32_t>(fan.answer.data[i])));
    }
    return text.empty() ? "no sources" : text;
}

// The order of the tests matters. A failed answer has no value to format, so its status comes
// first. The multi-source switch is taken before the list case: its text does not come from the
// answer passed in but from asking for the sources of all fans again.
std::string ValueText(const Catalogue& catalogue, const Item& item, const Answer& answer)
{
    if (!answer.Ok())
        return StatusName(answer.status);
    if (IsMultiSourceSwitch(item.id))
        return SourcesText(catalogue, GetAllSources(item));
    if (item.IsList())
        return SubItemsText(item, answer);
    return FormatValue(item, answer.value);
}

bool SameName(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: this form of std::equal reads as many characters of b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

const Item* FindByName(const Catalogue& catalogue, std::string_view name)
{
    for (const auto& item : catalogue.Items())
        if (item.name && SameName(*item.name, name))
            return &item;
    return nullptr;
}

} // namespace

// Shared by all calls of one Backend. Its functions take no lock themselves; the public methods
// that use them hold mutex_ around the call.
struct Backend::State {
    std::unique_ptr<Session> session;
    bool virtualBoard = true;
    // Starts when the backend is opened, so the first poll of a virtual board advances it by the
    // time since then.
    std::chrono::steady_clock::time_point lastSensors = std::chrono::steady_clock::now();

    // Asked of the session on each use instead of being kept, because a set may attach the plug-in
    // again.
    [[nodiscard]] const Catalogue& catalogue() const { return session->catalogue(); }

    // Builds the view from an answer the caller has already fetched, so a confirmed read-back can
    // be shown without reading the item twice. A failed answer still gives a full view, with
    // valueOk false and the status name as its value.
    ItemView View(const Item& item, const Answer& answer) const
    {
        ItemView view;
        view.id = Hex8(item.id);
        view.name = item.Label();
        view.group = Hex2(GroupOf(item.id));
        view.groupName = std::string(GroupName(GroupOf(item.id)));
        for (const auto& flag : FlagNames())
            if (item.flags & flag.bit)
                view.flags.emplace_back(flag.longName);
        view.readOnly = item.IsReadOnly();
        view.header = item.IsHeader();
        view.reading = item.IsReading();
        // The multi-source switch shows its sources as text per fan, not as KEY=VALUE pairs, so it
        // is not marked as a list.
        view.list = item.IsList() && !IsMultiSourceSwitch(item.id);
        view.fanRequest = TakesFanRequest(item.id);
        view.ratioEntries = EntrySelectOf(item.id).has_value();
        view.valueOk = answer.Ok();
        // Copied from failed answers too; it means something only while valueOk is true.
        view.index = answer.value;
        view.status = StatusName(answer.status);
        view.value = ValueText(catalogue(), item, answer);
        view.range = RangeText(item);
        view.options = item.options;
        view.defaultValue = DefaultText(item);
        // The value is an index into the range: with a count of 161, 160 is inside and 161 is not.
        // Failed answers, lists, readings and items without a count keep the default of true, as
        // there is nothing to check.
        if (answer.Ok() && !item.IsList() && !item.IsReading() && item.range.count > 0)
            view.inRange = answer.value >= 0 && static_cast<uint32_t>(answer.value) < item.range.count;
        return view;
    }

    // The command line's outcome of a set (item_ops.h), as the console shows it.
    SetOutcome FromShared(const boardctl::SetOutcome& done)
    {
        SetOutcome out;
        switch (done.result) {
        case SetResult::Done: out.status = SetStatus::Done; break;
        case SetResult::Unconfirmed: out.status = SetStatus::Unconfirmed; break;
        case SetResult::NotTaken: out.status = SetStatus::NotTaken; break;
        // The console does not tell a missing board from an item that failed; the difference
        // remains only in the messages.
        case SetResult::Failed:
        case SetResult::NoBoard: out.status = SetStatus::ItemFailed; break;
        case SetResult::Refused: out.status = SetStatus::BadInput; break;
        }
        // True for a confirmed set only: Unconfirmed leaves it false, although the value was
        // written.
        out.took = done.result == SetResult::Done;
        out.sent = done.sentText;
        if (done.answer)
            out.answer = StatusName(done.answer->status);
        // Ratio entries and source lists read back as text only.
        if (done.readBack ? done.readBack->Ok() : (!done.readBackText.empty() && done.result != SetResult::Failed))
            out.readBack = done.readBackText;
        if (!done.error.empty())
            out.messages.push_back(done.error);
        out.messages.insert(out.messages.end(), done.warnings.begin(), done.warnings.end());
        // The set may have attached the plug-in again: the item is looked up
        // in the catalogue of this attach. A value set that was confirmed
        // last read the item there, so that read-back is the item's value
        // now; any other outcome reads it again.
        if (done.item) {
            // Stays inside this function: when the item is no longer found, the outcome simply
            // carries no item.
            std::string error;
            if (const Item* now = catalogue().Find(Hex8(done.item->id), Purpose::Write, &error)) {
                bool const confirmed = done.kind == SetKind::Value && done.result == SetResult::Done && done.readBack;
                out.item = View(*now, confirmed ? *done.readBack : Get(*now));
            }
        }
        return out;
    }
};

Backend::Backend(std::unique_ptr<State> state) : state_(std::move(state)) { }
Backend::~Backend() = default;

std::unique_ptr<Backend> Backend::Open(const BackendOptions& options, std::string* error)
{
    SessionOptions session;
    session.boardDir = options.boardDir;
    session.pluginPath = options.pluginPath;
    auto state = std::make_unique<State>();
    state->session = Session::Open(session, error);
    if (!state->session)
        return nullptr;
    state->virtualBoard = options.virtualBoard;
    // The constructor is private, so std::make_unique cannot call it.
    return std::unique_ptr<Backend>(new Backend(std::move(state)));
}

std::string Backend::BoardDir() const { return state_->session->boardDir(); }

// Asks the board for each item in turn under one lock, so a Set on this backend cannot fall
// between two entries of the list.
std::vector<ItemView> Backend::ListItems()
{
    std::lock_guard lock(mutex_);
    std::vector<ItemView> views;
    for (const auto& item : state_->catalogue().Items())
        views.push_back(state_->View(item, Get(item)));
    return views;
}

// Gives nullopt only when the spec finds no item. An item that is found but fails to answer still
// returns a view, with valueOk false.
std::optional<ItemView> Backend::GetItem(const std::string& spec, std::string* error)
{
    std::lock_guard lock(mutex_);
    const Item* item = state_->catalogue().Find(spec, Purpose::Read, error);
    if (!item)
        return std::nullopt;
    return state_->View(*item, Get(*item));
}

SetOutcome Backend::Set(const SetRequest& request)
{
    std::lock_guard lock(mutex_);
    std::string error;
    const Item* item = state_->catalogue().Find(request.item, Purpose::Write, &error);
    if (!item) {
        // A new SetOutcome already has the status BadInput, so only the message is added.
        SetOutcome out;
        out.messages.push_back(error);
        return out;
    }
    // Every set goes through the command line's own pipeline: the same
    // parsing, range checks, write and read-back, ENTRY=RATIO pairs and fan
    // requests included.
    boardctl::SetInput input;
    // The request may hold a name; the pipeline gets the id this lookup settled on.
    input.item = Hex8(item->id);
    input.value = request.value;
    input.save = request.save;
    input.apply = request.apply;
    input.force = request.force;
    return state_->FromShared(boardctl::SetItem(*state_->session, input));
}

SensorSnapshot Backend::Sensors()
{
    std::lock_guard lock(mutex_);
    if (state_->virtualBoard) {
        // On the virtual board, board time follows the wall clock between polls.
        auto const now = std::chrono::steady_clock::now();
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - state_->lastSensors).count();
        // Polls less than a millisecond apart leave lastSensors alone, so their time adds up: with
        // two polls 0.6 ms apart, the second advances the board by 1 ms.
        if (ms > 0) {
            vboard::AdvanceBoardTime(static_cast<uint64_t>(ms));
            state_->lastSensors = now;
        }
    }
    SensorSnapshot snapshot;
    // Read after the advance above, so that the time belongs to the readings that follow.
    snapshot.boardTimeMs = vboard::BoardTimeMs();
    // The JSON is const, and there operator[] requires the key to exist. SensorsJson must
    // therefore write id, label, kind, unit and value for each sensor, also for one that gave no
    // reading.
    const Json json = SensorsJson(ReadSensors(state_->catalogue()));
    for (const auto& entry : json["sensors"]) {
        SensorReading r;
        r.id = entry["id"].get<std::string>();
        r.label = entry["label"].get<std::string>();
        r.kind = entry["kind"].get<std::string>();
        r.unit = entry["unit"].get<std::string>();
        // A value that is not a number marks a failed reading, which is reported as 0 with ok
        // false.
        r.ok = entry["value"].is_number();
        r.value = r.ok ? entry["value"].get<double>() : 0;
        // The key "low" stands for all three: an entry that has it must have "high" and "alarm" as
        // well.
        if (entry.contains("low")) {
            r.hasLimits = true;
            r.low = entry["low"].get<double>();
            r.high = entry["high"].get<double>();
            r.alarm = entry["alarm"].get<bool>();
        }
        snapshot.readings.push_back(std::move(r));
    }
    return snapshot;
}

// Collects each header's data from separate items, matched by name, by kind or by the header's
// index. What is not found leaves its field empty, and the header is listed all the same.
std::vector<FanView> Backend::Fans()
{
    std::lock_guard lock(mutex_);
    const Catalogue& catalogue = state_->catalogue();
    const Item* multi = nullptr;
    for (const auto& item : catalogue.Items())
        if (IsMultiSourceSwitch(item.id))
            multi = &item;
    // Read once for all headers and filtered by index below; without a switch item the list stays
    // empty.
    std::vector<FanSources> lists;
    if (multi)
        lists = GetAllSources(*multi);

    std::vector<FanView> fans;
    for (uint32_t index = 0; index < FanHeaderCount(); ++index) {
        const std::string_view shortName = FanIndexName(index);
        FanView fan;
        fan.name = std::string(shortName);
        // The items are tied to a header by name only: for "CPU" this looks for "CPU Fan" and
        // below for "CPU fan PWM-DC", ignoring case. A renamed item would drop out of the view
        // without an error.
        if (const Item* mode = FindByName(catalogue, fmt::format("{} Fan", shortName))) {
            fan.modeItem = Hex8(mode->id);
            fan.mode = ValueText(catalogue, *mode, Get(*mode));
            fan.modeOptions = mode->options;
        }
        if (const Item* pwm = FindByName(catalogue, fmt::format("{} fan PWM-DC", shortName)))
            fan.effective = ValueText(catalogue, *pwm, Get(*pwm));
        for (const auto& list : lists) {
            if (list.fan != index || !list.answer.Ok())
                continue;
            for (uint32_t source : list.answer.data) {
                fan.sources.push_back(SourceName(catalogue, static_cast<int32_t>(source)));
                // The source words are item ids, and the first one in the list becomes the
                // header's temperature reading.
                if (fan.tempSensor.empty())
                    fan.tempSensor = Hex8(source);
            }
        }
        // Both the kind and the header's name must match, since an item of another kind could have
        // the same name.
        for (const auto& item : catalogue.Items())
            if (item.IsReading() && KindOf(item.id) == static_cast<uint8_t>(Kind::FanSpeed) && item.name && SameName(*item.name, FanHeaderName(index)))
                fan.speedSensor = Hex8(item.id);
        fans.push_back(std::move(fan));
    }
    return fans;
}

// All or nothing: one unreadable setting means no profile, and the message lists each failed item
// with its status.
std::optional<std::string> Backend::SaveProfile(std::string* error)
{
    std::lock_guard lock(mutex_);
    Capture const capture = CaptureProfile(state_->catalogue());
    if (!capture.failed.empty()) {
        std::string list;
        for (const auto& [item, answer] : capture.failed)
            list += fmt::format("\n  {}: {}", item->Title(), StatusName(answer.status));
        *error = fmt::format("{} setting(s) could not be read, so no profile was made:{}", capture.failed.size(), list);
        return std::nullopt;
    }
    return capture.profile.dump(2) + "\n";
}

// Works in passes: parse, match, compare with the board, write, then read back. Nothing is written
// before the whole profile has matched, and a dry run ends after the comparison.
ProfileOutcome Backend::LoadProfile(const std::string& text, bool dryRun, bool save, bool apply)
{
    ProfileOutcome out;
    out.dryRun = dryRun;
    // The last argument turns exceptions off, so text that is not JSON comes back as a discarded
    // value.
    nlohmann::json profile = nlohmann::json::parse(text, nullptr, false);
    if (profile.is_discarded()) {
        out.problems.push_back("the file is not a profile: it is not JSON; nothing was changed");
        return out;
    }
    // Held to the end, so no other call on this backend can change an item between comparing,
    // writing and checking.
    std::lock_guard lock(mutex_);
    Match const match = MatchProfile(profile, state_->catalogue());
    out.settings = match.settings.size();
    if (!match.problems.empty()) {
        out.problems = match.problems;
        return out;
    }
    for (const Item* item : match.notInProfile)
        out.notInProfile.push_back(item->Title());

    // Points into match.settings, which must stay unchanged while this is in use. The change is
    // kept as an index because out.changes still grows and may move its entries.
    struct Pending {
        const Setting* setting;
        size_t change;
    };
    std::vector<Pending> pending;
    for (const auto& setting : match.settings) {
        Answer const before = Get(*setting.item);
        // A setting the board already holds is neither listed nor written.
        if (Holds(setting, before))
            continue;
        out.changes.push_back({ Hex8(setting.item->id), setting.item->Label(), AnsweredText(setting, before), SettingText(setting), "", true });
        pending.push_back({ &setting, out.changes.size() - 1 });
    }
    if (dryRun) {
        out.ok = true;
        return out;
    }

    // With neither save nor apply asked for, both are done; with one of them, only that one.
    const uint32_t flags = (save || apply) ? ((save ? SET_SAVE : 0u) | (apply ? SET_APPLY : 0u)) : (SET_SAVE | SET_APPLY);
    bool ok = true;
    for (const auto& p : pending) {
        // An item that follows from items set before it may hold its value already.
        if (Holds(*p.setting, Get(*p.setting->item))) {
            out.changes[p.change].answer = "held already";
            continue;
        }
        // A failure does not stop the load: the remaining settings are still written, and ok turns
        // false.
        Answer const answer = Apply(*p.setting, flags);
        out.changes[p.change].answer = StatusName(answer.status);
        ok = ok && answer.Ok();
    }
    // Checked only after all writes, because a later one may change an item set earlier. A setting
    // that does not hold now loses took even if its own write succeeded, and its answer then reads
    // like "STS_SUCCESS (reads 1.200 V)".
    for (const auto& p : pending) {
        Answer const now = Get(*p.setting->item);
        if (!Holds(*p.setting, now)) {
            out.changes[p.change].took = false;
            out.changes[p.change].answer += fmt::format(" (reads {})", AnsweredText(*p.setting, now));
            ok = false;
        }
    }
    out.ok = ok;
    return out;
}

} // namespace boardctl::console
