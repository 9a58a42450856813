/*
 * Checks the conversions between a catalogue descriptor's raw counts and the quantities a user
 * reads and types. In one direction DecodeRange turns an id and three range words into a Range,
 * and DescribeRange prints it. In the other, ParseQuantity splits typed text, SuffixExponent and
 * QuantityToRaw bring it to raw counts, and IndexOfRaw finds its place in the range. Numbers are
 * held as an integer and a power of ten, so the expected results are exact.
 */
#include "tools/boardctl/units.h"

#include <gtest/gtest.h>

namespace boardctl {
namespace {

// Descriptors of the catalogue, each with the range a user should read.
struct RangeCase {
    const char* what;
    // The kind byte of the id decides the unit, so the same range words can read differently under
    // another id.
    uint32_t id;
    // Packs two signed numbers: the top byte is the scale code, the low 24 bits the first value.
    // 0xFF009C40 is scale -1 and 40000; 0x00FFFD85 is scale 0 and -635.
    uint32_t rangeStart;
    uint32_t rangeStep;
    // The last value is first + step * (count - 1): 40000 + 10 * 49800 = 538000, read as 538.00
    // MHz. With step 0 the range is a list of indexes, and with count 0 there is none.
    uint32_t rangeCount;
    const char* text;
};

const RangeCase kRanges[] = {
    { "BCLK, scale -1, kHz counts", 0x03010011, 0xFF009C40, 10, 49801, "40.00 MHz .. 538.00 MHz, step 0.01 MHz (49801 values)" },
    { "graphics ratio, scale +2", 0x03010060, 0x02000001, 1, 60, "100 MHz .. 6000 MHz, step 100 MHz (60 values)" },
    { "DRAM rail, scale -2, 10 uV counts", 0x03020015, 0xFE0186A0, 500, 161, "1.000 V .. 1.800 V, step 0.005 V (161 values)" },
    { "two-level rail", 0x03020037, 0xFE014050, 10000, 2, "0.82 V .. 0.92 V, step 0.1 V (2 values)" },
    { "VRM offset mode, negative first value", 0x03020012, 0x00FFFD85, 5, 255, "-0.635 V .. 0.635 V, step 0.005 V (255 values)" },
    { "temperature reading, tenths", 0x06030012, 350, 1, 701, "35.0 °C .. 105.0 °C, step 0.1 °C (701 values)" },
    { "fan speed reading", 0x06040013, 200, 1, 7001, "200 RPM .. 7200 RPM, step 1 RPM (7001 values)" },
    { "voltage reading in mV", 0x06020061, 10800, 1, 2401, "10.800 V .. 13.200 V, step 0.001 V (2401 values)" },
    { "plain ratio", 0x030600FD, 8, 1, 76, "8 .. 83, step 1 (76 values)" },
    { "switch", 0x00070005, 0, 1, 2, "0 .. 1, step 1 (2 values)" },
    { "options without step", 0x09080000, 0, 0, 6, "index 0 .. 5" },
    { "no range", 0x00060001, 0, 0, 0, "-" },
};

TEST(UnitsTest, RangesReadInRealUnits)
{
    for (const auto& c : kRanges) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DescribeRange(DecodeRange(c.id, c.rangeStart, c.rangeStep, c.rangeCount)), c.text);
    }
}

TEST(UnitsTest, DecodeSplitsScaleCodeAndSignedFirstValue)
{
    Range offset = DecodeRange(0x03020012, 0x00FFFD85, 5, 255);
    EXPECT_EQ(offset.scale, 0);
    EXPECT_EQ(offset.first, -635);
    Range rail = DecodeRange(0x03020015, 0xFE0186A0, 500, 161);
    EXPECT_EQ(rail.scale, -2);
    EXPECT_EQ(rail.first, 100000);
    // An unknown scale code on a kind with a unit shifts that unit's point.
    Range shifted = DecodeRange(0x03020099, 0x01000010, 1, 4);
    EXPECT_EQ(shifted.unit.symbol, "V");
    // For volts, scale 0 means an exponent of -3 and scale -2 means -5, so scale code 1 gives -3 +
    // 1 = -2.
    EXPECT_EQ(shifted.unit.exponent, -2);
}

TEST(UnitsTest, FormatRawIsExact)
{
    Unit volts { "V", -5 };
    // The last argument is the least number of decimals: 1.20000 loses zeros down to three places,
    // while the next line keeps all five because its last digit counts.
    EXPECT_EQ(FormatRaw(120000, volts, 3), "1.200 V");
    EXPECT_EQ(FormatRaw(120001, volts, 3), "1.20001 V"); // never rounds a value away
    EXPECT_EQ(FormatRaw(-500, volts, 3), "-0.005 V");
    EXPECT_EQ(FormatRaw(-1280, Unit { "°C", -1 }, 1), "-128.0 °C");
    EXPECT_EQ(FormatRaw(3, Unit { "MHz", 2 }, 0), "300 MHz");
    EXPECT_EQ(FormatRaw(38, Unit {}, 0), "38");
    // A scale whose product does not fit 64 bits (found by fuzzing).
    EXPECT_EQ(FormatRaw(3485633, Unit { "Hz", 18 }, 0), "3485633000000000000000000 Hz");
}

struct QuantityCase {
    const char* text;
    // When this is false, the fields after it are not compared.
    bool parses;
    int64_t mantissa;
    // The value is mantissa * 10^exponent, with typed zeros kept: "1.20000" is 120000 and -5, not
    // 12 and -1.
    int exponent;
    bool hasPoint;
    const char* suffix;
};

TEST(UnitsTest, ParseQuantity)
{
    // Leading zeros do not mean octal, and "0xG1" is refused rather than read as 0 with a suffix.
    // The 19-digit number is refused although int64_t could hold it.
    const QuantityCase cases[] = {
        { "40", true, 40, 0, false, "" },
        { "1.2V", true, 12, -1, true, "V" },
        { " 1.20000 V ", true, 120000, -5, true, "V" },
        { "-0.05", true, -5, -2, true, "" },
        { ".5", true, 5, -1, true, "" },
        { "100MHz", true, 100, 0, false, "MHz" },
        { "0x40", true, 64, 0, false, "" },
        { "007", true, 7, 0, false, "" },
        { "0xG1", false, 0, 0, false, "" },
        { "V", false, 0, 0, false, "" },
        { "-", false, 0, 0, false, "" },
        { ".", false, 0, 0, false, "" },
        { "1234567890123456789", false, 0, 0, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = ParseQuantity(c.text);
        ASSERT_EQ(q.has_value(), c.parses);
        if (!q)
            continue;
        EXPECT_EQ(q->number.mantissa, c.mantissa);
        EXPECT_EQ(q->number.exponent, c.exponent);
        EXPECT_EQ(q->hasPoint, c.hasPoint);
        EXPECT_EQ(q->suffix, c.suffix);
    }
}

TEST(UnitsTest, SuffixesAreSpellingsOfTheItemsUnit)
{
    Unit volts { "V", -5 };
    EXPECT_EQ(SuffixExponent(volts, "v"), 0);
    // The result is the power of ten relative to the unit's symbol, not to its raw count: mV is
    // 10^-3 V whatever the exponent in volts.
    EXPECT_EQ(SuffixExponent(volts, "mV"), -3);
    EXPECT_EQ(SuffixExponent(volts, "MV"), -3); // no megavolts here, so case does not matter
    EXPECT_EQ(SuffixExponent(volts, "MHz"), std::nullopt);
    EXPECT_EQ(SuffixExponent(Unit {}, ""), 0);
    EXPECT_EQ(SuffixExponent(Unit {}, "V"), std::nullopt);
}

TEST(UnitsTest, QuantityToRawRefusesFractionsOfACount)
{
    // One count is 10^-3 MHz, which is 1 kHz.
    Unit tenKhz { "MHz", -3 };
    std::string error;
    // The exponents add up to -1 + 3 - (-3) = 5, so 1 becomes 100000 counts.
    EXPECT_EQ(QuantityToRaw({ 1, -1 }, 3, tenKhz, &error), 100000); // 0.1 GHz
    EXPECT_EQ(QuantityToRaw({ 1000005, -4 }, 0, tenKhz, &error), std::nullopt); // 100.0005 MHz: half a kHz
    EXPECT_NE(error.find("resolution"), std::string::npos);
    // 9 * 10^(18 + 3) does not fit 64 bits.
    EXPECT_EQ(QuantityToRaw({ 9, 0 }, 18, tenKhz, &error), std::nullopt); // overflows
}

TEST(UnitsTest, IndexOfRawChecksRangeAndGrid)
{
    Range rail = DecodeRange(0x03020015, 0xFE0186A0, 500, 161);
    std::string error;
    EXPECT_EQ(IndexOfRaw(rail, 100000, &error), 0);
    // (180000 - 100000) / 500 = 160, the last of 161 indexes. 180500 and 99500 each lie one step
    // outside.
    EXPECT_EQ(IndexOfRaw(rail, 180000, &error), 160);
    EXPECT_EQ(IndexOfRaw(rail, 180500, &error), std::nullopt);
    EXPECT_NE(error.find("outside the range 1.000 V .. 1.800 V"), std::string::npos) << error;
    EXPECT_EQ(IndexOfRaw(rail, 99500, &error), std::nullopt);
    // (120250 - 100000) / 500 = 40.5: inside the range but off the grid, so it is refused instead
    // of rounded.
    EXPECT_EQ(IndexOfRaw(rail, 120250, &error), std::nullopt);
    EXPECT_NE(error.find("between"), std::string::npos) << error;
    // With step 0 there is no grid to place a raw value on, so even 1 has no index here.
    EXPECT_EQ(IndexOfRaw(DecodeRange(0x09080000, 0, 0, 6), 1, &error), std::nullopt);
}

TEST(UnitsTest, IdFields)
{
    EXPECT_EQ(GroupOf(0x03020015), 0x03);
    EXPECT_EQ(KindOf(0x03020015), 0x02);
    // A header has kind 0x06 and 0x00A0 in its low half, under any group. The two refused ids each
    // break one of these conditions.
    EXPECT_TRUE(IsHeaderId(0x000600A0));
    EXPECT_TRUE(IsHeaderId(0x130600A0));
    EXPECT_FALSE(IsHeaderId(0x0006000C));
    EXPECT_FALSE(IsHeaderId(0x000700A0));
}

} // namespace
} // namespace boardctl
