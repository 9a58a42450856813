// Item ids, value kinds and units: how a host turns a descriptor's range
// (rangeStart with its display scale code, rangeStep, rangeCount) into real
// units, and a value typed by the user ("1.2V", "100MHz") back into an index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boardctl {

// Bits 31-24 of an item id.
[[nodiscard]] constexpr uint8_t GroupOf(uint32_t id) { return static_cast<uint8_t>(id >> 24); }
// Bits 23-16 of an item id: the kind of value the item carries.
[[nodiscard]] constexpr uint8_t KindOf(uint32_t id) { return static_cast<uint8_t>(id >> 16); }
// Every group's header item is the group number followed by 0x0600A0.
[[nodiscard]] constexpr bool IsHeaderId(uint32_t id) { return (id & 0x00FFFFFFu) == 0x000600A0u; }

enum class Kind : uint8_t {
    Frequency = 0x01,
    Voltage = 0x02,
    Temperature = 0x03,
    FanSpeed = 0x04,
    Plain = 0x06,
    Switch = 0x07,
    OptionList = 0x08,
    Composite = 0x0D,
};

// Display name of an item group, or an empty view for a group we do not know.
[[nodiscard]] std::string_view GroupName(uint8_t group);

// The unit of an item's numbers: one raw count is 10^exponent of `symbol`.
// Kinds without a unit have an empty symbol and exponent 0.
struct Unit {
    std::string_view symbol;
    int exponent = 0;

    [[nodiscard]] bool HasSymbol() const { return !symbol.empty(); }
};

// The unit of an item of this id whose rangeStart carries this display scale code.
[[nodiscard]] Unit UnitFor(uint32_t id, int8_t scale);

// A descriptor's range, decoded. Index i stands for first + i × step, for i
// from 0 to count − 1.
struct Range {
    int8_t scale = 0;   // bits 31-24 of rangeStart, signed
    int32_t first = 0;  // bits 23-0 of rangeStart, signed
    uint32_t step = 0;
    uint32_t count = 0;
    Unit unit;
    int decimals = 0;   // digits after the point that show every value of the grid exactly

    // A range of values that indexes stand for. Items with a count but no step
    // take plain indexes; items with no count declare no range at all.
    [[nodiscard]] bool HasGrid() const { return count > 0 && step > 0; }
    [[nodiscard]] int64_t RawAt(int64_t index) const { return first + index * static_cast<int64_t>(step); }
    [[nodiscard]] int64_t LastRaw() const { return RawAt(static_cast<int64_t>(count) - 1); }
};

[[nodiscard]] Range DecodeRange(uint32_t id, uint32_t rangeStart, uint32_t rangeStep, uint32_t rangeCount);

// raw × 10^unit.exponent with at least `decimals` digits after the point (more
// when the value needs them), followed by the unit symbol: "1.200 V", "-0.635 V".
[[nodiscard]] std::string FormatRaw(int64_t raw, const Unit& unit, int decimals);

// A decimal number held exactly: mantissa × 10^exponent.
struct Decimal {
    int64_t mantissa = 0;
    int exponent = 0;
};

// What the user typed as a value: a number, maybe with a fraction, maybe with
// a unit suffix.
struct Quantity {
    Decimal number;
    bool hasPoint = false;
    std::string suffix; // trimmed; empty when none
};

// Parses "[+-]digits[.digits][ ]suffix" or "[+-]0xHEX". Nullopt when the text
// does not start with a number or the number does not fit.
[[nodiscard]] std::optional<Quantity> ParseQuantity(std::string_view text);

// The power of ten a suffix means relative to the unit ("mV" is -3 for "V"),
// or nullopt when the suffix is not a spelling of that unit. Case-insensitive.
[[nodiscard]] std::optional<int> SuffixExponent(const Unit& unit, std::string_view suffix);

// The raw count that a quantity in the unit (scaled by its suffix) stands for,
// or nullopt with a reason when it is not a whole number of counts.
[[nodiscard]] std::optional<int64_t> QuantityToRaw(const Decimal& number, int suffixExponent, const Unit& unit,
    std::string* error);

// The index whose value is `raw`, or nullopt with a reason (outside the range,
// or between two of its values).
[[nodiscard]] std::optional<int64_t> IndexOfRaw(const Range& range, int64_t raw, std::string* error);

// "1.000 V .. 1.800 V, step 0.005 V (161 values)"; "-" for an item without a range.
[[nodiscard]] std::string DescribeRange(const Range& range);

} // namespace boardctl
