// The tools' number reader (tools/text/numbers.h), in the formats the tools
// read: fwflash's 32-bit words, the console's port, item ids, boardctl's
// fan numbers, the test hooks' numbers and vboard's hex bytes.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/text/numbers.h"

namespace {

using text::Base;
using text::Blanks;
using text::NumberFormat;
using text::Sign;

// fwflash --caller-id and --flags.
constexpr NumberFormat kWord { .base = Base::C, .blanks = Blanks::Leading, .sign = Sign::Wraps, .max = 0xFFFFFFFFu };
// boardctl serve --listen ADDR:PORT.
constexpr NumberFormat kPort { .blanks = Blanks::Leading, .sign = Sign::Signed, .max = 65535 };
// Item ids and profile ids: 0x and up to eight hex digits.
constexpr NumberFormat kId { .base = Base::HexPrefix, .maxDigits = 8 };
// Item ids without the prefix.
constexpr NumberFormat kBareHex { .base = Base::Hex };
// boardctl's fan numbers and source ids.
constexpr NumberFormat kFanNumber { .base = Base::Prefixed, .blanks = Blanks::Both, .max = 0xFFFFFFFFu };

struct Case {
    const char* format;
    NumberFormat rules;
    std::string text;
    std::optional<uint64_t> value;
};

const Case kCases[] = {
    // fwflash's words: strtoull with base 0, the whole text, 32 bits.
    { "word", kWord, "0", 0 },
    { "word", kWord, "42", 42 },
    { "word", kWord, "0x1F", 0x1F },
    { "word", kWord, "0X1f", 0x1F },
    { "word", kWord, "010", 8 },
    { "word", kWord, "08", std::nullopt },
    { "word", kWord, "0x", std::nullopt },
    { "word", kWord, "0xg", std::nullopt },
    { "word", kWord, "", std::nullopt },
    { "word", kWord, "   ", std::nullopt },
    { "word", kWord, " \t7", 7 },
    { "word", kWord, "7 ", std::nullopt },
    { "word", kWord, "12abc", std::nullopt },
    { "word", kWord, "+5", 5 },
    { "word", kWord, "-0", 0 },
    { "word", kWord, "-1", std::nullopt },
    { "word", kWord, "-18446744073709551615", 1 },
    { "word", kWord, "- 5", std::nullopt },
    { "word", kWord, "+-5", std::nullopt },
    { "word", kWord, "4294967295", 0xFFFFFFFFu },
    { "word", kWord, "4294967296", std::nullopt },
    { "word", kWord, "0xFFFFFFFF", 0xFFFFFFFFu },
    { "word", kWord, "0x100000000", std::nullopt },
    { "word", kWord, "18446744073709551616", std::nullopt },
    // The port: strtol, the whole text, 0 .. 65535.
    { "port", kPort, "8080", 8080 },
    { "port", kPort, " 80", 80 },
    { "port", kPort, "+80", 80 },
    { "port", kPort, "-0", 0 },
    { "port", kPort, "-1", std::nullopt },
    { "port", kPort, "65535", 65535 },
    { "port", kPort, "65536", std::nullopt },
    { "port", kPort, "99999999999999999999", std::nullopt },
    { "port", kPort, "80 ", std::nullopt },
    { "port", kPort, "0x50", std::nullopt },
    { "port", kPort, "+", std::nullopt },
    { "port", kPort, " ", std::nullopt },
    // Ids: the prefix, one to eight digits, nothing around them.
    { "id", kId, "0x0E080020", 0x0E080020 },
    { "id", kId, "0X1", 1 },
    { "id", kId, "0xffffffff", 0xFFFFFFFFu },
    { "id", kId, "0x", std::nullopt },
    { "id", kId, "0x123456789", std::nullopt },
    { "id", kId, "0x000000001", std::nullopt },
    { "id", kId, "0E080020", std::nullopt },
    { "id", kId, " 0x1", std::nullopt },
    { "id", kId, "0x1 ", std::nullopt },
    { "id", kId, "+0x1", std::nullopt },
    { "id", kId, "0x-1", std::nullopt },
    { "id", kId, "0x1G", std::nullopt },
    { "bare hex", kBareHex, "0E080020", 0x0E080020 },
    { "bare hex", kBareHex, "0e08002g", std::nullopt },
    { "bare hex", kBareHex, "0x1", std::nullopt },
    // Fan numbers: decimal or 0x hex, white space at either end, 32 bits.
    { "fan", kFanNumber, "12", 12 },
    { "fan", kFanNumber, " 12\t", 12 },
    { "fan", kFanNumber, "\n0x1f ", 0x1F },
    { "fan", kFanNumber, "010", 10 },
    { "fan", kFanNumber, "000000000000000000000001", 1 },
    { "fan", kFanNumber, "0x", std::nullopt },
    { "fan", kFanNumber, "0xg", std::nullopt },
    { "fan", kFanNumber, "1 2", std::nullopt },
    { "fan", kFanNumber, "+1", std::nullopt },
    { "fan", kFanNumber, "-0", std::nullopt },
    { "fan", kFanNumber, "", std::nullopt },
    { "fan", kFanNumber, "4294967295", 0xFFFFFFFFu },
    { "fan", kFanNumber, "4294967296", std::nullopt },
};

// What fwflash's parser was: std::stoull with base 0, all of the text used.
std::optional<uint64_t> ByStrtoull(const std::string& text, uint64_t max)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || value > max)
        return std::nullopt;
    return value;
}

// What the port's parser was: std::strtol, all of the text, 0 .. 65535.
std::optional<uint64_t> ByStrtol(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || value < 0 || value > 65535)
        return std::nullopt;
    return uint64_t(value);
}

TEST(TextNumbers, ReadEachFormatAsItsCallersDo)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.format) + " \"" + c.text + "\"");
        EXPECT_EQ(text::ParseNumber(c.text, c.rules), c.value);
        // The formats that stand for a C library reader agree with it.
        if (std::string(c.format) == "word") {
            EXPECT_EQ(ByStrtoull(c.text, 0xFFFFFFFFu), c.value);
        }
        if (std::string(c.format) == "port") {
            EXPECT_EQ(ByStrtol(c.text), c.value);
        }
    }
}

TEST(TextNumbers, PrefixLeavesWhatFollowsTheDigits)
{
    struct PrefixCase {
        NumberFormat rules;
        std::string text;
        std::optional<uint64_t> value;
        std::string rest;
    };
    const NumberFormat hook { .blanks = Blanks::Leading, .sign = Sign::Signed };
    const PrefixCase cases[] = {
        { hook, "3:9", 3, ":9" },
        { hook, " +3:9", 3, ":9" },
        { hook, "-3:9", std::nullopt, "" },
        { hook, ":9", std::nullopt, "" },
        { {}, "12abc", 12, "abc" },
        { {}, "abc", std::nullopt, "" },
        { kWord, "0x", 0, "x" },
        { kFanNumber, "0xg", 0, "xg" },
        { kFanNumber, "0x1f ", 0x1F, " " },
        { kId, "0x123456789", std::nullopt, "" },
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto const parsed = text::ParseNumberPrefix(c.text, c.rules);
        ASSERT_EQ(parsed.has_value(), c.value.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->value, *c.value);
            EXPECT_EQ(parsed->rest, c.rest);
        }
    }
}

TEST(TextNumbers, HexBytes)
{
    using Bytes = std::vector<uint8_t>;
    // vboard nvram set: white space and colons anywhere, an optional 0x.
    const text::HexBytesFormat loose { .skipWhiteSpace = true, .separators = ":", .prefix = true };
    const text::HexBytesFormat strict {};
    struct HexCase {
        text::HexBytesFormat rules;
        std::string text;
        std::optional<Bytes> bytes;
    };
    const HexCase cases[] = {
        { loose, "", Bytes {} },
        { loose, "0x", Bytes {} },
        { loose, "0a1B", Bytes { 0x0A, 0x1B } },
        { loose, " 0a 1b\n", Bytes { 0x0A, 0x1B } },
        { loose, "0a:1b:ff", Bytes { 0x0A, 0x1B, 0xFF } },
        { loose, "0X0a1b", Bytes { 0x0A, 0x1B } },
        { loose, " 0 x 0a", Bytes { 0x0A } },
        { loose, "abc", std::nullopt },
        { loose, "0g", std::nullopt },
        { loose, "+1", std::nullopt },
        { loose, "-1", std::nullopt },
        { loose, "0x0x01", std::nullopt },
        { loose, "0a-1b", std::nullopt },
        { strict, "0a1b", Bytes { 0x0A, 0x1B } },
        { strict, "0x01", std::nullopt },
        { strict, "0a 1b", std::nullopt },
        { strict, "0a:1b", std::nullopt },
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::ParseHexBytes(c.text, c.rules), c.bytes);
    }
}

} // namespace
