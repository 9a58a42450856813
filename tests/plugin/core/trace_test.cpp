/*
 * Pins the text FormatTrace produces, above all where it departs from the standard printf:
 * upper-case hex, line ends, widths, unknown conversions and the length limit. Results are
 * compared before the next formatting call, since the returned text lives in a buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/core/trace.h"

namespace {

struct TraceCase {
    const char* format;
    uint32_t a;
    uint32_t b;
    const char* expected;
};

TEST(FormatTrace, FormatsLikeThePluginsOwnPrintf)
{
    // Some rows need explaining. A minus sign is not counted in the width, so -7 with %03d gives
    // -007. %c keeps the low byte, so 0x14B gives K. An unknown conversion takes no argument, so
    // %u after %q prints the 3. A carriage return is dropped and a line feed becomes both
    // characters.
    const TraceCase cases[] = {
        { "to initialize item %08X\n", 0x30600A0, 0, "to initialize item 030600A0\r\n" },
        { "%08X", 0x600A0, 0, "000600A0" },
        { "%x", 0xAbc, 0, "ABC" },
        { "%X", 0, 0, "0" },
        { "%X", 0xFFFFFFFF, 0, "FFFFFFFF" },
        { "%d", static_cast<uint32_t>(-5), 0, "-5" },
        { "%d", 0x80000000u, 0, "-2147483648" },
        { "%u", 0xFFFFFFFF, 0, "4294967295" },
        { "%4d", 7, 0, "   7" },
        { "%04d", 7, 0, "0007" },
        { "%03d", static_cast<uint32_t>(-7), 0, "-007" },
        { "%2d", 12345, 0, "12345" },
        { "%12u|", 1, 0, "           1|" },
        { "%0004x", 0xA, 0, "000A" },
        // A "0" after the first width digit is the conversion: it writes nothing.
        { "%10d", 7, 0, "d" },
        { "%c%c", 'o', 0x14B, "oK" },
        { "%%", 0, 0, "%" },
        { "%q%u", 3, 4, "3" },
        { "100%", 0, 0, "100" },
        { "ends in %08", 1, 0, "ends in " },
        { "a\r\nb", 0, 0, "a\r\nb" },
        { "\r\r", 0, 0, "" },
        { "[%u][%X]", 10, 0xBEEF, "[10][BEEF]" },
    };
    for (auto const& c : cases)
        EXPECT_STREQ(FormatTrace(c.format, c.a, c.b), c.expected) << c.format;
}

TEST(FormatTrace, StringsAreCopiedUnpadded)
{
    // The width of 8 is parsed but has no effect on a string.
    EXPECT_STREQ(FormatTrace("<%8s>", "abc"), "<abc>");
    EXPECT_STREQ(FormatTrace("%s=%u", "x", 3u), "x=3");
    EXPECT_STREQ(FormatTrace("[%s]", static_cast<const char*>(nullptr)), "[Null]");
}

TEST(FormatTrace, NullFormatLeavesTheBufferAlone)
{
    const char* text = FormatTrace("kept %u", 1u);
    // The answer for a null format is a text of its own, so the earlier result must still read the
    // same afterwards.
    EXPECT_STREQ(FormatTrace(nullptr), "Null");
    EXPECT_STREQ(text, "kept 1");
}

TEST(FormatTrace, CutsTextAt127Characters)
{
    std::string const longLine(200, 'z');
    EXPECT_EQ(std::strlen(FormatTrace(longLine.c_str())), 127u);

    // A line end that no longer fits is cut after its carriage return.
    std::string const atEdge = std::string(126, 'z') + "\n";
    // 126 letters and a two-character line end need 128 places; with 127 only the carriage return
    // fits.
    EXPECT_EQ(std::string(FormatTrace(atEdge.c_str())), std::string(126, 'z') + "\r");

    // Padding stops at the end of the buffer as well.
    EXPECT_EQ(std::strlen(FormatTrace("%999999999999d", 1)), 127u);
}

} // namespace
