// The library's parts on buffers of their own: the record-area merge, the
// "BSA_" carry-over and the variable service's requests and answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fwupdate/capsule_checks.h"
#include "fwupdate/variable_service.h"
#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/smi_port.h"

namespace {

// Tests the library's parts directly on byte buffers built in memory, and the variable service
// against a handler that plays the firmware. Area and BsaArea lay out input that can declare a
// length other than the data it holds, Tags turns a merged area back into a short readable list,
// and the tests compare whole buffers so that an unwanted write shows up anywhere. The variable
// tests need a current board first, because requests travel through its SMI port to the registered
// handler.
constexpr uint32_t kArea = 0x4000;

// A record area: 8-byte header, then records, then erased bytes.
class Area {
public:
    explicit Area(const char* header = "HDR0HDR1") : bytes_(kArea, 0xFF) { std::memcpy(bytes_.data(), header, 8); }

    // Appends a record: tag, 32-bit length, data, then padding to a multiple of four. A declared
    // value other than ~0u is stored as the length in place of the real one, while the next record
    // still follows the real data. Returning *this allows chaining.
    Area& Record(const char tag[4], std::vector<uint8_t> data, uint32_t declared = ~0u)
    {
        const uint32_t length = declared == ~0u ? uint32_t(data.size()) : declared;
        std::memcpy(bytes_.data() + next_, tag, 4);
        std::memcpy(bytes_.data() + next_ + 4, &length, 4);
        if (!data.empty())
            std::memcpy(bytes_.data() + next_ + 8, data.data(), std::min<size_t>(data.size(), kArea - next_ - 8));
        // Five data bytes take 8 + 8 = 16 bytes in the area; the stored length stays 5.
        next_ += 8 + ((uint32_t(data.size()) + 3) & ~3u);
        return *this;
    }
    Area& Record(const char tag[4], size_t length, uint8_t fill) { return Record(tag, std::vector<uint8_t>(length, fill)); }

    [[nodiscard]] std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t next_ = 8;
};

// Lists records as tag and first data byte, such as "OEMD:1". As the tests give records different
// fill values, the number reveals which area a record came from. An erased tag ends the walk.
std::vector<std::string> Tags(const std::vector<uint8_t>& area)
{
    std::vector<std::string> tags;
    for (uint32_t at = 8; at + 8 <= area.size();) {
        uint32_t tag, length;
        std::memcpy(&tag, area.data() + at, 4);
        std::memcpy(&length, area.data() + at + 4, 4);
        if (tag == 0xFFFFFFFF)
            break;
        tags.emplace_back(reinterpret_cast<const char*>(area.data() + at), 4);
        tags.back() += ":" + std::to_string(area[at + 8]);
        at += 8 + ((length + 3) & ~3u);
    }
    return tags;
}

TEST(RecordAreaMerge, KeepsInstalledRecordsAndTakesOnlyTheFirstNewSicf)
{
    Area installed("INSTALLD");
    installed.Record("OEMD", 5, 1).Record("SICF", 4, 2).Record("SMBI", 8, 3).Record("SICF", 3, 4);
    Area fresh("NEWHEADR");
    fresh.Record("OEMD", 5, 9).Record("SICF", 6, 7).Record("SICF", 2, 8);
    // The first argument is both the new area and the destination, so the result is read from
    // fresh.
    ASSERT_TRUE(fwupdate::MergeRecordArea(fresh.Bytes().data(), installed.Bytes().data(), kArea));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh.Bytes().data()), 8), "INSTALLD");
    EXPECT_EQ(Tags(fresh.Bytes()), (std::vector<std::string> {"OEMD:1", "SMBI:3", "SICF:7"}));
    // Behind the last record the area reads erased.
    const uint32_t end = 8 + (8 + 8) + (8 + 8) + (8 + 8);
    for (uint32_t i = end; i < kArea; ++i)
        ASSERT_EQ(fresh.Bytes()[i], 0xFF) << i;
    // Merging again gives the same area.
    auto once = fresh.Bytes();
    ASSERT_TRUE(fwupdate::MergeRecordArea(fresh.Bytes().data(), installed.Bytes().data(), kArea));
    EXPECT_EQ(fresh.Bytes(), once);
}

TEST(RecordAreaMerge, NothingToMergeLeavesTheNewAreaAlone)
{
    struct Case {
        const char* what;
        Area fresh;
    };
    // The oversized lengths test different limits. At offset 8, length 0x4000 ends at 0x4010, just
    // past the area. Length 0xFFFFFFF0 gives 8 + 8 + 0xFFFFFFF0, which wraps to 0 in 32 bits and
    // would look as if it fitted.
    Case cases[] = {
        {"no SICF", Area().Record("OEMD", 4, 1)},
        {"SICF behind the terminator", Area().Record("\xFF\xFF\xFF\xFF", 0, 0).Record("SICF", 4, 1)},
        {"SICF reaching beyond the area", Area().Record("SICF", std::vector<uint8_t>(4, 1), 0x4000)},
        {"a record before it reaching beyond the area", Area().Record("OEMD", std::vector<uint8_t>(4, 1), 0xFFFFFFF0).Record("SICF", 4, 1)},
    };
    Area installed;
    installed.Record("OEMD", 4, 5);
    for (auto& c : cases) {
        const auto before = c.fresh.Bytes();
        EXPECT_FALSE(fwupdate::MergeRecordArea(c.fresh.Bytes().data(), installed.Bytes().data(), kArea)) << c.what;
        EXPECT_EQ(c.fresh.Bytes(), before) << c.what;
    }
}

TEST(RecordAreaMerge, ANewRecordThatDoesNotFitBehindTheKeptOnesIsNotMerged)
{
    Area installed;
    // The kept record ends at 8 + 8 + 0x3FE0 = 0x3FF0, which leaves 16 bytes; the new one needs 8
    // + 32 = 40.
    installed.Record("OEMD", kArea - 8 - 8 - 16, 1);
    Area fresh;
    fresh.Record("SICF", 32, 2);
    const auto before = fresh.Bytes();
    EXPECT_FALSE(fwupdate::MergeRecordArea(fresh.Bytes().data(), installed.Bytes().data(), kArea));
    EXPECT_EQ(fresh.Bytes(), before);
}

TEST(RecordAreaMerge, AnInstalledRecordReachingBeyondTheAreaEndsTheInstalledWalk)
{
    Area installed;
    // LOGO is really present behind SMBI, but the false length gives no usable way to reach it.
    // The merge still succeeds with what came before.
    installed.Record("OEMD", 4, 1).Record("SMBI", std::vector<uint8_t>(4, 2), 0x7FFFFFFF).Record("LOGO", 4, 3);
    Area fresh;
    fresh.Record("SICF", 4, 9);
    ASSERT_TRUE(fwupdate::MergeRecordArea(fresh.Bytes().data(), installed.Bytes().data(), kArea));
    EXPECT_EQ(Tags(fresh.Bytes()), (std::vector<std::string> {"OEMD:1", "SICF:9"}));
}

constexpr uint32_t kBsaArea = 0x40000;

// Lays a marker, a length and filled data into an erased area. The data argument limits the bytes
// really filled, so a block can declare more than fits: at kBsaArea - 0x100 only 0x100 - 8 = 0xF8
// bytes are left for a declared 0x200.
std::vector<uint8_t> BsaArea(uint32_t at, uint32_t length, uint8_t fill, uint32_t data = ~0u)
{
    std::vector<uint8_t> area(kBsaArea, 0xFF);
    std::memcpy(area.data() + at, "BSA_", 4);
    std::memcpy(area.data() + at + 4, &length, 4);
    std::memset(area.data() + at + 8, fill, std::min<uint32_t>(data == ~0u ? length : data, kBsaArea - at - 8));
    return area;
}

TEST(BsaCarryOver, CopiesTheInstalledDataOnlyWhenTheLengthsMatchAndFit)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> installed;
        std::vector<uint8_t> fresh;
        bool copied;
    };
    Case cases[] = {
        {"same length, other places", BsaArea(0x1003, 0x200, 0x11), BsaArea(0x2000, 0x200, 0x22), true},
        {"lengths differ", BsaArea(0x1000, 0x200, 0x11), BsaArea(0x1000, 0x201, 0x22), false},
        {"installed block beyond its area", BsaArea(kBsaArea - 0x100, 0x200, 0x11, 0xF8),
         BsaArea(0x1000, 0x200, 0x22), false},
        {"new block beyond its area", BsaArea(0x1000, 0x200, 0x11), BsaArea(kBsaArea - 0x100, 0x200, 0x22, 0xF8), false},
        {"no installed block", std::vector<uint8_t>(kBsaArea, 0xFF), BsaArea(0x1000, 0x200, 0x22), false},
    };
    for (auto& c : cases) {
        auto fresh = c.fresh;
        fwupdate::CarryOverBsaBlock(fresh.data(), c.installed.data(), kBsaArea);
        if (!c.copied) {
            EXPECT_EQ(fresh, c.fresh) << c.what;
            continue;
        }
        auto expected = c.fresh;
        // The offsets belong to the one case marked as copied: 0x2000 + 8 and 0x1003 + 8 = 0x100B.
        // A second copied case would need offsets of its own. The odd 0x1003 also shows that a
        // block need not be aligned.
        std::memcpy(expected.data() + 0x2008, c.installed.data() + 0x100B, 0x200);
        EXPECT_EQ(fresh, expected) << c.what;
    }
}

// A firmware stand-in for the variable service that answers as told and
// keeps what it was sent.
class VariableServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fwflash-vars-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard(dir_ + "/board", "", &error)) << error;
        ASSERT_TRUE(vboard::UseBoard(dir_ + "/board", &error)) << error;
        auto& smi = vboard::CurrentBoard()->Smi();
        // The board's own handler is removed first so that the test's handler takes its place
        // before the service is opened.
        smi.Unregister(0xEF);
        smi.Register(0xEF, "test variable service", [this](vboard::SmiContext& context) {
            auto& memory = context.board.Memory();
            // The handler follows the request by address: esi points to the command block, its
            // word at 4 to the parameters, and their word at 16 to the name.
            const uint64_t command = context.regs.esi;
            uint32_t parameters = 0, nameAddress = 0;
            memory.Read(command + 4, &parameters, 4);
            memory.Read(parameters + 16, &nameAddress, 4);
            name_.clear();
            // unit starts non-zero to enter the loop. The terminator is stored too, so a test can
            // see it, and the bound of 600 ends the loop if none arrives.
            for (char16_t unit = 1; unit != 0 && name_.size() < 600;) {
                memory.Read(nameAddress + 2 * name_.size(), &unit, 2);
                name_ += unit;
            }
            if (!answer_)
                return;
            // The answer goes into the second byte of the command word, so 0x82 is written as
            // 0x8200.
            const uint32_t word = uint32_t(*answer_) << 8;
            const uint32_t flags = *answer_ == 0 ? 0 : 1;
            memory.Write(command, &word, 4);
            memory.Write(command + 24, &flags, 4);
        });
        ASSERT_TRUE(fwupdate::OpenVariableService());
    }
    void TearDown() override
    {
        // The service closes before the board it talks to, and the board before its directory is
        // deleted.
        fwupdate::CloseVariableService();
        vboard::CloseBoard();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    uint64_t Set(const char16_t* name, uint64_t size = 1)
    {
        static const uint8_t guid[16] = {1};
        // One byte larger than the accepted maximum, so even the oversized request points to a
        // buffer of the size it claims.
        static const uint8_t data[0x1A001] = {1};
        return fwupdate::SetFirmwareVariable(name, guid, 7, size, data);
    }

    std::string dir_;
    // The handler reads this at each call, so a test can change the answer between requests. An
    // empty value makes it return without writing anything back.
    std::optional<uint8_t> answer_ = 0;
    std::u16string name_;
};

TEST_F(VariableServiceTest, FirmwareAnswersAreTranslated)
{
    struct Case {
        std::optional<uint8_t> answer;
        uint64_t result;
    };
    // Moving the top bit isn't enough to translate an answer: 0x82 becomes 2 and 0x8E becomes 0xE,
    // but 0x86 becomes 3 and 0x99 becomes 0x15.
    const Case cases[] = {
        {0x00, 0},
        {0x82, 0x8000000000000002ull},
        {0x85, 0x8000000000000005ull},
        {0x86, 0x8000000000000003ull},
        {0x87, 0x8000000000000007ull},
        {0x8E, 0x800000000000000Eull},
        {0x99, 0x8000000000000015ull},
        {std::nullopt, ~0ull}, // the command word still reads 0x03EF
    };
    for (const auto& c : cases) {
        answer_ = c.answer;
        EXPECT_EQ(Set(u"FTMActiveFlag"), c.result) << (c.answer ? int(*c.answer) : -1);
    }
}

TEST_F(VariableServiceTest, ALongNameIsCutAndTerminated)
{
    const std::u16string longName(300, u'N');
    EXPECT_EQ(Set(longName.c_str()), 0u);
    // Of the 300 characters 255 arrive, plus the terminator: 256 units in all.
    EXPECT_EQ(name_, std::u16string(255, u'N') + u'\0');
}

TEST_F(VariableServiceTest, MissingArgumentsAndOversizedDataAreRefusedWithoutAnSmi)
{
    // The port's log serves as a counter: if its size is the same after the refused calls, none of
    // them raised an SMI.
    const size_t before = vboard::CurrentBoard()->Smi().Log().size();
    const uint8_t guid[16] = {};
    const uint8_t byte = 1;
    EXPECT_EQ(fwupdate::SetFirmwareVariable(nullptr, guid, 7, 1, &byte), 0x8000000000000002ull);
    EXPECT_EQ(fwupdate::SetFirmwareVariable(u"A", nullptr, 7, 1, &byte), 0x8000000000000002ull);
    EXPECT_EQ(fwupdate::SetFirmwareVariable(u"A", guid, 7, 1, nullptr), 0x8000000000000002ull);
    EXPECT_EQ(Set(u"A", 0x1A001), 0x8000000000000002ull);
    EXPECT_EQ(vboard::CurrentBoard()->Smi().Log().size(), before);
    // 0x1A000 bytes is the largest size accepted. Together with the refusal of 0x1A001 above, this
    // fixes the limit to the byte.
    EXPECT_EQ(Set(u"A", 0x1A000), 0u);
}

} // namespace
