/*
 * Checks a requested write, sends it and reads the result back, so that the caller learns whether
 * the item really took the value. SetItem is the way in: it looks the item up, refuses what cannot
 * work before writing, and hands per-entry ratios to SetRatioEntries and fan requests to
 * SetFanRequest. Typed text becomes an index through ParseSetValue and CheckIndex. After a save
 * the session attaches the plug-in anew, which makes earlier Item pointers stale, so SetItem works
 * on its own copy of the item. Each path fills a SetOutcome, whose result ExitCodeOf and
 * ResultName translate for the shell and for the user.
 */
#include "tools/boardctl/item_ops.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "tools/text/text.h"

#include "tools/boardctl/exit_codes.h"
#include "tools/boardctl/fan_items.h"
#include "tools/boardctl/item_rows.h"

namespace boardctl {
namespace {

using text::EqualsNoCase;
using text::Trim;

// The refusal's note for an item whose firmware keeps its own setting.
constexpr const char* kOwnSetting = "what power-on applies is the firmware's own setting, changed in its setup";

// The row of an item that keeps no setting (AT_ONCE in its row of items.def), or null.
const ItemRow* AtOnceRowOf(uint32_t id)
{
    const ItemRow* row = ItemRowOf(id);
    // An item without a row also gives null and is therefore treated as one that may keep a
    // setting.
    return row && row->atOnce != AtOnce::No ? row : nullptr;
}

// Lets a parser store its message and return nullopt in one statement. The caller may pass a null
// error when the text is of no interest.
std::optional<int32_t> Fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return std::nullopt;
}

// Empty labels are left out because the list tells the user what can be typed. An empty result
// means there is no label to offer, and ParseSetValue then words its message differently.
std::string Labels(const Item& item)
{
    std::string labels;
    for (const auto& option : item.options)
        if (!option.empty())
            labels += fmt::format("{}\"{}\"", labels.empty() ? "" : ", ", option);
    return labels;
}

// The limits of an item without a range: its field's width, else 32 bits.
FieldLimits LimitsOrWord(const Item& item)
{
    if (auto limits = FieldLimitsOf(item))
        return *limits;
    // The span runs from the lowest signed to the highest unsigned 32-bit value, so both -1 and
    // 0xFFFFFFFF are accepted as ways to write the same bits.
    return { std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max() };
}

} // namespace

std::optional<FieldLimits> FieldLimitsOf(const Item& item)
{
    // An item with a range is limited by its count of indexes, not by its width, so it has no
    // field limits.
    if (item.rangeCount != 0)
        return std::nullopt;
    const ItemRow* row = ItemRowOf(item.id);
    if (!row || row->bytes == 0)
        return std::nullopt;
    // One byte gives 0 .. 255 and two give 0 .. 65535. The shift is done in 64 bits because four
    // bytes, 0 .. 4294967295, would overflow a 32-bit one.
    return FieldLimits { 0, (int64_t(1) << (8 * row->bytes)) - 1 };
}

bool AppliedByFirmwareOnly(const Item& item)
{
    const ItemRow* row = ItemRowOf(item.id);
    return row && IsStoredSettingClass(row->className);
}

bool AppliedAtOnceOnly(const Item& item) { return AtOnceRowOf(item.id) != nullptr; }

// Returns the reason to refuse, or nullopt when there is no objection. The one refused case is a
// save without an apply on an item that keeps no setting, since such a write could have no lasting
// effect. With both flags the write goes ahead, and SetItem adds a warning instead.
std::optional<std::string> SaveRefusal(const Item& item, bool save, bool apply)
{
    const ItemRow* row = AtOnceRowOf(item.id);
    if (!row || !save || apply)
        return std::nullopt;
    const bool own = row->atOnce == AtOnce::FirmwareSetup;
    return fmt::format("{} keeps no firmware setting: it takes effect at once and lasts until the next power cycle, so "
                       "--save cannot keep it{}{}; give --apply; nothing was written",
        item.Title(), own ? " (" : "", own ? fmt::format("{})", kOwnSetting) : "");
}

// Takes 64 bits so that a typed number too large for an index is compared as it stands, not after
// it has been cut down. With a range of ten values 0 to 9 pass; without a range the number is the
// raw value and the field's width decides.
std::optional<int32_t> CheckIndex(const Item& item, int64_t index, std::string* error)
{
    const Range& range = item.range;
    if (range.count == 0) {
        const FieldLimits limits = LimitsOrWord(item);
        if (index < limits.min || index > limits.max)
            return Fail(error, fmt::format("{} is outside what {} can hold: {} .. {}; nothing was written", index,
                item.Title(), limits.min, limits.max));
        // Goes through unsigned to keep the low 32 bits: 4294967295 is sent as -1, the same bit
        // pattern.
        return static_cast<int32_t>(static_cast<uint32_t>(index));
    }
    if (index < 0 || index >= static_cast<int64_t>(range.count))
        return Fail(error, fmt::format("index #{} is outside the range of {}: #0 .. #{}; nothing was written", index,
            item.Title(), range.count - 1));
    return static_cast<int32_t>(index);
}

// Tries the readings of the text in a fixed order: option label, "#INDEX", value in the item's
// unit, plain number. Labels come first, so if option 3 is labelled "100", typing 100 chooses
// index 3. Options with equal labels resolve to the first.
std::optional<int32_t> ParseSetValue(const Item& item, std::string_view typed, std::string* error)
{
    const std::string_view text = Trim(typed);
    const Range& range = item.range;
    if (item.IsList())
        return Fail(error, fmt::format("{} takes a list of sub-items, KEY=VALUE[,KEY=VALUE], not a single value", item.Title()));
    if (text.empty())
        return Fail(error, fmt::format("give a value for {} (an option label, a number, or #INDEX)", item.Title()));

    // A blank label ("(none)" in list) cannot be typed; it is chosen by its index.
    for (size_t i = 0; i < item.options.size(); ++i)
        if (!item.options[i].empty() && EqualsNoCase(item.options[i], text))
            return static_cast<int32_t>(i);

    // "#" bypasses units: on a range that starts at 500 in steps of 10, "#3" and "530" both mean
    // index 3. The text is known not to be empty here, so front() is valid.
    if (text.front() == '#') {
        auto quantity = ParseQuantity(text.substr(1));
        if (!quantity || quantity->hasPoint || !quantity->suffix.empty() || quantity->number.exponent != 0)
            return Fail(error, fmt::format("\"{}\" is not an index: write #N with a whole number N", text));
        return CheckIndex(item, quantity->number.mantissa, error);
    }

    const std::string labels = Labels(item);
    auto quantity = ParseQuantity(text);
    if (!quantity) {
        if (!labels.empty())
            return Fail(error, fmt::format("\"{}\" is not a value of {}: give one of {} or #INDEX", text, item.Title(), labels));
        return Fail(error, fmt::format("\"{}\" is not a value of {}: give {}", text, item.Title(), AcceptedValues(item)));
    }

    if (range.HasGrid()) {
        // A value in the item's units; a bare number counts in the unit itself.
        auto suffixExponent = SuffixExponent(range.unit, quantity->suffix);
        // A failed suffix means the wrong unit or a unit on an item that counts in plain numbers;
        // the two get different messages, as only the first can name the right unit.
        if (!suffixExponent) {
            if (range.unit.HasSymbol())
                return Fail(error, fmt::format("\"{}\" is not a unit of {}, which counts in {}", quantity->suffix,
                    item.Title(), range.unit.symbol));
            return Fail(error, fmt::format("{} takes plain numbers, not \"{}\"", item.Title(), quantity->suffix));
        }
        std::string why;
        // The typed quantity becomes a raw value first and its place in the range second. If the
        // first step fails the second is skipped, so why holds the reason of the step that failed.
        auto raw = QuantityToRaw(quantity->number, *suffixExponent, range.unit, &why);
        auto index = raw ? IndexOfRaw(range, *raw, &why) : std::nullopt;
        if (!index)
            return Fail(error, fmt::format("{} for {}: {} (or an index #0 .. #{}); nothing was written", text,
                item.Title(), why, range.count - 1));
        return static_cast<int32_t>(*index);
    }

    // Without a grid there is nothing to scale by, so a point, suffix or exponent cannot be given
    // a meaning and is refused rather than dropped.
    if (quantity->hasPoint || !quantity->suffix.empty() || quantity->number.exponent != 0)
        return Fail(error, fmt::format("{} has no unit: give {}", item.Title(), AcceptedValues(item)));
    // A plain index range, or no range at all (the raw value, within the field).
    return CheckIndex(item, quantity->number.mantissa, error);
}

// Describes in one line what ParseSetValue accepts, and is used in its error messages. Unlike
// Labels it shows blank options as "(none)", because they can still be chosen by index.
std::string AcceptedValues(const Item& item)
{
    if (!item.options.empty()) {
        std::string text;
        for (const auto& option : item.options)
            text += fmt::format("{}{}", text.empty() ? "" : " | ", option.empty() ? "(none)" : option);
        return text;
    }
    const Range& range = item.range;
    // A count of zero has to be handled before the cases below, where count - 1 on an unsigned
    // number would wrap.
    if (range.count == 0) {
        if (auto limits = FieldLimitsOf(item))
            return fmt::format("{} .. {}", limits->min, limits->max);
        return "-";
    }
    // A step of zero gives the indexes no value in units, so the indexes themselves are offered.
    if (range.step == 0)
        return fmt::format("#0 .. #{}", range.count - 1);
    return DescribeRange(range);
}

namespace {

// What a read-back shows, checked against what was sent.
struct Check {
    // The full answer is kept beside the verdict, so that an item that cannot be read is told
    // apart from one that reads back a different value.
    Answer answer;
    bool matches = false;
};

// Asks whether each pair that was sent now stands in the table. Sub-items that were not written
// may hold anything. A failed get or words that form no table count as not held.
bool HoldsPairs(const Item& item, const Answer& answer, std::span<const SubItemValue> pairs)
{
    auto subs = answer.Ok() ? DecodeSubItems(item.id, answer.data) : std::nullopt;
    if (!subs)
        return false;
    for (const auto& pair : pairs) {
        auto sub = std::find_if(subs->begin(), subs->end(), [&](const SubItem& s) { return s.key == pair.key; });
        // Both sides are indexes into the sub-item's range, so they compare directly without
        // units.
        if (sub == subs->end() || sub->value != pair.index)
            return false;
    }
    return true;
}

// Turns each sub-item's index into a value with its unit, as "key=value" joined by commas. When
// there is no table to show, the text says why instead.
std::string ListText(const Item& item, const Answer& answer)
{
    auto subs = answer.Ok() ? DecodeSubItems(item.id, answer.data) : std::nullopt;
    if (!subs)
        return answer.Ok() ? "no sub-item table" : StatusName(answer.status);
    std::string text;
    for (const auto& sub : *subs)
        text += fmt::format("{}{}={}", text.empty() ? "" : ",", sub.key,
            FormatRaw(sub.range.RawAt(sub.value), sub.range.unit, sub.range.decimals));
    return text;
}

} // namespace

// Runs in four stages: find the item and choose the path, check flags and value, write once, then
// confirm by reading. Until the write, a problem ends in Refused; from there on the outcome says
// what became of the write.
SetOutcome SetItem(Session& session, const SetInput& request)
{
    SetOutcome out;
    // Returns a copy of the outcome as filled so far, so a refusal after the lookup still carries
    // the item.
    auto refuse = [&](std::string message) {
        out.result = SetResult::Refused;
        out.error = std::move(message);
        return out;
    };

    std::string error;
    const Item* found = session.catalogue().Find(request.item, Purpose::Read, &error);
    if (!found)
        return refuse(error);
    // The copy is what the rest of the function uses, because Reattach rebuilds the catalogue and
    // leaves found dangling. Its strings and range stay usable after that; its callbacks do not,
    // since they belong to the plug-in that was unloaded.
    out.item = *found;
    const Item& item = *out.item;
    const uint32_t id = item.id;

    // A reading answers in its unit, not as an index, so there is no index to send; --force does
    // not change that.
    if (item.IsReading())
        return refuse(fmt::format("{} is a sensor reading; it cannot be written", item.Title()));
    // A ratio item goes this way when the value contains "=" and no index was given. A plain value
    // or an index for the same item takes the ordinary path below.
    if (EntrySelectOf(id) && !request.index && request.value.find('=') != std::string::npos) {
        if (item.IsReadOnly() && !request.force)
            return refuse(fmt::format("{} is read-only; nothing was written (--force sends the entries anyway)", item.Title()));
        return SetRatioEntries(session, *found, request);
    }
    if (item.IsReadOnly() && !request.force)
        return refuse(fmt::format("{} is read-only; nothing was written (--force sends the write anyway)", item.Title()));
    // Stands before the fan branch, so a fan item that keeps no setting is also refused when
    // --save comes alone.
    if (auto why = SaveRefusal(item, request.save, request.apply))
        return refuse(std::move(*why));
    if (TakesFanRequest(id))
        return SetFanRequest(session, *found, request);

    const bool runtime = (item.flags & ITEM_FLAG_RUNTIME) != 0;
    // Both flags may be missing. The write is then sent all the same, and a failed read-back
    // mentions it.
    out.setFlags = (request.save ? SET_SAVE : 0u) | (request.apply ? SET_APPLY : 0u);
    // Reaching this with --save on such an item means --apply was given too, as SaveRefusal has
    // turned away --save alone.
    if (request.save && AppliedAtOnceOnly(item))
        out.warnings.push_back(fmt::format("--save has no effect on {}: it keeps no firmware setting; the value applied "
                                           "lasts until the next power cycle",
            item.Title()));
    // Once past this block, an item applied by the firmware is known to have SET_SAVE in its
    // flags, with or without SET_APPLY.
    if (AppliedByFirmwareOnly(item)) {
        if (!(out.setFlags & SET_SAVE))
            return refuse(fmt::format("{} takes effect only through the firmware: {} changes nothing; give --save (the "
                                      "firmware applies it at the next power-on); nothing was written",
                item.Title(), out.setFlags ? "--apply alone" : "a set without --save"));
        if (out.setFlags & SET_APPLY)
            out.warnings.push_back(fmt::format(
                "--apply has no effect on {}: the saved value takes effect at the next power-on", item.Title()));
    }

    // The value, checked before anything is written.
    std::vector<SubItemValue> pairs;
    if (item.IsList()) {
        if (request.index)
            return refuse(fmt::format("{} takes KEY=VALUE pairs, not an index", item.Title()));
        // The keys and ranges of a list are known only from the item's own answer, so it is read
        // before the typed pairs can be checked. If that read fails, nothing is sent.
        Answer const before = Get(item);
        auto subs = before.Ok() ? DecodeSubItems(id, before.data) : std::nullopt;
        if (!subs)
            return refuse(fmt::format("{}: the sub-items and their ranges are unknown ({}); nothing was written",
                item.Title(), before.Ok() ? "no sub-item table" : StatusName(before.status)));
        auto parsed = ParseSubItemValues(item, *subs, request.value, &error);
        if (!parsed)
            return refuse(fmt::format("{}; nothing was written", error));
        pairs = std::move(*parsed);
        out.pairs = pairs;
        out.sentText = request.value;
    } else {
        // A given index skips the parsing of text but passes the same range check as a typed one.
        auto index = request.index ? CheckIndex(item, *request.index, &error) : ParseSetValue(item, request.value, &error);
        if (!index)
            return refuse(error);
        out.sent = *index;
        out.sentText = FormatValue(item, *index);
    }

    // What the item showed before, to tell a saved value that is not shown
    // yet from one that was lost.
    const std::optional<Answer> before = item.IsList() ? std::nullopt : std::optional<Answer>(Get(item));
    // out.sent is set for single-valued items alone, so the test for a list has to come first.
    out.answer = item.IsList() ? SetList(item, pairs, out.setFlags) : Set(item, *out.sent, out.setFlags);
    if (!out.answer->Ok()) {
        out.result = SetResult::Failed;
        out.error = fmt::format("the set of {} answered {}", item.Title(), StatusName(out.answer->status));
        return out;
    }

    // Confirmation from the source.
    auto check = [&](const Item& from) {
        // Reads through the item passed in, because after a fresh attach that is a new object with
        // new callbacks. The list test can use the old copy, as it depends on the id.
        Check c { Get(from), false };
        if (item.IsList())
            c.matches = HoldsPairs(from, c.answer, pairs);
        else
            c.matches = c.answer.Ok() && c.answer.value == *out.sent;
        return c;
    };
    // Has to run before notTaken, which reads out.readBack and the text stored here.
    auto record = [&](const Check& c, const char* where) {
        out.readBack = c.answer;
        out.readBackFrom = where;
        if (!c.answer.Ok())
            out.readBackText = StatusName(c.answer.status);
        else
            out.readBackText = item.IsList() ? ListText(item, c.answer) : FormatValue(item, c.answer.value);
    };
    // Separates two outcomes: Failed when the read itself gave an error, NotTaken when it worked
    // but showed another value.
    auto notTaken = [&](const char* where) {
        if (!out.readBack->Ok()) {
            out.result = SetResult::Failed;
            out.error = fmt::format("{} was written, but reading it back from the {} answered {}", item.Title(), where,
                out.readBackText);
        } else {
            out.result = SetResult::NotTaken;
            out.error = fmt::format("{} did not take {}: the {} reads back {}{}", item.Title(), out.sentText, where,
                out.readBackText, out.setFlags == 0 ? " (neither --save nor --apply was given)" : "");
        }
        return out;
    };

    // Skipped for a save alone, which does not ask for the running value to change. With no flags,
    // with apply, or with both, the item itself is read first.
    if (out.setFlags != SET_SAVE) {
        Check const c = check(item);
        // An item without a working get cannot prove or disprove the write, so the result is
        // Unconfirmed, not Failed. For a save with apply this returns before the fresh attach.
        if (c.answer.status == STS_NOT_IMPLEMENTED) {
            out.result = SetResult::Unconfirmed;
            out.warnings.push_back(fmt::format("{} cannot be read back; the value is sent, not confirmed", item.Title()));
            return out;
        }
        record(c, "item");
        // A mismatch is let pass for an item that the firmware applies and that lacks the runtime
        // flag: it may still show the old value, and the read after the fresh attach decides.
        if (!c.matches && !(AppliedByFirmwareOnly(item) && !runtime))
            return notTaken("item");
    }
    if (out.setFlags & SET_SAVE) {
        // The plug-in reads the firmware again when it attaches, so a value seen after this comes
        // from what was stored and not from what the old instance remembered.
        if (!session.Reattach(&error)) {
            out.result = SetResult::NoBoard;
            out.error = fmt::format("{} was written, but the plug-in could not be attached again to read it back: {}",
                item.Title(), error);
            return out;
        }
        // Looks up by id and not by the text the user typed, since an id in this form is never
        // tried as a name and so cannot be ambiguous.
        const Item* again = session.catalogue().Find(fmt::format("0x{:08X}", id), Purpose::Read, &error);
        if (!again) {
            out.result = SetResult::Failed;
            out.error = fmt::format("{} was written, but is not registered after a fresh attach", item.Title());
            return out;
        }
        Check const c = check(*again);
        if (c.answer.status == STS_NOT_IMPLEMENTED) {
            out.result = SetResult::Unconfirmed;
            out.warnings.push_back(fmt::format("{} cannot be read back; the value is sent, not confirmed", item.Title()));
            return out;
        }
        // Replaces what the earlier check of the item recorded, so after a save the outcome
        // reports the firmware's read-back.
        record(c, "firmware");
        // Tells "not visible yet" from "lost". If the item showed 5, 7 was saved and it still
        // shows 5, the result is Unconfirmed; if it shows 6, the write is reported as not taken.
        // Lists have no earlier answer to compare with, so a mismatch there goes straight to
        // notTaken.
        if (!c.matches && out.setFlags == SET_SAVE && !AppliedByFirmwareOnly(item) && before && before->Ok()
            && c.answer.Ok() && c.answer.value == before->value) {
            // The item shows what the hardware runs, which a saved value
            // changes only at the next power-on.
            out.result = SetResult::Unconfirmed;
            out.warnings.push_back(fmt::format("{} shows the value in use, {}; the saved {} cannot be read back before "
                                               "the next power-on (vboard reset)",
                item.Title(), out.readBackText, out.sentText));
            return out;
        }
        if (!c.matches)
            return notTaken("firmware");
    }
    out.result = SetResult::Done;
    return out;
}

int ExitCodeOf(SetResult result)
{
    switch (result) {
    // Unconfirmed exits as success because the item accepted the write; the doubt is told in a
    // warning.
    case SetResult::Done:
    case SetResult::Unconfirmed:
        return kOk;
    case SetResult::NotTaken:
    case SetResult::Failed:
        return kItemFailed;
    case SetResult::Refused:
        return kBadInput;
    case SetResult::NoBoard:
        return kNoBoard;
    }
    // Reached for a value outside the enumerators. The switch has no default, which lets a
    // compiler point out a result that was added but not handled.
    return kItemFailed;
}

std::string_view ResultName(SetResult result)
{
    switch (result) {
    case SetResult::Done:
        return "done";
    case SetResult::Unconfirmed:
        return "unconfirmed";
    case SetResult::NotTaken:
        return "not taken";
    case SetResult::Failed:
        return "failed";
    case SetResult::Refused:
        return "refused";
    case SetResult::NoBoard:
        return "no board";
    }
    return "?";
}

namespace {

// One pass of the per-entry ratio protocol: select and write each entry,
// then select the commit entry and write once more with the same flags,
// which moves the buffered ratios on. *step names the write that failed.
Answer RatioPass(const Item& ratio, const Item& select, const std::vector<EntryRatio>& entries, uint32_t setFlags,
    std::string* step)
{
    // The ratio write carries no entry number, so selecting has to come directly before it.
    // Entries {0, 32} and {1, 31} make six writes: select 0, ratio 32, select 1, ratio 31, select
    // 255, ratio 0.
    for (const auto& e : entries) {
        Answer answer = Set(select, e.entry, setFlags);
        if (!answer.Ok()) {
            *step = fmt::format("selecting entry {}", e.entry);
            // Leaves before the commit, so the ratios buffered so far in this pass are not moved
            // on by it.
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

} // namespace

// Writes the entries in one pass per flag and then reads each entry back. It never attaches the
// plug-in anew, so the references to the ratio item and the select item hold to the end.
SetOutcome SetRatioEntries(Session& session, const Item& ratio, const SetInput& request)
{
    SetOutcome out;
    out.kind = SetKind::RatioEntries;
    out.item = ratio;
    auto refuse = [&](std::string message) {
        out.result = SetResult::Refused;
        out.error = std::move(message);
        return out;
    };
    const auto selectId = EntrySelectOf(ratio.id);
    // SetItem has tested this already; the check covers a caller that comes with some other item.
    if (!selectId)
        return refuse(fmt::format("{} takes no ENTRY=RATIO pairs; nothing was written", ratio.Title()));
    std::string error;
    const Item* select = session.catalogue().Find(fmt::format("0x{:08X}", *selectId), Purpose::Write, &error);
    if (!select)
        return refuse(error);
    // The whole list is checked before the first write, so a mistake in the last pair leaves the
    // item untouched.
    auto entries = ParseEntryRatios(ratio, *select, request.value, &error);
    if (!entries)
        return refuse(fmt::format("{}; nothing was written", error));
    out.entries = *entries;
    out.setFlags = (request.save ? SET_SAVE : 0u) | (request.apply ? SET_APPLY : 0u);
    // Without a flag, a write would stay in the buffer and have no effect. For this item it is
    // therefore refused, where SetItem lets an ordinary write without flags through.
    if (out.setFlags == 0)
        return refuse(fmt::format(
            "{} only buffers ratios until a commit: give --save, --apply or both; nothing was written", ratio.Title()));
    out.sentText = request.value;

    // With both flags the plug-in would only apply (an apply wins), so the
    // ratios are saved in a pass of their own first, then applied.
    std::vector<uint32_t> passes;
    if (out.setFlags & SET_SAVE)
        passes.push_back(SET_SAVE);
    if (out.setFlags & SET_APPLY)
        passes.push_back(SET_APPLY);
    // At least one pass is certain, since empty flags were refused above, so the answer tested
    // after the loop comes from a real write.
    Answer answer;
    for (uint32_t flags : passes) {
        answer = RatioPass(ratio, *select, *entries, flags, &out.failedStep);
        if (!answer.Ok()) {
            // Names the pass that stopped. If that is SET_APPLY after SET_SAVE, the saving pass
            // had already finished.
            out.failedFlags = flags;
            break;
        }
    }
    out.answer = answer;
    if (!answer.Ok()) {
        out.result = SetResult::Failed;
        out.error = fmt::format("set {}: {} with {} failed: {}", ratio.Title(), out.failedStep, SetFlagsText(out.failedFlags),
            StatusName(answer.status));
        return out;
    }
    for (const auto& e : *entries) {
        // One item shows all entries, one at a time, so each must be selected before it is read.
        // Flags of 0 select without saving or applying. If selecting fails, its answer stands in
        // for the reading, which would otherwise belong to another entry.
        Answer const selected = Set(*select, e.entry, 0);
        out.entryReadBack.push_back({ e.entry, selected.Ok() ? Get(ratio) : selected });
    }
    out.readBackFrom = "item";
    // The values are put into the text for the user to see and are not compared with the request;
    // Done here means that the writes were accepted.
    for (const auto& b : out.entryReadBack)
        out.readBackText += fmt::format("{}{}={}", out.readBackText.empty() ? "" : ",", b.entry,
            b.answer.Ok() ? FormatValue(ratio, b.answer.value) : StatusName(b.answer.status));
    out.result = SetResult::Done;
    return out;
}

SetOutcome SetFanRequest(Session& session, const Item& item, const SetInput& request)
{
    SetOutcome out;
    out.kind = SetKind::FanRequest;
    out.item = item;
    // Refused is the starting value so that the early returns need only a message. It changes once
    // the request has been sent.
    out.result = SetResult::Refused;
    std::string error;
    std::optional<int32_t> requestedMode;
    if (IsLowSpeedSwitch(item.id)) {
        auto bytes = ParseLowSpeedRequest(request.value, &error);
        if (!bytes) {
            out.error = fmt::format("{}; nothing was written", error);
            return out;
        }
        out.lowSpeed = std::array<uint8_t, 2> { (*bytes)[0], (*bytes)[1] };
        out.sentText = fmt::format("switch {}, mode {}", (*bytes)[0], (*bytes)[1]);
        // Kept for the comparison after the read-back, because the request's bytes go out of scope
        // with this block.
        requestedMode = RequestedMode(*bytes);
        out.answer = SetRequest(item, bytes->data(), uint32_t(bytes->size()));
    } else if (IsMultiSourceSwitch(item.id)) {
        auto words = ParseSourceRequest(session.catalogue(), request.value, &error);
        if (!words) {
            out.error = fmt::format("{}; nothing was written", error);
            return out;
        }
        // The first word is the fan and the last one ends the list, so the sources lie between
        // them: four words are one fan with two sources, sent as 16 bytes.
        out.fan = uint32_t((*words)[0]);
        out.sources.assign(words->begin() + 1, words->end() - 1);
        out.sentText = fmt::format("{}: {}", FanLabel(*out.fan), SourcesText(session.catalogue(), out.sources));
        out.answer = SetRequest(item, words->data(), uint32_t(4 * words->size()));
    } else {
        out.error = fmt::format("{} takes no fan request; nothing was written", item.Title());
        return out;
    }
    if (!out.answer->Ok()) {
        out.result = SetResult::Failed;
        out.error = fmt::format("set {} to {} failed: {}", item.Title(), out.sentText, StatusName(out.answer->status));
        return out;
    }
    // Provisional for a source list: the read-back below may still turn it into Failed or
    // NotTaken.
    out.result = SetResult::Done;
    if (request.save)
        out.warnings.push_back(fmt::format("--save has no effect on {}: it keeps no firmware setting; the request "
                                           "applied lasts until the next power cycle",
            item.Title()));

    if (out.lowSpeed) {
        // A switch reports the mode its header senses. A header that is stuck
        // (or has no lines to switch) keeps its mode although the set succeeded.
        out.readBack = Get(item);
        out.readBackFrom = "item";
        out.readBackText = out.readBack->Ok() ? FormatValue(item, out.readBack->value) : StatusName(out.readBack->status);
        // A different mode gives a warning and leaves the result at Done, because the request
        // itself was accepted. A failed read is shown by its status name in the text.
        if (out.readBack->Ok() && requestedMode && out.readBack->value != *requestedMode)
            out.warnings.push_back(fmt::format("the header reads {} mode after {} was asked: it did not switch",
                ModeName(out.readBack->value), ModeName(*requestedMode)));
        return out;
    }
    // A warning for this fan ends the work here, without a read-back or a record of the list.
    if (std::string warning = SourceListWarning(*out.fan); !warning.empty()) {
        out.warnings.push_back(std::move(warning));
        return out;
    }
    // A fan with a header keeps the list: it must read back as sent.
    for (const auto& list : GetAllSources(item)) {
        // The item answers with the lists of several fans; the one that was written is picked out.
        if (list.fan != *out.fan)
            continue;
        out.readBackFrom = "item";
        out.readBackText = list.answer.Ok() ? SourcesText(session.catalogue(), list.answer.data) : StatusName(list.answer.status);
        if (!list.answer.Ok()) {
            out.result = SetResult::Failed;
            out.error = fmt::format("{} was written, but reading {}'s list back answered {}", item.Title(), FanLabel(*out.fan),
                out.readBackText);
        } else if (list.answer.data != out.sources) {
            // The vectors are compared element by element, so the same sources in another order
            // count as not taken.
            out.result = SetResult::NotTaken;
            out.error = fmt::format("{} did not take {}: the list reads back {}", item.Title(), out.sentText, out.readBackText);
        }
    }
    // Later runs of boardctl load the plug-in without the list: they show it
    // from boardctl's record until the board's next power cycle.
    if (out.result == SetResult::Done) {
        // Runs after the comparison, so a list the item did not take is not recorded. A failure to
        // record is a warning, since the set itself has worked.
        if (std::string why; !RecordSources(session, *out.fan, out.sources, &why))
            out.warnings.push_back(fmt::format("the list is set, but later runs will not show it: {}", why));
    }
    return out;
}

} // namespace boardctl
