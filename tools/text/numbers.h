// Reading numbers from text, for every tool: one reader of whole numbers and
// one of hex byte strings, on std::from_chars. The tools' inputs differ in
// their base, prefix, sign, width and padding; a NumberFormat names each
// difference, and each caller states its own.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

enum class Base : uint8_t {
    Decimal,
    Hex,       // hex digits, without a prefix
    HexPrefix, // "0x" or "0X" and at least one hex digit
    Prefixed,  // "0x" or "0X" and hex digits, else decimal
    C,         // as the C library's base 0: "0x" hex, a leading 0 octal, else decimal
};

enum class Blanks : uint8_t {
    None,
    Leading, // white space before the number (the C library's readers skip it)
    Both,    // white space at either end
};

enum class Sign : uint8_t {
    None,
    Signed, // a leading + or -; the signed value must be in range, so "-0" is the only negative that is
    Wraps,  // a leading + or -; - negates modulo 2^64, as strtoull does
};

struct NumberFormat {
    Base base = Base::Decimal;
    Blanks blanks = Blanks::None;
    Sign sign = Sign::None;
    unsigned maxDigits = 0; // the most digits after any prefix, leading zeros included; 0: any
    uint64_t max = UINT64_MAX;
};

// A number at the start of a text, and the text after its digits.
struct NumberPrefix {
    uint64_t value;
    std::string_view rest;
};

namespace detail {

[[nodiscard]] inline bool IsWhiteSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

[[nodiscard]] inline bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "0x" or "0X" and a hex digit: a "0x" with no digit after it is a 0 followed by an x.
[[nodiscard]] inline bool StartsHex(std::string_view text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && IsHexDigit(text[2]);
}

} // namespace detail

// The number at the start of text (after the blanks and sign the format
// allows); null when there are no digits, too many, or the value is out of
// range. What follows the digits is the caller's.
[[nodiscard]] inline std::optional<NumberPrefix> ParseNumberPrefix(std::string_view text, const NumberFormat& format)
{
    if (format.blanks != Blanks::None)
        while (!text.empty() && detail::IsWhiteSpace(text.front()))
            text.remove_prefix(1);
    bool negative = false;
    if (format.sign != Sign::None && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    switch (format.base) {
    case Base::Decimal:
        break;
    case Base::Hex:
        base = 16;
        break;
    case Base::HexPrefix:
        if (!detail::StartsHex(text))
            return std::nullopt;
        text.remove_prefix(2);
        base = 16;
        break;
    case Base::Prefixed:
    case Base::C:
        if (detail::StartsHex(text)) {
            text.remove_prefix(2);
            base = 16;
        } else if (format.base == Base::C && !text.empty() && text.front() == '0') {
            base = 8;
        }
        break;
    }
    uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc())
        return std::nullopt; // no digits, or more than 64 bits of them
    size_t const digits = static_cast<size_t>(end - text.data());
    if (format.maxDigits != 0 && digits > format.maxDigits)
        return std::nullopt;
    if (negative) {
        if (format.sign == Sign::Wraps)
            value = 0 - value;
        else if (value != 0)
            return std::nullopt;
    }
    if (value > format.max)
        return std::nullopt;
    return NumberPrefix { value, text.substr(digits) };
}

// A text that is one number and nothing else (but the blanks the format
// allows); null otherwise.
[[nodiscard]] inline std::optional<uint64_t> ParseNumber(std::string_view text, const NumberFormat& format)
{
    auto const parsed = ParseNumberPrefix(text, format);
    if (!parsed)
        return std::nullopt;
    std::string_view rest = parsed->rest;
    if (format.blanks == Blanks::Both)
        while (!rest.empty() && detail::IsWhiteSpace(rest.front()))
            rest.remove_prefix(1);
    if (!rest.empty())
        return std::nullopt;
    return parsed->value;
}

struct HexBytesFormat {
    bool skipWhiteSpace = false; // white space anywhere in the text is left out
    std::string_view separators; // so are these characters
    bool prefix = false;         // the digits may follow a "0x" or "0X" (once the above are left out)
};

// Bytes written as pairs of hex digits; null for an odd count of digits or a
// character that is no digit. An empty text (or a bare prefix) is no bytes.
[[nodiscard]] inline std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, const HexBytesFormat& format)
{
    std::string digits;
    for (char c : text)
        if (!(format.skipWhiteSpace && detail::IsWhiteSpace(c)) && format.separators.find(c) == std::string_view::npos)
            digits += c;
    std::string_view rest = digits;
    if (format.prefix && rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        rest.remove_prefix(2);
    if (rest.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(rest.size() / 2);
    for (size_t i = 0; i < rest.size(); i += 2) {
        uint8_t byte = 0;
        // from_chars would take a lone digit before a junk one: each pair is checked first.
        if (!detail::IsHexDigit(rest[i]) || !detail::IsHexDigit(rest[i + 1]))
            return std::nullopt;
        std::from_chars(rest.data() + i, rest.data() + i + 2, byte, 16);
        bytes.push_back(byte);
    }
    return bytes;
}

} // namespace text
