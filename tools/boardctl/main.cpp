// boardctl: the host application. Loads the plug-in on a virtual board and
// lists, reads and writes its items.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/fan_items.h"
#include "tools/boardctl/host.h"
#include "tools/boardctl/profile_command.h"
#include "tools/boardctl/render.h"
#include "tools/boardctl/sensors.h"

namespace {

using namespace boardctl;

struct Options {
    SessionOptions session;
    bool json = false;
    std::string item;
    std::string value;
    bool save = false;
    bool apply = false;
    bool force = false;
};

void PrintJson(const Json& json) { fmt::print("{}\n", json.dump(2)); }

int Fail(const Options& options, int code, const std::string& message, Json extra = Json::object())
{
    fmt::print(stderr, "boardctl: {}\n", message);
    if (options.json) {
        extra["ok"] = false;
        extra["error"] = message;
        PrintJson(extra);
    }
    return code;
}

std::unique_ptr<Session> OpenSession(const Options& options, int* code)
{
    std::string error;
    auto session = Session::Open(options.session, &error);
    if (!session)
        *code = Fail(options, kNoBoard, error);
    return session;
}

int RunList(const Options& options)
{
    int code = kOk;
    auto session = OpenSession(options, &code);
    if (!session)
        return code;
    const auto& items = session->catalogue().Items();
    std::vector<Answer> answers;
    answers.reserve(items.size());
    for (const auto& item : items)
        answers.push_back(Get(item));

    if (options.json) {
        Json list = Json::array();
        for (size_t i = 0; i < items.size(); ++i) {
            auto json = ItemJson(items[i]);
            json["answer"] = AnswerJson(items[i], answers[i]);
            list.push_back(std::move(json));
        }
        PrintJson({ { "ok", true }, { "board", session->boardDir() }, { "items", list } });
    } else {
        fmt::print("{}", ListTable(items, answers));
    }
    return kOk;
}

int RunGet(const Options& options)
{
    int code = kOk;
    auto session = OpenSession(options, &code);
    if (!session)
        return code;
    std::string error;
    const Item* item = session->catalogue().Find(options.item, Purpose::Read, &error);
    if (!item)
        return Fail(options, kBadInput, error);
    if (IsMultiSourceSwitch(item->id))
        return RunFanItemGet(*session, *item, options.json);

    Answer answer = Get(*item);
    if (options.json) {
        auto json = ItemJson(*item);
        json["answer"] = AnswerJson(*item, answer);
        PrintJson({ { "ok", answer.Ok() }, { "item", json } });
    } else if (answer.Ok()) {
        fmt::print("{}", GetText(*item, answer));
    }
    if (!answer.Ok()) {
        fmt::print(stderr, "boardctl: get {} failed: {}\n", item->Title(), StatusName(answer.status));
        return kItemFailed;
    }
    return kOk;
}

// Items that declare no range but keep only the low byte of the value sent
// ("Watch Dog Timer" a count of seconds, "GPU Temperature" degrees Celsius):
// a larger value would be cut to its low byte without a word.
constexpr uint32_t kByteWideItems[] = { 0x11060007, 0x0406002C };
constexpr uint32_t kByteMax = 0xFF;

[[nodiscard]] bool KeepsOneByte(const Item& item)
{
    return item.rangeCount == 0 && std::find(std::begin(kByteWideItems), std::end(kByteWideItems), item.id) != std::end(kByteWideItems);
}

uint32_t SetFlagsOf(const Options& options)
{
    return (options.save ? SET_SAVE : 0u) | (options.apply ? SET_APPLY : 0u);
}

// One pass of the per-entry ratio protocol: select and write each entry (the
// plug-in buffers the ratio), then select the commit entry and write once
// more with the same flags, which moves the buffered ratios on. *step names
// the write that failed.
Answer RatioPass(const Item& ratio, const Item& select, const std::vector<EntryRatio>& entries, uint32_t setFlags,
    std::string* step)
{
    for (const auto& e : entries) {
        Answer answer = Set(select, e.entry, setFlags);
        if (!answer.Ok()) {
            *step = fmt::format("selecting entry {}", e.entry);
            return answer;
        }
        answer = Set(ratio, e.index, setFlags);
        if (!answer.Ok()) {
            *step = fmt::format("writing entry {}", e.entry);
            return answer;
        }
    }
    Answer answer = Set(select, kCommitEntry, setFlags);
    if (!answer.Ok()) {
        *step = "selecting the commit entry";
        return answer;
    }
    // The commit's value is not looked at: the buffered ratios are what moves.
    answer = Set(ratio, 0, setFlags);
    if (!answer.Ok())
        *step = "committing";
    return answer;
}

// set RATIO-ITEM ENTRY=RATIO[,...]: the whole select-write-commit sequence in
// this one process, since the plug-in's selection and buffers last only as
// long as it is loaded. The ratio items are flagged read-only by their table
// whatever the processor takes (hosts edit them through this sequence), so
// no --force is asked for; the plug-in answers for the processor.
int RunRatioEntries(const Options& options, const Session& session, const Item& ratio, uint32_t selectId)
{
    std::string error;
    const Item* select = session.catalogue().Find(fmt::format("0x{:08X}", selectId), Purpose::Write, &error);
    if (!select)
        return Fail(options, kBadInput, error);
    auto entries = ParseEntryRatios(ratio, *select, options.value, &error);
    if (!entries)
        return Fail(options, kBadInput, fmt::format("{}; nothing was written", error));
    uint32_t const setFlags = SetFlagsOf(options);
    if (setFlags == 0)
        return Fail(options, kBadInput,
            fmt::format("{} only buffers ratios until a commit: give --save, --apply or both; nothing was written", ratio.Title()));

    // With both flags the plug-in would only apply (an apply wins), so the
    // ratios are saved in a pass of their own first, then applied.
    std::vector<uint32_t> passes;
    if (setFlags & SET_SAVE)
        passes.push_back(SET_SAVE);
    if (setFlags & SET_APPLY)
        passes.push_back(SET_APPLY);
    Answer answer;
    std::string step;
    uint32_t failedFlags = 0;
    for (uint32_t flags : passes) {
        answer = RatioPass(ratio, *select, *entries, flags, &step);
        if (!answer.Ok()) {
            failedFlags = flags;
            break;
        }
    }

    struct ReadBack {
        int32_t entry;
        Answer answer;
    };
    std::vector<ReadBack> after;
    if (answer.Ok()) {
        for (const auto& e : *entries) {
            Answer selected = Set(*select, e.entry, 0);
            after.push_back({ e.entry, selected.Ok() ? Get(ratio) : selected });
        }
    }

    if (options.json) {
        Json sent = Json::array();
        for (const auto& e : *entries)
            sent.push_back({ { "entry", e.entry }, { "value", e.index }, { "text", FormatValue(ratio, e.index) } });
        Json json = {
            { "ok", answer.Ok() },
            { "item", ItemJson(ratio) },
            { "sent", { { "entries", sent }, { "setFlags", SetFlagsText(setFlags) } } },
            { "answer", AnswerJson(ratio, answer) },
        };
        if (!answer.Ok())
            json["failedAt"] = fmt::format("{} with {}", step, SetFlagsText(failedFlags));
        Json back = Json::array();
        for (const auto& b : after)
            back.push_back({ { "entry", b.entry }, { "answer", AnswerJson(ratio, b.answer) } });
        if (!after.empty())
            json["readBack"] = back;
        PrintJson(json);
    } else if (answer.Ok()) {
        fmt::print("{}: {} entries set and committed with {}: {}\n", ratio.Title(), entries->size(),
            SetFlagsText(setFlags), StatusName(answer.status));
        for (const auto& b : after)
            fmt::print("  entry {}: {}\n", b.entry, b.answer.Ok() ? FormatValue(ratio, b.answer.value) : StatusName(b.answer.status));
    }
    if (!answer.Ok()) {
        fmt::print(stderr, "boardctl: set {}: {} with {} failed: {}\n", ratio.Title(), step, SetFlagsText(failedFlags),
            StatusName(answer.status));
        return kItemFailed;
    }
    return kOk;
}

// set LIST-ITEM KEY=VALUE[,...]: the sub-items' ranges come from a get, each
// value is checked against its sub-item's range before anything is sent,
// then the pair list goes out in one write and the item is read back.
int RunListSet(const Options& options, const Item& item)
{
    Answer const before = Get(item);
    auto subs = before.Ok() ? DecodeSubItems(item.id, before.data) : std::nullopt;
    if (!subs) {
        fmt::print(stderr, "boardctl: get {} failed: {}\n", item.Title(), before.Ok() ? "no sub-item table" : StatusName(before.status));
        return Fail(options, kItemFailed, fmt::format("{}: the sub-items and their ranges are unknown; nothing was written", item.Title()));
    }
    std::string error;
    auto pairs = ParseSubItemValues(item, *subs, options.value, &error);
    if (!pairs)
        return Fail(options, kBadInput, fmt::format("{}; nothing was written", error));
    uint32_t const setFlags = SetFlagsOf(options);

    Answer const answer = SetList(item, *pairs, setFlags);
    std::optional<Answer> after;
    if (answer.Ok())
        after = Get(item);

    if (options.json) {
        Json sent = Json::array();
        for (const auto& pair : *pairs)
            sent.push_back({ { "key", pair.key }, { "value", pair.index } });
        Json json = {
            { "ok", answer.Ok() },
            { "item", ItemJson(item) },
            { "sent", { { "pairs", sent }, { "setFlags", SetFlagsText(setFlags) } } },
            { "answer", AnswerJson(item, answer) },
        };
        if (after)
            json["readBack"] = AnswerJson(item, *after);
        PrintJson(json);
    } else if (answer.Ok()) {
        std::string list;
        for (const auto& pair : *pairs)
            list += fmt::format("{}{}={}", list.empty() ? "" : ",", pair.key, pair.index);
        fmt::print("{}: set {} with {}: {}\n", item.Title(), list, SetFlagsText(setFlags), StatusName(answer.status));
        if (after && after->Ok())
            fmt::print("{}", GetText(item, *after));
    }
    if (!answer.Ok()) {
        fmt::print(stderr, "boardctl: set {} with {} failed: {}\n", item.Title(), SetFlagsText(setFlags), StatusName(answer.status));
        return kItemFailed;
    }
    if (after && !after->Ok())
        fmt::print(stderr, "boardctl: reading {} back failed: {}\n", item.Title(), StatusName(after->status));
    return kOk;
}

int RunSet(const Options& options)
{
    int code = kOk;
    auto session = OpenSession(options, &code);
    if (!session)
        return code;
    std::string error;
    const Item* item = session->catalogue().Find(options.item, Purpose::Write, &error);
    if (!item)
        return Fail(options, kBadInput, error);
    if (auto selectId = EntrySelectOf(item->id); selectId && options.value.find('=') != std::string::npos)
        return RunRatioEntries(options, *session, *item, *selectId);
    if (item->IsReadOnly() && !options.force)
        return Fail(options, kBadInput, fmt::format("{} is read-only; nothing was written (--force sends the write anyway)", item->Title()));
    if (TakesFanRequest(item->id))
        return RunFanItemSet(*session, *item, options.value, options.json);
    if (item->IsList())
        return RunListSet(options, *item);
    auto index = ParseValue(*item, options.value, &error);
    if (!index)
        return Fail(options, kBadInput, fmt::format("{}; nothing was written", error));
    // ParseValue passes any 32-bit value of an item without a range; these
    // items would keep its low byte.
    if (KeepsOneByte(*item) && static_cast<uint32_t>(*index) > kByteMax)
        return Fail(options, kBadInput,
            fmt::format("{} is outside the range of {}: 0 .. {}; nothing was written", options.value, item->Title(), kByteMax));

    // Runtime items take effect at once whatever the flags.
    uint32_t setFlags = SetFlagsOf(options);
    if (setFlags == 0 && !options.json && !(item->flags & ITEM_FLAG_RUNTIME))
        fmt::print(stderr, "boardctl: note: neither --save nor --apply given; most items keep their value\n");

    Answer answer = Set(*item, *index, setFlags);
    std::string sent = FormatValue(*item, *index);
    std::optional<Answer> after;
    if (answer.Ok() && !item->IsList())
        after = Get(*item);
    if (after && after->status == STS_NOT_IMPLEMENTED)
        after.reset(); // a write-only item

    if (options.json) {
        Json json = {
            { "ok", answer.Ok() },
            { "item", ItemJson(*item) },
            { "sent", { { "value", *index }, { "text", sent }, { "setFlags", SetFlagsText(setFlags) } } },
            { "answer", AnswerJson(*item, answer) },
        };
        if (after)
            json["readBack"] = AnswerJson(*item, *after);
        PrintJson(json);
    } else if (answer.Ok()) {
        fmt::print("{}: set {} (index {}) with {}: {}\n", item->Title(), sent, *index, SetFlagsText(setFlags),
            StatusName(answer.status));
        if (after)
            fmt::print("{}", GetText(*item, *after));
    }
    if (!answer.Ok()) {
        fmt::print(stderr, "boardctl: set {} to {} (index {}) with {} failed: {}\n", item->Title(), sent, *index,
            SetFlagsText(setFlags), StatusName(answer.status));
        return kItemFailed;
    }
    if (after && !after->Ok())
        fmt::print(stderr, "boardctl: reading {} back failed: {}\n", item->Title(), StatusName(after->status));
    return kOk;
}

} // namespace

namespace {

int Run(int argc, char** argv)
{
    Options options;
    CLI::App app { "boardctl: list, read and write the plug-in's items on a virtual board", "boardctl" };
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--board", options.session.boardDir, "board directory (default: the board's default directory)");
    app.add_option("--plugin", options.session.pluginPath, "path of libsetupbridge32.so (default: $BOARDCTL_PLUGIN, then the build's own)");
    app.add_flag("--json", options.json, "print JSON for scripts");
    app.add_flag("--trace", options.session.trace, "show the plug-in's trace lines on stderr");
    app.footer("ITEM is an id (0x00060001 or 00060001) or a name (exact, any case).\n"
               "VALUE is an option label, an index (a whole number), or a value in the item's units\n"
               "(with a unit or a decimal point: 1.2V, 1200mV, 100MHz, 1.2).\n"
               "Turbo ratios per entry, in one run: set \"Performance Core Ratio\" 3=58,5=56 --apply\n"
               "(ENTRY=RATIO pairs; the same for \"Efficient Core Ratio\"): each entry is selected and\n"
               "written, then the ratios are committed with the same flags and read back; with\n"
               "--save --apply they are saved, then applied.\n"
               "List items (the adaptive voltages): set \"CPU Core Voltage(Adaptive)\" target=1200mV,mode=1\n"
               "(KEY=VALUE pairs; KEY 0 offset, 1 target, 2 mode; VALUE an index or in mV/V).\n"
               "Exit codes: 0 done, 1 the item answered a failure, 2 bad input, 3 no board or plug-in.");

    auto* list = app.add_subcommand("list", "every registered item with its value, default and range");
    auto* get = app.add_subcommand("get", "read one item");
    get->add_option("ITEM", options.item, "item id or name")->required();
    auto* set = app.add_subcommand("set", "write one item");
    set->add_option("ITEM", options.item, "item id or name")->required();
    set->add_option("VALUE", options.value,
           "label, index or value in units; ENTRY=RATIO[,...] for the turbo ratio items; "
           "KEY=VALUE[,...] for list items")
        ->required();
    set->add_flag("--save", options.save, "store the value in the firmware setting (SET_SAVE)");
    set->add_flag("--apply", options.apply, "apply the value to the hardware now (SET_APPLY)");
    set->add_flag("--force", options.force, "write even when the item is flagged read-only");
    SensorsOptions sensorsOptions;
    CLI::App* const sensors = AddSensorsCommand(app, sensorsOptions);
    ProfileOptions profileOptions;
    ProfileCommand const profile = AddProfileCommand(app, profileOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kBadInput;
    }

    if (list->parsed())
        return RunList(options);
    if (get->parsed())
        return RunGet(options);
    if (sensors->parsed())
        return RunSensors(options.session, options.json, sensorsOptions);
    if (profile.profile->parsed())
        return RunProfileCommand(profile, profileOptions, options.session, options.json);
    return RunSet(options);
}

} // namespace

// No exception leaves boardctl: whatever a command meets ends as a message
// and an exit code.
int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardctl: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "boardctl: an unexpected error\n");
    }
    return kItemFailed;
}
