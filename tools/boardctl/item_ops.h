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

struct SetOutcome {
    SetResult result = SetResult::Refused;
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
};

// Runs the pipeline above. The session may be attached again (its catalogue
// then holds new items); pointers into the old catalogue are then stale.
[[nodiscard]] SetOutcome SetItem(Session& session, const SetInput& request);

// boardctl's exit code for an outcome (exit_codes.h).
[[nodiscard]] int ExitCodeOf(SetResult result);
// "done", "unconfirmed", "not taken", "failed", "refused", "no board".
[[nodiscard]] std::string_view ResultName(SetResult result);

} // namespace boardctl
