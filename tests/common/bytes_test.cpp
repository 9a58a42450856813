#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace {

// Offsets into one word-aligned scratch buffer, so that the word-wise and the
// byte-wise paths are both taken.
struct CopyCase {
    const char* what;
    uint32_t dst;
    uint32_t src;
    uint32_t n;
    const char* expected; // the whole 12-byte buffer afterwards
};

TEST(CopyBytes, CopiesWordsOrBytesFromTheLastElement)
{
    // In the last row the E at index 4 goes to index 3 first, and that copy is then the source for
    // index 2, and so on down to index 0.
    const CopyCase cases[] = {
        { "aligned words", 0, 8, 4, "IJKLEFGHIJKL" },
        { "odd length", 0, 8, 3, "IJKDEFGHIJKL" },
        { "odd source", 0, 5, 4, "FGHIEFGHIJKL" },
        { "nothing", 0, 8, 0, "ABCDEFGHIJKL" },
        // Backwards, a copy to a higher overlapping address keeps its source...
        { "overlap upwards", 1, 0, 6, "AABCDEFHIJKL" },
        { "overlap upwards, words", 4, 0, 8, "ABCDABCDEFGH" },
        // ...and one to a lower address repeats the first byte it rewrote.
        { "overlap downwards", 0, 1, 4, "EEEEEFGHIJKL" },
    };
    for (auto const& c : cases) {
        alignas(4) char buffer[13] = "ABCDEFGHIJKL";
        CopyBytes(buffer + c.dst, buffer + c.src, c.n);
        EXPECT_EQ(std::string(buffer, 12), c.expected) << c.what;
    }
}

TEST(FillBytes, SetsExactlyNBytesAndReturnsTheBuffer)
{
    char buffer[8] = "abcdefg";
    // Indexes 1 to 5 change; the a and the g on either side would show a write outside the range.
    EXPECT_EQ(FillBytes(buffer + 1, 'x', 5), buffer + 1);
    EXPECT_STREQ(buffer, "axxxxxg");
    EXPECT_EQ(FillBytes(buffer, 'y', 0), buffer);
    EXPECT_STREQ(buffer, "axxxxxg");
}

struct CompareCase {
    const char* what;
    uint32_t offset; // into both buffers
    uint32_t n;
    // Counted from the start of the buffer, not from offset: in the byte path row, index 3 is the
    // third byte compared from offset 1, so the result is 3.
    int differAt; // byte changed in the second buffer, -1 for none
    uint32_t expected;
};

TEST(CompareBytes, ReportsFirstDifferencePlusOne)
{
    const CompareCase cases[] = {
        { "equal words", 0, 16, -1, 0 },
        { "first byte", 0, 16, 0, 1 },
        { "inside a later word", 0, 16, 9, 10 },
        { "last byte", 0, 16, 15, 16 },
        { "byte path", 1, 7, 3, 3 },
        { "difference past n", 0, 8, 8, 0 },
        { "nothing compared", 0, 0, 0, 0 },
    };
    for (auto const& c : cases) {
        alignas(4) uint8_t a[16];
        alignas(4) uint8_t b[16];
        for (int i = 0; i < 16; ++i)
            a[i] = b[i] = static_cast<uint8_t>(0x30 + i);
        if (c.differAt >= 0)
            b[c.differAt] ^= 0x80;
        EXPECT_EQ(CompareBytes(a + c.offset, b + c.offset, c.n), c.expected) << c.what;
    }
}

TEST(WideStrLen, CountsUnitsBeforeTheZero)
{
    EXPECT_EQ(WideStrLen(u""), 0u);
    EXPECT_EQ(WideStrLen(u"RAMB"), 4u);
    EXPECT_EQ(WideStrLen(u"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME"), 35u);
}

struct FindCase {
    const char* what;
    const char* data;
    // Bounds the search instead of the terminator: with 6, abcRAMB loses its B and nothing
    // matches.
    uint32_t length;
    const char16_t* pattern;
    int32_t expected;
};

TEST(FindWideInBytes, MatchesTheLowBytesOfThePattern)
{
    const FindCase cases[] = {
        { "at the start", "RAMB\x0c", 5, u"RAMB", 0 },
        { "at an odd offset", "xRSD PTR ", 9, u"RSD PTR", 1 },
        { "ending exactly at the end", "abcRAMB", 7, u"RAMB", 3 },
        { "first of two", "RAMBxRAMB", 9, u"RAMB", 0 },
        { "cut off by the length", "abcRAMB", 6, u"RAMB", -1 },
        { "absent", "RAMxAMB", 7, u"RAMB", -1 },
        { "pattern longer than data", "RAM", 3, u"RAMB", -1 },
        { "empty data", "", 0, u"R", -1 },
        { "only the low byte counts", "zAz", 3, u"\u0141", 1 },
        { "empty pattern", "abc", 3, u"", 0 },
        { "after a near miss sharing the end unit", "$BOOT$BOOTEFI$", 14, u"$BOOTEFI$", 5 },
        { "overlapping a partial match", "aaab", 4, u"aab", 1 },
        { "last unit met before the match", "xxBSA_", 6, u"BSA_", 2 },
        { "one unit", "xyz", 3, u"z", 2 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FindWideInBytes(c.data, c.length, c.pattern), c.expected) << c.what;
}

// The skipping search finds what a byte-by-byte one finds, on text of a small
// alphabet where partial matches and repeated units are common.
TEST(FindWideInBytes, AgreesWithAPlainScan)
{
    std::mt19937 random(14);
    const char16_t* const patterns[] = { u"abab", u"aab", u"$BOOTEFI$", u"ba", u"b" };
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> text(random() % 40);
        for (auto& b : text)
            b = "ab$BOOTEFI"[random() % (round % 2 ? 2 : 10)];
        for (const char16_t* pattern : patterns) {
            std::u16string_view const p(pattern);
            int32_t expected = -1;
            for (size_t i = 0; expected < 0 && i + p.size() <= text.size(); ++i) {
                size_t k = 0;
                while (k < p.size() && text[i + k] == uint8_t(p[k]))
                    ++k;
                if (k == p.size())
                    expected = int32_t(i);
            }
            ASSERT_EQ(FindWideInBytes(text.data(), uint32_t(text.size()), pattern), expected) << round;
        }
    }
}

TEST(LittleEndian, LoadsAndStoresAtOddAddresses)
{
    uint8_t bytes[7] = {};
    // Lands as 0C F0 FF 7F at indexes 1 to 4, so the 16-bit load from index 2 gives 0xFFF0.
    StoreLe32(bytes + 1, 0x7FFFF00Cu);
    EXPECT_EQ(bytes[1], 0x0C);
    EXPECT_EQ(bytes[4], 0x7F);
    EXPECT_EQ(LoadLe32(bytes + 1), 0x7FFFF00Cu);
    EXPECT_EQ(LoadLe16(bytes + 2), 0xFFF0u);
}

} // namespace
