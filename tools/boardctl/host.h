// The host side of the plug-in: the catalogue of registered items with their
// descriptors, lookup by id or name, reads and writes through the item
// callbacks, and the translation between what a user types and the index an
// item takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_records.h"
#include "tools/boardctl/units.h"

namespace boardctl {

// Whether a status answers an operation as done (STS_IS_DEFAULT may be OR-ed on).
[[nodiscard]] constexpr bool IsSuccess(int32_t status) { return (status & ~STS_IS_DEFAULT) == STS_SUCCESS; }
// "STS_SUCCESS", "STS_SUCCESS|STS_IS_DEFAULT", "STS_NOT_IMPLEMENTED", ...; hex for codes we do not know.
[[nodiscard]] std::string StatusName(int32_t status);

struct FlagName {
    uint32_t bit;
    std::string_view shortName; // for tables
    std::string_view longName;  // for scripts
};
[[nodiscard]] std::span<const FlagName> FlagNames();
// "RO MON", or "-" when no flag is set.
[[nodiscard]] std::string ShortFlags(uint32_t flags);

// The fan low-speed switches (fan_items.h).
[[nodiscard]] bool IsLowSpeedSwitch(uint32_t id);

// A registered item as the host sees it: its descriptor, copied out through
// the info callback, and its three callbacks.
struct Item {
    uint32_t id = 0;
    std::optional<std::string> name;
    uint32_t flags = 0;
    int32_t defaultValue = 0;
    uint32_t rangeStart = 0;
    uint32_t rangeStep = 0;
    uint32_t rangeCount = 0;
    std::vector<std::string> options;
    int32_t displayMin = 0;
    int32_t displayMax = 0;
    Range range;
    qelma::Registration callbacks {};

    [[nodiscard]] bool IsHeader() const { return IsHeaderId(id); }
    [[nodiscard]] bool IsReadOnly() const { return (flags & ITEM_FLAG_READ_ONLY) != 0; }
    // Sensor items answer readings in their unit rather than indexes; they are
    // the live readings that carry a display range.
    [[nodiscard]] bool IsReading() const { return (flags & ITEM_FLAG_MONITOR) != 0 && displayMax > displayMin; }
    // Composite items pass a list of 32-bit words in the record's data buffer;
    // the fan low-speed switches take a request there but answer a plain value.
    [[nodiscard]] bool IsList() const { return KindOf(id) == static_cast<uint8_t>(Kind::Composite) && !IsLowSpeedSwitch(id); }
    // "Item flag", or "(unnamed)" for items whose descriptor has no name.
    [[nodiscard]] std::string Label() const;
    // 0x00060001 "Item flag"
    [[nodiscard]] std::string Title() const;
};

// What a get or set callback answered.
struct Answer {
    int32_t status = STS_UNSET;
    int32_t value = 0;
    std::vector<uint32_t> data; // list-valued items: the words delivered

    [[nodiscard]] bool Ok() const { return IsSuccess(status); }
    [[nodiscard]] bool IsDefault() const { return Ok() && (status & STS_IS_DEFAULT) != 0; }
};

// One entry of the sub-item table that list-valued voltage items deliver.
struct SubItem {
    int32_t key = 0;
    int32_t value = 0;
    uint32_t flags = 0;
    int32_t defaultValue = 0;
    Range range;
};

// Decodes a table of seven-word sub-items ended by a word of -1; nullopt when
// the words are not such a table.
[[nodiscard]] std::optional<std::vector<SubItem>> DecodeSubItems(uint32_t parentId, std::span<const uint32_t> words);

// What the item is looked up for. A name that fits two items (a setting and
// the reading of the same name) is refused either way: give the id.
enum class Purpose {
    Read,
    Write,
};

class Catalogue {
public:
    // Asks every registration for its descriptor, in registration order.
    [[nodiscard]] static Catalogue FromRegistrations(std::span<const qelma::Registration> registrations);

    [[nodiscard]] const std::vector<Item>& Items() const { return items_; }

    // ITEM as typed: an id ("0x00060001", "0x60001" or eight hex digits
    // "00060001") or a name, exact but without regard to case. Null with a
    // message when nothing or more than one item fits.
    [[nodiscard]] const Item* Find(std::string_view spec, Purpose purpose, std::string* error) const;

private:
    std::vector<Item> items_;
};

// Reads an item through its get callback. List-valued items get a buffer,
// enlarged while they answer STS_BUFFER_TOO_SMALL.
[[nodiscard]] Answer Get(const Item& item);
// Writes an index through the set callback with SET_SAVE and SET_APPLY as given.
[[nodiscard]] Answer Set(const Item& item, int32_t value, uint32_t setFlags);

// VALUE as typed for a single-valued item: ParseSetValue (item_ops.h).

// "KEY=VALUE[,KEY=VALUE...]" as typed, split into its pairs (blanks around
// the parts are dropped). Nullopt with a message when a pair has no "=", an
// empty side, or a key given twice.
struct TextPair {
    std::string key;
    std::string value;
};
[[nodiscard]] std::optional<std::vector<TextPair>> SplitPairs(std::string_view text, std::string* error);

// The per-entry turbo ratio items: the host picks an entry with the item's
// core-select item, writes the ratio (buffered in the plug-in), and commits
// the buffered ratios by selecting kCommitEntry and writing once more with
// the same flags. The core-select item of a ratio item, or nullopt for any
// other item.
[[nodiscard]] std::optional<uint32_t> EntrySelectOf(uint32_t ratioId);
inline constexpr int32_t kCommitEntry = 0xFF;
inline constexpr uint32_t kRatioEntries = 8; // the ratio registers hold eight entries

struct EntryRatio {
    int32_t entry = 0;
    int32_t index = 0; // the index sent: ratio - the item's first ratio
};
// "ENTRY=RATIO[,...]" for a ratio item: the entry a whole number below the
// select item's core count and eight, the ratio as the item shows it (a
// whole number within its range).
[[nodiscard]] std::optional<std::vector<EntryRatio>> ParseEntryRatios(const Item& ratio, const Item& select,
    std::string_view text, std::string* error);

// Sub-item names of the list-valued adaptive voltages, by key; empty for
// keys without one.
[[nodiscard]] std::string_view SubItemName(int32_t key);

struct SubItemValue {
    int32_t key = 0;
    int32_t index = 0;
};
// "KEY=VALUE[,...]" for a list-valued item whose sub-items a get delivered:
// KEY a sub-item's key or name, VALUE an index into that sub-item's range or
// a voltage in mV or V ("1200mV", "1.2V"), checked against the range.
[[nodiscard]] std::optional<std::vector<SubItemValue>> ParseSubItemValues(const Item& item,
    std::span<const SubItem> subs, std::string_view text, std::string* error);

// Writes a list-valued item: the key/value pairs in the record's data buffer,
// ended by the terminator key, dataSize the bytes of the whole list.
[[nodiscard]] Answer SetList(const Item& item, std::span<const SubItemValue> pairs, uint32_t setFlags);

// A value the item answered, as a user reads it: the label of an option, a
// reading or a range value in units, or the plain number.
[[nodiscard]] std::string FormatValue(const Item& item, int32_t value);

// The board and the loaded plug-in.
struct SessionOptions {
    std::string boardDir;   // empty: the board's default directory
    std::string pluginPath; // empty: DefaultPluginPath()
    bool trace = false;     // echo the plug-in's trace lines to stderr
    bool hardware = false;  // run on the hardware library instead of a virtual board
    bool hardwareWrites = false; // let writes reach a machine that is not the supported board
};

// Where the plug-in is looked for: $BOARDCTL_PLUGIN, the build's own copy,
// then next to this program.
[[nodiscard]] std::string DefaultPluginPath();

class Session {
public:
    // Selects the board, then loads the plug-in,
    // whose attach routine builds and registers its items.
    [[nodiscard]] static std::unique_ptr<Session> Open(const SessionOptions& options, std::string* error);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] const Catalogue& catalogue() const { return catalogue_; }
    [[nodiscard]] const std::string& boardDir() const { return boardDir_; }
    [[nodiscard]] const std::string& pluginPath() const { return pluginPath_; }

    // Unloads the plug-in, opens the board anew and loads the plug-in again,
    // as a new process would: its attach routine reads the firmware again.
    // The catalogue is rebuilt, so earlier Item pointers are stale after it.
    [[nodiscard]] bool Reattach(std::string* error);

private:
    Session() = default;
    bool Load(std::string* error);
    void Unload();

    void* library_ = nullptr;
    std::string boardDir_;
    std::string pluginPath_;
    Catalogue catalogue_;
};

} // namespace boardctl
