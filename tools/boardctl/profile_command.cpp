/*
 * Saves a board's settings to a JSON file and sets a board from such a file. Saving captures the
 * catalogue, gives up if a setting could not be read, and then replaces the target file. Loading
 * parses the file, opens a session and matches the profile against the board before the first set,
 * so a refusal leaves the board untouched. It then lists the differences, sets them in catalogue
 * order and reads the settings back. The exit code rests on that read-back as well as on the
 * answers of the sets.
 */
#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/profile_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/boardctl/profile.h"
#include "tools/boardctl/render.h"

namespace boardctl {
namespace {

std::string Hex8(uint32_t value) { return fmt::format("0x{:08X}", value); }

// An item without a name gets a JSON null, so the key is present either way.
Json ItemRef(const Item& item)
{
    return { { "id", Hex8(item.id) }, { "name", item.name ? Json(*item.name) : Json(nullptr) } };
}

void PrintJson(const Json& json) { fmt::print("{}\n", json.dump(2)); }

// The message goes to stderr and the JSON to stdout, so a script still gets one document to parse
// when the command fails. Members passed in extra come before "ok" and "error", since Json keeps
// insertion order.
int Fail(bool json, int code, const std::string& message, Json extra = Json::object())
{
    fmt::print(stderr, "boardctl: {}\n", message);
    if (json) {
        extra["ok"] = false;
        extra["error"] = message;
        PrintJson(extra);
    }
    return code;
}

// Replaces the file whole: a reader never sees half a profile.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error)
{
    std::filesystem::path const target(path);
    // The temporary file sits beside the target because a rename replaces a file in one step only
    // within one file system. The process id keeps two running saves apart: process 4242 writes
    // "my.json.tmp-4242" for "my.json".
    std::filesystem::path temp = target;
    temp += fmt::format(".tmp-{}", ::getpid());
    {
        // The inner scope closes the stream before the rename below.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            *error = fmt::format("cannot write {}", temp.string());
            return false;
        }
        out << text;
        // Flushing brings out a write error, such as a full disk, while the old target is still in
        // place; text left in the buffer would fail unnoticed in the destructor.
        out.flush();
        if (!out) {
            *error = fmt::format("cannot write {}", temp.string());
            std::filesystem::remove(temp);
            return false;
        }
    }
    std::error_code ec;
    // The overload with an error code reports failure without throwing, so the temporary file can
    // be removed here.
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        *error = fmt::format("cannot replace {}: {}", path, ec.message());
        // The message is already built, so ec can be reused; a failure of this removal is ignored.
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

// The session must stay open until the output is done, because the capture points at items of its
// catalogue.
int RunSave(const ProfileOptions& options, const SessionOptions& sessionOptions, bool json)
{
    std::string error;
    auto session = Session::Open(sessionOptions, &error);
    if (!session)
        return Fail(json, kNoBoard, error);

    Capture const capture = CaptureProfile(session->catalogue());
    // One failed read stops the save before the file is touched, so an earlier profile of that
    // name survives. Skipped settings do not stop it; they are reported after the write.
    if (!capture.failed.empty()) {
        std::string list;
        Json failed = Json::array();
        for (const auto& [item, answer] : capture.failed) {
            list += fmt::format("\n  {}: {}", item->Title(), StatusName(answer.status));
            Json ref = ItemRef(*item);
            ref["statusName"] = StatusName(answer.status);
            failed.push_back(ref);
        }
        return Fail(json, kItemFailed,
            fmt::format("{} setting(s) could not be read, so no profile was written:{}", capture.failed.size(), list),
            { { "failed", failed } });
    }
    if (!WriteFileAtomically(options.file, capture.profile.dump(2) + "\n", &error))
        return Fail(json, kBadInput, fmt::format("{}; no profile was written", error));

    if (json) {
        Json skipped = Json::array();
        for (const auto& skip : capture.skipped) {
            Json ref = ItemRef(*skip.item);
            ref["reason"] = skip.reason;
            skipped.push_back(ref);
        }
        PrintJson({ { "ok", true }, { "file", options.file }, { "kept", capture.kept }, { "skipped", skipped } });
        return kOk;
    }
    fmt::print("saved {} settings of the board {} to {}\n", capture.kept, session->boardDir(), options.file);
    for (const auto& skip : capture.skipped)
        fmt::print("  not kept: {}: {}\n", skip.item->Title(), skip.reason);
    return kOk;
}

// A difference found before the first set. It points into the match's settings, so that list must
// outlive the change and must not be altered meanwhile.
struct Change {
    const Setting* setting;
    Answer before;
    std::optional<Answer> answer; // the set's answer; none when it was not needed after all
};

int RunLoad(const ProfileOptions& options, const SessionOptions& sessionOptions, bool json)
{
    std::ifstream in(options.file, std::ios::binary);
    if (!in)
        return Fail(json, kBadInput, fmt::format("cannot read the profile {}", options.file));
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad input gives a discarded value, which is tested next. This
    // comes before the session is opened, so a file that is not JSON is refused without a board.
    nlohmann::json profile = nlohmann::json::parse(text.str(), nullptr, false);
    if (profile.is_discarded())
        return Fail(json, kBadInput, fmt::format("{} is not a profile: it is not JSON; nothing was changed", options.file));

    std::string error;
    auto session = Session::Open(sessionOptions, &error);
    if (!session)
        return Fail(json, kNoBoard, error);

    Match const match = MatchProfile(profile, session->catalogue());
    // The problems are reported together, so a user sees the whole mismatch in one run.
    if (!match.problems.empty()) {
        std::string list;
        for (const auto& problem : match.problems)
            list += fmt::format("\n  {}", problem);
        return Fail(json, kBadInput,
            fmt::format("the profile {} does not match this board; nothing was changed:{}", options.file, list),
            { { "problems", match.problems } });
    }

    // This pass only reads. The answer from before the sets is kept because the "from" text is
    // still needed after the item has been changed.
    std::vector<Change> changes;
    for (const auto& setting : match.settings) {
        Answer before = Get(*setting.item);
        if (!Holds(setting, before))
            changes.push_back({ &setting, std::move(before), std::nullopt });
    }

    // Naming neither flag means both. --save alone gives SET_SAVE, --apply alone gives SET_APPLY,
    // and the two together give the same result as none.
    uint32_t const setFlags = (options.save || options.apply) ? ((options.save ? SET_SAVE : 0u) | (options.apply ? SET_APPLY : 0u))
                                                              : (SET_SAVE | SET_APPLY);
    // The plan is printed before the first set, so a user can see what was intended even if a
    // later step fails.
    if (!json) {
        fmt::print("profile {}: {} settings, {} to change{}\n", options.file, match.settings.size(), changes.size(),
            options.dryRun ? "" : fmt::format(" with {}", SetFlagsText(setFlags)));
        for (const auto& change : changes)
            fmt::print("  {}: {} -> {}\n", change.setting->item->Title(), AnsweredText(*change.setting, change.before),
                SettingText(*change.setting));
        for (const Item* item : match.notInProfile)
            fmt::print("  not in the profile, left as it is: {}\n", item->Title());
    }

    Json plan = Json::array();
    // For a real load this must run after the set loop, since it reports the answer stored there.
    // A dry run has no "answer" key, a set that was made gives its status name, and a set found
    // unnecessary gives null.
    auto changeJson = [&](const Change& change) {
        Json entry = ItemRef(*change.setting->item);
        entry["from"] = AnsweredText(*change.setting, change.before);
        entry["to"] = SettingText(*change.setting);
        // List-valued items have no single index; their sub-items appear in the "from" and "to"
        // texts.
        if (!change.setting->item->IsList())
            entry["value"] = change.setting->value;
        if (change.answer)
            entry["answer"] = StatusName(change.answer->status);
        else if (!options.dryRun)
            entry["answer"] = nullptr; // an earlier item set it already
        return entry;
    };
    Json notInProfile = Json::array();
    for (const Item* item : match.notInProfile)
        notInProfile.push_back(ItemRef(*item));

    // The dry run returns here, ahead of the first Apply.
    if (options.dryRun) {
        if (json) {
            for (const auto& change : changes)
                plan.push_back(changeJson(change));
            PrintJson({ { "ok", true }, { "file", options.file }, { "dryRun", true }, { "settings", match.settings.size() },
                { "changes", plan }, { "notInProfile", notInProfile } });
        } else {
            fmt::print("dry run: nothing was changed\n");
        }
        return kOk;
    }

    // In catalogue order, each item read again first: one that follows from
    // items set before it may hold its value already.
    std::vector<const Change*> failed;
    // The loop takes references because the answer is stored in the change and failed keeps
    // pointers to it; changes must not grow from here on.
    for (auto& change : changes) {
        if (Holds(*change.setting, Get(*change.setting->item)))
            continue;
        // A failed set does not end the loop; the remaining changes are still tried.
        change.answer = Apply(*change.setting, setFlags);
        if (!change.answer->Ok())
            failed.push_back(&change);
    }

    struct NotTaken {
        const Setting* setting;
        Answer now;
    };
    std::vector<NotTaken> notTaken;
    // The whole profile is read again, not just the changed items, because setting one item can
    // move another that matched at the start.
    for (const auto& setting : match.settings) {
        Answer now = Get(*setting.item);
        if (!Holds(setting, now))
            notTaken.push_back({ &setting, std::move(now) });
    }

    // Both lists count. A set may answer Ok and the item still read something else, and a set that
    // failed is reported even if the value reads right afterwards.
    bool const ok = failed.empty() && notTaken.empty();
    if (json) {
        for (const auto& change : changes)
            plan.push_back(changeJson(change));
        Json missed = Json::array();
        for (const auto& miss : notTaken) {
            Json entry = ItemRef(*miss.setting->item);
            entry["wanted"] = SettingText(*miss.setting);
            entry["reads"] = AnsweredText(*miss.setting, miss.now);
            missed.push_back(entry);
        }
        PrintJson({ { "ok", ok }, { "file", options.file }, { "setFlags", SetFlagsText(setFlags) },
            { "settings", match.settings.size() }, { "changes", plan }, { "notTaken", missed }, { "notInProfile", notInProfile } });
    } else {
        // In text form a failed item can appear twice, once with the status of its set and once
        // with what it reads now.
        for (const Change* change : failed)
            fmt::print(stderr, "boardctl: set {} to {} failed: {}\n", change->setting->item->Title(),
                SettingText(*change->setting), StatusName(change->answer->status));
        if (notTaken.empty()) {
            fmt::print("read back: every setting holds the profile's value\n");
        } else {
            fmt::print(stderr, "boardctl: read back: {} setting(s) did not take the profile's value:\n", notTaken.size());
            for (const auto& miss : notTaken)
                fmt::print(stderr, "  {}: wanted {}, reads {}\n", miss.setting->item->Title(), SettingText(*miss.setting),
                    AnsweredText(*miss.setting, miss.now));
        }
    }
    return ok ? kOk : kItemFailed;
}

} // namespace

// The parser keeps references to the fields of options and fills them during parsing, so options
// must live until the command has run.
ProfileCommand AddProfileCommand(CLI::App& app, ProfileOptions& options)
{
    ProfileCommand command;
    command.profile = app.add_subcommand("profile", "keep every setting of the board in a file, or set them from one");
    // Exactly one subcommand is required, which lets RunProfileCommand take load for granted when
    // save was not parsed.
    command.profile->require_subcommand(1);
    command.save = command.profile->add_subcommand("save", "write every setting's current value to FILE (JSON)");
    command.save->add_option("FILE", options.file, "profile file to write")->required();
    command.load = command.profile->add_subcommand("load",
        "show what FILE would change, set it, and read every setting back; a profile whose items or ranges "
        "do not match this board is refused with nothing changed");
    command.load->add_option("FILE", options.file, "profile file to read")->required();
    command.load->add_flag("--dry-run", options.dryRun, "only show what would change");
    command.load->add_flag("--save", options.save, "store the values in the firmware settings (SET_SAVE)");
    command.load->add_flag("--apply", options.apply, "apply the values to the hardware now (SET_APPLY)");
    command.load->footer("Without --save and --apply the values are both stored and applied.");
    return command;
}

int RunProfileCommand(const ProfileCommand& command, const ProfileOptions& options, const SessionOptions& session, bool json)
{
    if (command.save->parsed())
        return RunSave(options, session, json);
    return RunLoad(options, session, json);
}

} // namespace boardctl
