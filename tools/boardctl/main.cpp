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
#include "tools/boardctl/item_ops.h"
#include "tools/boardctl/profile_command.h"
#include "tools/boardctl/render.h"
#include "tools/boardctl/sensors.h"
#include "tools/text/command_line.h"
#ifdef BOARDCTL_CONSOLE
#include "tools/boardctl/console/server.h"
#endif

namespace {

using namespace boardctl;

// Run binds the command-line options to these fields by reference, so one Options must stay alive
// and in place from the set-up of the parser until the chosen command returns. get and set both
// fill item; a run has exactly one subcommand, so the two never meet.
struct Options {
    SessionOptions session;
    bool json = false;
    std::string item;
    std::string value;
    bool save = false;
    bool apply = false;
    bool force = false;
    // Optional, so that --index 0 can be told from no --index at all; a plain integer would make
    // index 0 unsendable.
    std::optional<int64_t> index;
};

// Writes one indented document to stdout and ends the line. dump throws on a string that is not
// valid UTF-8, and that exception travels up to main.
void PrintJson(const Json& json) { fmt::print("{}\n", json.dump(2)); }

// Reports an error and hands the exit code back, so a caller can end with return Fail(...). The
// message goes to stderr in both modes, which leaves stdout to the JSON document alone. ok and
// error replace whatever extra holds under those keys. Call it only while no JSON has been
// printed, or a script would get two documents.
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

// A null return means the failure has already been reported and *code holds the exit code, so the
// caller just returns it. On success *code is left untouched, which is why callers set it to kOk
// first.
std::unique_ptr<Session> OpenSession(const Options& options, int* code)
{
    std::string error;
    auto session = Session::Open(options.session, &error);
    if (!session)
        *code = Fail(options, kNoBoard, error);
    return session;
}

// Reads the whole catalogue first and prints afterwards. An item that answers a failure keeps its
// place with that answer and does not change the exit code, so ok here means that the list was
// made, not that each read worked.
int RunList(const Options& options)
{
    int code = kOk;
    auto session = OpenSession(options, &code);
    if (!session)
        return code;
    const auto& items = session->catalogue().Items();
    // Runs parallel to items: answers[i] belongs to items[i], which both the JSON loop and
    // ListTable count on. Push exactly one answer per item, even for a failed read.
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

// Finds one item by id or name, reads it and prints it. An unknown or ambiguous name ends as
// kBadInput before anything is read, a failure status from the item as kItemFailed.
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
    // These switches need the session as well as the item for their answer, so RunFanItemGet takes
    // over both the printing and the exit code.
    if (IsMultiSourceSwitch(item->id))
        return RunFanItemGet(*session, *item, options.json);

    Answer answer = Get(*item);
    // With --json a failed read is still printed, with ok false and the status inside answer;
    // without it stdout stays empty and only the stderr line below tells of the failure.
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

uint32_t SetFlagsOf(const Options& options)
{
    return (options.save ? SET_SAVE : 0u) | (options.apply ? SET_APPLY : 0u);
}

// The outcome of set RATIO-ITEM ENTRY=RATIO[,...] (SetRatioEntries): the
// entries sent and what each reads after the commit.
int PrintRatioOutcome(const Options& options, const SetOutcome& outcome)
{
    // Past this check item and answer are both set, which the two dereferences below rely on.
    if (outcome.result == SetResult::Refused || !outcome.item || !outcome.answer)
        return Fail(options, kBadInput, outcome.error);
    const Item& ratio = *outcome.item;
    const Answer& answer = *outcome.answer;
    if (options.json) {
        // For 3=58,5=56 this gives two objects, with entry 3 and entry 5; value is the index sent
        // and text is that index as the item formats it.
        Json sent = Json::array();
        for (const auto& e : outcome.entries)
            sent.push_back({ { "entry", e.entry }, { "value", e.index }, { "text", FormatValue(ratio, e.index) } });
        Json json = {
            { "ok", answer.Ok() },
            { "item", ItemJson(ratio) },
            { "sent", { { "entries", sent }, { "setFlags", SetFlagsText(outcome.setFlags) } } },
            { "answer", AnswerJson(ratio, answer) },
        };
        // The failed flags can differ from setFlags: with --save --apply the saving and the
        // applying are separate passes, so a failure in the second one names SET_APPLY alone.
        if (!answer.Ok())
            json["failedAt"] = fmt::format("{} with {}", outcome.failedStep, SetFlagsText(outcome.failedFlags));
        Json back = Json::array();
        for (const auto& b : outcome.entryReadBack)
            back.push_back({ { "entry", b.entry }, { "answer", AnswerJson(ratio, b.answer) } });
        // The key is left out when no entry was read back, so a script has to test for it rather
        // than expect an empty array.
        if (!outcome.entryReadBack.empty())
            json["readBack"] = back;
        PrintJson(json);
    } else if (answer.Ok()) {
        fmt::print("{}: {} entries set and committed with {}: {}\n", ratio.Title(), outcome.entries.size(),
            SetFlagsText(outcome.setFlags), StatusName(answer.status));
        // An entry that cannot be read shows its status name in place of a ratio; the exit code
        // follows the answer of the write.
        for (const auto& b : outcome.entryReadBack)
            fmt::print("  entry {}: {}\n", b.entry, b.answer.Ok() ? FormatValue(ratio, b.answer.value) : StatusName(b.answer.status));
    }
    // Written to stderr directly and not through Fail, which in JSON mode would print a second
    // document after the one above.
    if (!answer.Ok()) {
        fmt::print(stderr, "boardctl: {}\n", outcome.error);
        return kItemFailed;
    }
    return kOk;
}

// The outcome of a fan request (SetFanRequest): what was sent, the mode a
// switch reads after it; warnings on stderr.
int PrintFanOutcome(const Options& options, const Session& session, const SetOutcome& outcome)
{
    // Nothing was sent or answered in this case, so only the error is shown. The check also guards
    // the dereferences of item and answer below.
    if (outcome.result == SetResult::Refused || !outcome.item || !outcome.answer) {
        fmt::print(stderr, "boardctl: {}\n", outcome.error);
        if (options.json)
            PrintJson({ { "ok", false }, { "error", outcome.error } });
        return kBadInput;
    }
    const Item& item = *outcome.item;
    const Answer& answer = *outcome.answer;
    // Warnings go to stderr in both modes; the JSON document carries them a second time, for
    // scripts that read only stdout.
    for (const std::string& warning : outcome.warnings)
        fmt::print(stderr, "boardctl: warning: {}\n", warning);
    if (options.json) {
        // Stays null when the outcome has neither switch bytes nor a fan. Switch bytes {1, 2}
        // would become switch 1 and mode 2.
        Json sent;
        if (outcome.lowSpeed)
            sent = { { "switch", (*outcome.lowSpeed)[0] }, { "mode", (*outcome.lowSpeed)[1] } };
        else if (outcome.fan)
            sent = { { "fan", *outcome.fan }, { "sources", SourcesJson(session.catalogue(), outcome.sources) } };
        // ok comes from the exit code and not from answer: a write that the item accepted but that
        // reads back otherwise is NotTaken, and then ok must be false to agree with what the
        // process returns.
        Json out = { { "ok", ExitCodeOf(outcome.result) == kOk }, { "item", ItemJson(item) }, { "sent", sent },
            { "answer", AnswerJson(item, answer) } };
        if (outcome.lowSpeed && outcome.readBack)
            out["readBack"] = AnswerJson(item, *outcome.readBack);
        out["warnings"] = outcome.warnings;
        PrintJson(out);
    } else if (answer.Ok()) {
        fmt::print("{}: set {}: {}\n", item.Title(), outcome.sentText, StatusName(answer.status));
        if (outcome.lowSpeed && outcome.readBack)
            fmt::print("{}", GetText(item, *outcome.readBack));
    }
    if (ExitCodeOf(outcome.result) != kOk)
        fmt::print(stderr, "boardctl: {}\n", outcome.error);
    return ExitCodeOf(outcome.result);
}

// The outcome of a set: what was sent, what reads back from where, and why
// it did not take; warnings and errors on stderr.
int PrintSetOutcome(const Options& options, const SetOutcome& outcome)
{
    // There is no early return for a refused set here: each part below is printed only if the
    // outcome holds it, so a refusal still gives a JSON document with result, error and warnings.
    for (const auto& warning : outcome.warnings)
        fmt::print(stderr, "boardctl: warning: {}\n", warning);
    // Unconfirmed is left out because a write-only item cannot be read back; the write itself went
    // through and there is no error text to show.
    if (outcome.result != SetResult::Done && outcome.result != SetResult::Unconfirmed)
        fmt::print(stderr, "boardctl: {}\n", outcome.error);
    if (options.json) {
        Json json = { { "ok", ExitCodeOf(outcome.result) == kOk }, { "result", std::string(ResultName(outcome.result)) } };
        if (outcome.item)
            json["item"] = ItemJson(*outcome.item);
        // A list item has no single index, only sentText and pairs, so either one is enough to
        // show that something was sent. value is then missing and pairs carries the indexes.
        if (outcome.sent || !outcome.sentText.empty()) {
            json["sent"] = { { "text", outcome.sentText }, { "setFlags", SetFlagsText(outcome.setFlags) } };
            if (outcome.sent)
                json["sent"]["value"] = *outcome.sent;
            if (!outcome.pairs.empty()) {
                Json pairs = Json::array();
                for (const auto& pair : outcome.pairs)
                    pairs.push_back({ { "key", pair.key }, { "value", pair.index } });
                json["sent"]["pairs"] = pairs;
            }
        }
        if (outcome.answer && outcome.item)
            json["answer"] = AnswerJson(*outcome.item, *outcome.answer);
        if (outcome.readBack && outcome.item) {
            json["readBack"] = AnswerJson(*outcome.item, *outcome.readBack);
            json["readBack"]["from"] = outcome.readBackFrom;
        }
        if (!outcome.error.empty())
            json["error"] = outcome.error;
        json["warnings"] = outcome.warnings;
        // Without an answer nothing was written, and the stderr line above is the whole text
        // output.
        PrintJson(json);
    } else if (outcome.answer && outcome.item) {
        const Item& item = *outcome.item;
        // For an item with a range the index is not the value, so sending index 6 adds " (#6)"
        // after the value's text. Without a range the number sent is the raw value itself and the
        // suffix would only repeat it.
        std::string index = outcome.sent && item.range.count > 0 ? fmt::format(" (#{})", *outcome.sent) : "";
        fmt::print("{}: set {}{} with {}: {}\n", item.Title(), outcome.sentText, index, SetFlagsText(outcome.setFlags),
            StatusName(outcome.answer->status));
        // What reads back is shown as a result only for Done; for NotTaken the error on stderr
        // explains the difference. A list item has several sub-values and needs GetText, while a
        // single value fits on one line with its name.
        if (outcome.readBack && outcome.result == SetResult::Done && item.IsList())
            fmt::print("read back from the {}: {}", outcome.readBackFrom, GetText(item, *outcome.readBack));
        else if (outcome.readBack && outcome.result == SetResult::Done)
            fmt::print("{} = {} (read back from the {})\n", item.Title(), outcome.readBackText, outcome.readBackFrom);
    }
    return ExitCodeOf(outcome.result);
}

// Checks the request in the command line's own words, then leaves the parsing, writing and
// read-back to SetItem. Each refusal here comes before any write and exits with kBadInput.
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
    // True only for KEY=VALUE text on an item that has an entry-select item, and without --index.
    // "3=58,5=56" on a turbo ratio item takes this path; "45" or --index 3 on the same item is an
    // ordinary single value.
    const bool ratioEntries = EntrySelectOf(item->id) && !options.index && options.value.find('=') != std::string::npos;
    if (ratioEntries && item->IsReadOnly() && !options.force)
        return Fail(options, kBadInput,
            fmt::format("{} is read-only; nothing was written (--force sends the entries anyway)", item->Title()));
    if (!ratioEntries && item->IsReadOnly() && !options.force)
        return Fail(options, kBadInput, fmt::format("{} is read-only; nothing was written (--force sends the write anyway)", item->Title()));
    const bool fanRequest = !ratioEntries && TakesFanRequest(item->id);
    // Ratio entries hold at least an '=' and so are never empty, and a fan request may pass an
    // empty value on to SetItem. For the rest, --index 0 counts as a value given, since the test
    // is whether index is set and not what it holds.
    if (!ratioEntries && !fanRequest && options.value.empty() && !options.index)
        return Fail(options, kBadInput, fmt::format("give a value for {} (a value in its units, #INDEX or a label)", item->Title()));
    SetInput request;
    // The id is passed on instead of the typed name, so that SetItem's own search lands on the
    // very item checked above. Id 0x60001 becomes "0x00060001".
    request.item = fmt::format("0x{:08X}", item->id);
    request.value = options.value;
    request.index = options.index;
    request.save = options.save;
    request.apply = options.apply;
    request.force = options.force;
    // SetItem may attach the session again and replace its catalogue, which leaves the item
    // pointer above stale. From here on use outcome.item, a copy held by the outcome.
    SetOutcome const outcome = SetItem(*session, request);
    // The printer follows the path SetItem reports, not the two flags worked out above, because
    // the kind decides which fields of the outcome are filled.
    switch (outcome.kind) {
    case SetKind::RatioEntries: return PrintRatioOutcome(options, outcome);
    case SetKind::FanRequest: return PrintFanOutcome(options, *session, outcome);
    case SetKind::Value: break;
    }
    return PrintSetOutcome(options, outcome);
}

} // namespace

namespace {

// Declares the options, parses them and runs the one command given. The option structs are locals
// of this function because the parser writes into them and the commands read them afterwards.
int Run(int argc, char** argv)
{
    Options options;
    CLI::App app { "boardctl: list, read and write the plug-in's items on a virtual board", "boardctl" };
    // Exactly one subcommand is needed, which is what lets the last line of this function take set
    // for granted.
    app.require_subcommand(1);
    // Lets options of the main command follow the subcommand, as in "boardctl get ITEM --json".
    // Subcommands take this setting over when they are created, so it has to come before the first
    // add_subcommand.
    app.fallthrough();
    app.add_option("--board", options.session.boardDir, "board directory (default: the board's default directory)");
    app.add_option("--plugin", options.session.pluginPath, "path of libsetupbridge32.so (default: $BOARDCTL_PLUGIN, then the build's own)");
    app.add_flag("--json", options.json, "print JSON for scripts");
    app.add_flag("--trace", options.session.trace, "show the plug-in's trace lines on stderr");
    app.add_flag("--hardware", options.session.hardware, "run on this machine's hardware through the hardware library");
    app.add_flag("--hardware-writes", options.session.hardwareWrites,
        "with --hardware: allow writes on a machine that is not the supported board");
    auto* list = app.add_subcommand("list", "every registered item with its value, default and range");
    auto* get = app.add_subcommand("get", "read one item");
    get->add_option("ITEM", options.item, "item id or name")->required();
    auto* set = app.add_subcommand("set", "write one item");
    set->add_option("ITEM", options.item, "item id or name")->required();
    // Not marked as required, since --index can stand in for it; RunSet refuses a set that has
    // neither where the item needs one.
    set->add_option("VALUE", options.value,
        "a value in the item's units, #INDEX or a label; ENTRY=RATIO[,...] for the turbo ratio items; "
        "KEY=VALUE[,...] for list items");
    // excludes makes VALUE together with --index a parse error, so a request never carries both
    // and no precedence between them has to be chosen.
    set->add_option("--index", options.index, "send this index (the same as VALUE #N)")->excludes(set->get_option("VALUE"));
    // This text describes rules kept in the value parsing and the set paths, so a change to units,
    // flags or read-back there has to be carried over here.
    set->footer("VALUE is, first of all, a value in the item's units: set \"CPU Cache Ratio\" 45 sets 45,\n"
                "set 0x03020015 1.35 sets 1.350 V (1350mV and 1.35V work too). An index is written #N\n"
                "(or --index N); option labels as list shows them. list shows each range as set takes\n"
                "it; an item without a range takes a plain number within its field (0 .. 255 for a byte).\n"
                "After a set, the value is read back from its source: an applied one from the item, a\n"
                "saved one from the firmware (the plug-in attached afresh); one that did not take exits 1.\n"
                "Items that keep no firmware setting (the cache ratio, the AVX offset, the adaptive voltages,\n"
                "the regulator options, the fan switches) act at once until the next power cycle: --save\n"
                "alone is refused there.\n"
                "Turbo ratios per entry, in one run: set \"Performance Core Ratio\" 3=58,5=56 --apply\n"
                "(ENTRY=RATIO pairs; the same for \"Efficient Core Ratio\"; the items are read-only, so --force\n"
                "too): each entry is selected and written, then the ratios are committed with the same flags\n"
                "and read back; with --save --apply they are saved, then applied.\n"
                "List items (the adaptive voltages): set \"CPU Core Voltage(Adaptive)\" target=1200mV,mode=1\n"
                "(KEY=VALUE pairs; KEY 0 offset, 1 target, 2 mode; VALUE an index or in mV/V).");
    set->add_flag("--save", options.save, "store the value in the firmware setting (SET_SAVE)");
    set->add_flag("--apply", options.apply, "apply the value to the hardware now (SET_APPLY)");
    set->add_flag("--force", options.force, "write even when the item is flagged read-only");
    get->footer("ITEM is an id (0x00060001 or 00060001) or a name (exact, any case); a name that fits two\n"
                "items (a setting and a reading) needs the id.");
    // The options of the other commands live here too: each Add...Command binds them by reference,
    // and the matching Run call below reads them after the parse.
    SensorsOptions sensorsOptions;
    CLI::App* const sensors = AddSensorsCommand(app, sensorsOptions);
    ProfileOptions profileOptions;
    ProfileCommand const profile = AddProfileCommand(app, profileOptions);
#ifdef BOARDCTL_CONSOLE
    console::ServeOptions serveOptions;
    console::ServeCommand const serve = console::AddServeCommand(app, serveOptions);
#endif

    // Set after the subcommands, which would take it over as their own.
    app.footer("ITEM is an id (0x00060001 or 00060001) or a name (exact, any case); a name that fits two\n"
               "items (a setting and a reading) needs the id. `boardctl set --help` tells how VALUE is read.\n"
               "Exit codes: 0 done, 1 the item answered a failure or did not take the value, 2 bad input\n"
               "(nothing was written), 3 no board or plug-in.");
    // A returned code ends the run at once, before any session is opened. app.exit prints CLI11's
    // message, but its own return value is dropped, so a malformed command line exits with
    // kBadInput like other bad input.
    if (const auto code = text::ParseCommandLine(app, argc, argv, [&](const CLI::ParseError& e) {
            app.exit(e);
            return int(kBadInput);
        }))
        return *code;

    if (list->parsed())
        return RunList(options);
    if (get->parsed())
        return RunGet(options);
    if (sensors->parsed())
        return RunSensors(options.session, options.json, sensorsOptions);
    if (profile.profile->parsed())
        return RunProfileCommand(profile, profileOptions, options.session, options.json);
#ifdef BOARDCTL_CONSOLE
    // The console is handed only the board directory and the plug-in path from the shared options;
    // its other settings come from serveOptions.
    if (serve.app->parsed())
        return console::RunServe(options.session.boardDir, options.session.pluginPath, serveOptions);
#endif
    // One subcommand is sure to have been parsed and the others have returned by now, so this is
    // set. A new subcommand needs its own branch above, or it would end up here.
    return RunSet(options);
}

} // namespace

// No exception leaves boardctl: whatever a command meets ends as a message
// and an exit code.
int main(int argc, char** argv)
{
    // The handlers use fprintf because fmt::print can itself throw, and an exception leaving a
    // handler here would end the process without an exit code of its own.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardctl: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "boardctl: an unexpected error\n");
    }
    // Reached only after one of the handlers. It shares its code with an item failure, so exit
    // code 1 does not promise that nothing was written.
    return kItemFailed;
}
