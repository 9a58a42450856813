// The set of one item, from what a user typed to a confirmed outcome, shared
// by the command line and any other front end (a web console serialises the
// outcome as JSON). Nothing here prints.
//
//   SetInput request { .item = "Fast Boot", .value = "Enabled", .save = true };
//   SetOutcome outcome = SetItem(session, request);
//   // outcome.result: Done, NotTaken, Refused, ...; outcome.readBack: what the source reads
//
// The pipeline: find the item (an id, or a name that fits exactly one item);
// turn the value into the index the item takes (ParseSetValue); refuse,
// before anything is written, a value the item's range or the width of its
// field cannot hold, a read-only item without force, and flags that cannot
// take effect for the item; write; then confirm from the source: an applied
// (or runtime) value by reading the item again, a saved one by a fresh attach
// of the plug-in, which reads the firmware again. A value that reads back
// otherwise is NotTaken, with what reads back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boardctl/host.h"

namespace boardctl {

// The values an item without a declared range can hold: the width of the
// firmware field or register behind it. Nullopt when the host knows none
// (the item then takes any 32-bit value).
struct FieldLimits {
    int64_t min = 0;
    int64_t max = 0;
};
[[nodiscard]] std::optional<FieldLimits> FieldLimitsOf(const Item& item);

// Whether the item's value only takes effect through the firmware (a stored
// setting the firmware applies at power-on): SET_APPLY alone does nothing.
[[nodiscard]] bool AppliedByFirmwareOnly(const Item& item);
// Whether the item acts on the hardware at once and keeps no firmware
// setting that power-on applies: its value lasts until the next power cycle.
[[nodiscard]] bool AppliedAtOnceOnly(const Item& item);
// Why a set with these flags is refused for such an item: --save without
// --apply would keep nothing (and the item would apply the value anyway).
// With --apply as well the value is applied and the save is warned about.
[[nodiscard]] std::optional<std::string> SaveRefusal(const Item& item, bool save, bool apply);

// VALUE as typed, turned into the index to send:
//   - an option label, as the item lists it (any case);
//   - "#N": the index N itself;
//   - a number, maybe with a unit ("45", "1.2", "1.2V", "1200mV", "100MHz"):
//     a value in the item's units wherever the item has a range of values,
//     else (a plain index range) the index, else (no range) the raw value,
//     checked against the field's width.
// Nullopt with a message naming the limits when the value does not fit.
[[nodiscard]] std::optional<int32_t> ParseSetValue(const Item& item, std::string_view text, std::string* error);
// An index given as such (#N or --index N), checked against the item's range.
[[nodiscard]] std::optional<int32_t> CheckIndex(const Item& item, int64_t index, std::string* error);

// The values `set` takes, in the words `list` shows: "8 .. 50, step 1",
// "#0 .. #6", "0 .. 255", labels "Disabled | Enabled"; "-" for none.
[[nodiscard]] std::string AcceptedValues(const Item& item);

struct SetInput {
    std::string item;             // id or name
    std::string value;            // as typed; ignored when index is given
    std::optional<int64_t> index; // --index N
    bool save = false;
    bool apply = false;
    bool force = false; // send a write to a read-only item anyway
};

enum class SetResult {
    Done,        // written and read back as sent
    Unconfirmed, // written; the item cannot be read back (write-only)
    NotTaken,    // written, but the source reads back another value
    Failed,      // the item answered a failure status, or the read-back failed
    Refused,     // nothing was written: unknown item, bad value or flags
    NoBoard,     // the plug-in could not be attached again for the read-back
};

// Which of the set paths a request took: a value (an index or KEY=VALUE
// pairs), per-entry turbo ratios (ENTRY=RATIO pairs on a ratio item), or a
// fan request (a low-speed switch's bytes, a fan's temperature sources).
enum class SetKind {
    Value,
    RatioEntries,
    FanRequest,
};

struct EntryReadBack {
    int32_t entry = 0;
    Answer answer; // the ratio item with the entry selected
};

struct SetOutcome {
    SetResult result = SetResult::Refused;
    SetKind kind = SetKind::Value;
    std::optional<Item> item; // the item as found (its callbacks belong to the attach that found it)
    std::optional<int32_t> sent;      // single-valued items: the index sent
    std::vector<SubItemValue> pairs;  // list items: the sub-item indexes sent
    std::string sentText; // the value sent as a user reads it
    uint32_t setFlags = 0;
    std::optional<Answer> answer; // what the set callback answered
    // What reads back, from where: "item" (read again) or "firmware" (a fresh
    // attach of the plug-in).
    std::optional<Answer> readBack;
    std::string readBackText;
    std::string readBackFrom;
    std::string error;                 // why Refused, Failed, NotTaken or NoBoard
    std::vector<std::string> warnings; // things worth telling that do not fail the set

    // Ratio entries: what was sent, what each entry reads after the commit,
    // and, when a write failed, which one and with which flags.
    std::vector<EntryRatio> entries;
    std::vector<EntryReadBack> entryReadBack;
    std::string failedStep;
    uint32_t failedFlags = 0;

    // Fan requests: the switch and mode bytes of a low-speed switch, or the
    // fan and the sources of a source list.
    std::optional<std::array<uint8_t, 2>> lowSpeed;
    std::optional<uint32_t> fan;
    std::vector<uint32_t> sources;
};

// Runs the pipeline above; a ratio item given ENTRY=RATIO pairs and the fan
// request items take their own paths (SetRatioEntries, SetFanRequest). The session may be attached again (its catalogue
// then holds new items); pointers into the old catalogue are then stale.
[[nodiscard]] SetOutcome SetItem(Session& session, const SetInput& request);

// set RATIO-ITEM ENTRY=RATIO[,...]: each entry selected and written (the
// plug-in buffers the ratio), then the commit entry selected and written
// once more with the same flags; with both flags a save pass, then an apply
// pass. Each entry is read back after. The whole sequence runs on this one
// attach, since the plug-in's selection and buffers last only as long as it
// is loaded.
[[nodiscard]] SetOutcome SetRatioEntries(Session& session, const Item& ratio, const SetInput& request);
// A low-speed switch request ("off pwm") or a source list ("SYS: CPU, ...")
// written through the set callback; a switch reads back the mode its header
// senses, a source list for a fan with a header reads back its list.
[[nodiscard]] SetOutcome SetFanRequest(Session& session, const Item& item, const SetInput& request);

// boardctl's exit code for an outcome (exit_codes.h).
[[nodiscard]] int ExitCodeOf(SetResult result);
// "done", "unconfirmed", "not taken", "failed", "refused", "no board".
[[nodiscard]] std::string_view ResultName(SetResult result);

} // namespace boardctl
