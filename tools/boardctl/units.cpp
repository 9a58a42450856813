#include "tools/boardctl/units.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include "tools/text/numbers.h"
#include "tools/text/text.h"

namespace boardctl {
namespace {

struct GroupRow {
    uint8_t group;
    std::string_view name;
};

constexpr GroupRow kGroups[] = {
    { 0x00, "System" },
    { 0x03, "CPU tuning" },
    { 0x04, "Fan control" },
    { 0x06, "Hardware monitor" },
    { 0x09, "Overclocking profile" },
    { 0x0B, "Power options" },
    { 0x0E, "Voltage regulator" },
    { 0x10, "Boot" },
    { 0x11, "Watchdog" },
    { 0x13, "LED" },
};

// How the numbers of a kind of value read, by the display scale code that
// rangeStart carries. A (kind, scale) pair without a row of its own takes the
// kind's row for scale 0 with the decimal point shifted by the scale code.
struct UnitRow {
    Kind kind;
    int8_t scale;
    std::string_view symbol;
    int exponent; // one raw count is 10^exponent of the symbol
};

constexpr UnitRow kUnitRows[] = {
    // Frequencies without a scale code count whole MHz.
    { Kind::Frequency, 0, "MHz", 0 },
    // NOTE: "BCLK Frequency" carries scale code -1 but counts kHz
    // (first value 40000 is 40.000 MHz), so it needs a row of its own.
    { Kind::Frequency, -1, "MHz", -3 },
    // "CPU Graphics Frequency": the graphics ratio, scale code +2, 100 MHz a count.
    { Kind::Frequency, 2, "MHz", 2 },
    // Voltage settings set up by their constructor and all monitor readings: mV.
    { Kind::Voltage, 0, "V", -3 },
    // External rails of the CPU group, scale code -2: counts of 10 µV.
    { Kind::Voltage, -2, "V", -5 },
    // Temperature readings: tenths of a degree Celsius.
    { Kind::Temperature, 0, "°C", -1 },
    // Fan and pump speed readings: revolutions per minute.
    { Kind::FanSpeed, 0, "RPM", 0 },
};

// Spellings of each unit a user may type, and the power of ten each means
// relative to the unit. Matched without regard to case, so no two spellings
// of a unit may differ by case alone.
struct SuffixRow {
    std::string_view symbol;
    std::string_view suffix;
    int exponent;
};

constexpr SuffixRow kSuffixes[] = {
    { "V", "V", 0 },
    { "V", "mV", -3 },
    { "V", "uV", -6 },
    { "V", "µV", -6 },
    { "MHz", "MHz", 0 },
    { "MHz", "kHz", -3 },
    { "MHz", "GHz", 3 },
    { "MHz", "Hz", -6 },
    { "°C", "°C", 0 },
    { "°C", "C", 0 },
    { "°C", "degC", 0 },
    { "RPM", "RPM", 0 },
};

int TrailingDecimalZeros(uint64_t value)
{
    int zeros = 0;
    while (value != 0 && value % 10 == 0) {
        value /= 10;
        ++zeros;
    }
    return zeros;
}

constexpr int kMaxPow10 = 18;

uint64_t Pow10(int n)
{
    uint64_t result = 1;
    for (int i = 0; i < n; ++i)
        result *= 10;
    return result;
}

} // namespace

std::string_view GroupName(uint8_t group)
{
    for (const auto& row : kGroups)
        if (row.group == group)
            return row.name;
    return {};
}

Unit UnitFor(uint32_t id, int8_t scale)
{
    auto kind = static_cast<Kind>(KindOf(id));
    const UnitRow* base = nullptr;
    for (const auto& row : kUnitRows) {
        if (row.kind != kind)
            continue;
        if (row.scale == scale)
            return { row.symbol, row.exponent };
        if (row.scale == 0)
            base = &row;
    }
    if (base)
        return { base->symbol, base->exponent + scale };
    // Kinds without a unit are plain numbers; a scale code still moves their point.
    return { {}, scale };
}

Range DecodeRange(uint32_t id, uint32_t rangeStart, uint32_t rangeStep, uint32_t rangeCount)
{
    Range range;
    range.scale = static_cast<int8_t>(rangeStart >> 24);
    uint32_t first = rangeStart & 0x00FFFFFFu;
    range.first = (first & 0x00800000u) ? static_cast<int32_t>(first | 0xFF000000u) : static_cast<int32_t>(first);
    range.step = rangeStep;
    range.count = rangeCount;
    range.unit = UnitFor(id, range.scale);

    // Show as many digits after the point as the finest value of the grid needs.
    if (range.unit.exponent < 0) {
        uint64_t grain = static_cast<uint64_t>(std::llabs(range.first));
        if (range.count > 1)
            grain = std::gcd(grain, static_cast<uint64_t>(range.step));
        int zeros = grain == 0 ? -range.unit.exponent : TrailingDecimalZeros(grain);
        range.decimals = std::max(0, -range.unit.exponent - zeros);
    }
    return range;
}

std::string FormatRaw(int64_t raw, const Unit& unit, int decimals)
{
    std::string number;
    if (unit.exponent >= 0) {
        // The zeros are appended as text: raw × 10^exponent may not fit 64 bits.
        number = raw == 0 ? std::string("0") : fmt::format("{}", raw) + std::string(size_t(std::min(unit.exponent, kMaxPow10)), '0');
    } else {
        int places = std::min(-unit.exponent, kMaxPow10);
        uint64_t magnitude = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
        uint64_t scale = Pow10(places);
        std::string fraction = fmt::format("{:0{}}", magnitude % scale, places);
        size_t keep = fraction.size();
        while (keep > static_cast<size_t>(std::max(decimals, 0)) && fraction[keep - 1] == '0')
            --keep;
        fraction.resize(keep);
        number = fmt::format("{}{}{}{}", raw < 0 ? "-" : "", magnitude / scale, fraction.empty() ? "" : ".", fraction);
    }
    if (unit.HasSymbol())
        return fmt::format("{} {}", number, unit.symbol);
    return number;
}

std::optional<Quantity> ParseQuantity(std::string_view text)
{
    text = text::TrimBlanks(text);
    Quantity quantity;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }

    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Hexadecimal: a whole number of up to eight digits, nothing after it.
        auto const hex = text::ParseNumber(text, { .base = text::Base::HexPrefix, .maxDigits = 8 });
        if (!hex)
            return std::nullopt;
        quantity.number.mantissa = negative ? -static_cast<int64_t>(*hex) : static_cast<int64_t>(*hex);
        return quantity;
    }

    uint64_t mantissa = 0;
    size_t pos = 0;
    bool sawDigit = false;
    int fractionDigits = 0;
    int significant = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '.') {
            if (quantity.hasPoint)
                break;
            quantity.hasPoint = true;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        sawDigit = true;
        if (quantity.hasPoint)
            ++fractionDigits;
        if (mantissa == 0 && c == '0')
            continue; // leading zeros do not count against the width
        if (++significant > kMaxPow10)
            return std::nullopt;
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!sawDigit)
        return std::nullopt;
    quantity.number.exponent = -fractionDigits;
    quantity.number.mantissa = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    quantity.suffix = std::string(text::TrimBlanks(text.substr(pos)));
    return quantity;
}

std::optional<int> SuffixExponent(const Unit& unit, std::string_view suffix)
{
    suffix = text::TrimBlanks(suffix);
    if (suffix.empty())
        return 0;
    for (const auto& row : kSuffixes)
        if (row.symbol == unit.symbol && text::EqualsNoCase(row.suffix, suffix))
            return row.exponent;
    return std::nullopt;
}

std::optional<int64_t> QuantityToRaw(const Decimal& number, int suffixExponent, const Unit& unit, std::string* error)
{
    int shift = number.exponent + suffixExponent - unit.exponent;
    if (number.mantissa == 0)
        return 0;
    if (shift >= 0) {
        int64_t raw = number.mantissa;
        for (int i = 0; i < shift; ++i) {
            if (__builtin_mul_overflow(raw, 10, &raw)) {
                if (error)
                    *error = "the value is far outside any range";
                return std::nullopt;
            }
        }
        return raw;
    }
    if (-shift > kMaxPow10 || number.mantissa % static_cast<int64_t>(Pow10(-shift)) != 0) {
        if (error)
            *error = fmt::format("the value is finer than the item's resolution of {}",
                FormatRaw(1, unit, 0));
        return std::nullopt;
    }
    return number.mantissa / static_cast<int64_t>(Pow10(-shift));
}

std::optional<int64_t> IndexOfRaw(const Range& range, int64_t raw, std::string* error)
{
    if (!range.HasGrid()) {
        if (error)
            *error = "the item declares no range of values";
        return std::nullopt;
    }
    int64_t distance = raw - range.first;
    int64_t span = static_cast<int64_t>(range.count - 1) * range.step;
    if (distance < 0 || distance > span) {
        if (error)
            *error = fmt::format("{} is outside the range {} .. {}", FormatRaw(raw, range.unit, range.decimals),
                FormatRaw(range.first, range.unit, range.decimals), FormatRaw(range.LastRaw(), range.unit, range.decimals));
        return std::nullopt;
    }
    if (distance % range.step != 0) {
        if (error)
            *error = fmt::format("{} lies between two values of the range (step {}; nearest {} and {})",
                FormatRaw(raw, range.unit, range.decimals), FormatRaw(range.step, range.unit, 0),
                FormatRaw(range.RawAt(distance / range.step), range.unit, range.decimals),
                FormatRaw(range.RawAt(distance / range.step + 1), range.unit, range.decimals));
        return std::nullopt;
    }
    return distance / range.step;
}

std::string DescribeRange(const Range& range)
{
    if (range.count == 0)
        return "-";
    if (range.step == 0)
        return fmt::format("index 0 .. {}", range.count - 1);
    std::string first = FormatRaw(range.first, range.unit, range.decimals);
    if (range.count == 1)
        return fmt::format("{} (1 value)", first);
    return fmt::format("{} .. {}, step {} ({} values)", first, FormatRaw(range.LastRaw(), range.unit, range.decimals),
        FormatRaw(range.step, range.unit, 0), range.count);
}

} // namespace boardctl
