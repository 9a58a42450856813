// The board's side of an update: the flash chip's NOR semantics and board
// time, its journaled store, the firmware image and the capsule digest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"
#include "platform/nexd/flash_store.h"
#include "platform/nexd/digest.h"

namespace {

namespace fw = vboard::firmware;
using Result = vboard::SpiFlash::Result;

// Checks the board's flash through the live device, through the store and its files, and as plain
// images and digests. The fixture gives each test a new board in a temporary directory and makes
// it the current one, which Flash() then looks up. Tests that read the files or open the store
// themselves close that board first and work on what it left in BoardDir(). The image, capsule and
// digest tests need no board and use byte vectors alone.
class BoardFlashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fwflash-board-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard(dir_ + "/board", "", &error)) << error;
        ASSERT_TRUE(vboard::UseBoard(dir_ + "/board", &error)) << error;
    }
    void TearDown() override
    {
        vboard::CloseBoard();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    vboard::SpiFlash& Flash() { return *vboard::CurrentBoard()->Find<vboard::SpiFlash>(); }
    std::string BoardDir() const { return dir_ + "/board"; }

    std::string dir_;
};

TEST_F(BoardFlashTest, ProgramsClearBitsOnlyAndEraseWholeSectors)
{
    const uint32_t at = 0x570000; // erased gap
    const std::vector<uint8_t> pattern = {0xF0, 0x0F, 0x55};
    EXPECT_EQ(Flash().Program(at, pattern), Result::Ok);
    // 0xF1 over 0xF0 would need bit 0 to go from 0 to 1, which only an erase can do. The call
    // reports that, and the cell ends up as 0xF0 & 0xF1 = 0xF0.
    EXPECT_EQ(Flash().Program(at, std::vector<uint8_t> {0xF1}), Result::WouldSetBits);
    EXPECT_EQ(Flash().Content()[at], 0xF0) << "programs what it can";
    // An erase must cover whole sectors of 0x1000 bytes, so this unaligned byte is refused; the
    // next call is aligned but starts just past the end of the chip.
    EXPECT_EQ(Flash().Erase(at + 1, 1), Result::OutOfRange);
    EXPECT_EQ(Flash().Erase(fw::kFlashSize, 0x1000), Result::OutOfRange);
    EXPECT_EQ(Flash().Erase(at, 0x1000), Result::Ok);
    for (uint32_t i = 0; i < 0x1000; ++i)
        ASSERT_EQ(Flash().Content()[at + i], 0xFF);
    EXPECT_EQ(Flash().Program(fw::kFlashSize - 1, std::vector<uint8_t>(2, 0)), Result::OutOfRange);
}

TEST_F(BoardFlashTest, OperationsCostTheBoardTimeOfARealPart)
{
    const uint64_t start = vboard::BoardTimeMs();
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(Flash().Erase(0x570000 + i * 0x1000, 0x1000), Result::Ok);
    EXPECT_EQ(vboard::BoardTimeMs() - start, 450u);
    const uint64_t programmed = vboard::BoardTimeMs();
    // Zeros only clear bits, so no erase is needed first. Each 4096-byte call is 16 pages of 256
    // bytes, or 11.2 ms; the sum of 112 ms holds only if fractions carry over between calls, as
    // dropping them each time would give 110.
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(Flash().Program(0x570000 + i * 0x1000, std::vector<uint8_t>(0x1000, 0)), Result::Ok);
    EXPECT_EQ(vboard::BoardTimeMs() - programmed, 112u); // 160 pages of 0.7 ms
}

TEST_F(BoardFlashTest, TheContentPersistsAndIsSharedThroughThePlainImageFile)
{
    ASSERT_EQ(Flash().Erase(0x6D0000, 0x1000), Result::Ok);
    vboard::CloseBoard();
    std::vector<uint8_t> file(fw::kFlashSize);
    int fd = ::open((BoardDir() + "/flash.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, file.data(), file.size(), 0), ssize_t(file.size()));
    ::close(fd);
    // Offsets in flash.bin are flash addresses with no header before them: the erased sector reads
    // 0xFF at its own address, and the next one still has the default image's byte.
    EXPECT_EQ(file[0x6D0000], 0xFF);
    EXPECT_EQ(file[0x6D1000], fw::BuildDefaultImage()[0x6D1000]);
}

// What a process killed at any point of an operation leaves: the journal
// record written whole or torn, the image changed or not yet.
TEST_F(BoardFlashTest, EveryOperationIsAllOrNothingAtAnyKillPoint)
{
    vboard::CloseBoard();
    const auto path = [&](const char* name) { return BoardDir() + "/" + name; };
    auto readFile = [](const std::string& file) {
        std::vector<uint8_t> bytes(std::filesystem::file_size(file));
        int fd = ::open(file.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ::close(fd);
        return bytes;
    };
    auto writeFile = [](const std::string& file, const std::vector<uint8_t>& bytes, off_t at, bool truncate) {
        int fd = ::open(file.c_str(), O_RDWR | (truncate ? O_TRUNC : 0));
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        ::close(fd);
    };
    constexpr uint32_t at = 0x6D5000;
    std::string error;
    struct Case {
        const char* what;
        bool erase;
        bool imageWritten; // the kill came after the image write
        bool torn;         // the kill came inside the journal write
    };
    const Case cases[] = {
        {"write, before the image", false, false, false}, {"write, after the image", false, true, false},
        {"write, torn record", false, false, true},       {"erase, before the image", true, false, false},
        {"erase, after the image", true, true, false},    {"erase, torn record", true, false, true},
    };
    for (const Case& c : cases) {
        auto store = vboard::FlashStore::Open(BoardDir(), [] { return std::vector<uint8_t>(); }, &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<uint8_t> before(fw::kFlashSize);
        ASSERT_TRUE(store->ReadAll(before));
        // The three write cases fill with 0x40, 0x41 and 0x42, so a write's new content differs
        // from what the case before it left in the sector. The erase cases do not use the data.
        const std::vector<uint8_t> data(0x1000, uint8_t(0x40 + (&c - cases)));
        ASSERT_TRUE(c.erase ? store->Erase(at, 0x1000) : store->Write(at, data)) << c.what;
        const std::vector<uint8_t> expected = c.erase ? std::vector<uint8_t>(0x1000, 0xFF) : data;
        // Take the files as the operation left them, before the store closes.
        auto journal = readFile(path("flash.journal"));
        store.reset();
        // The operation has completed by now, so a kill before the image write is made by putting
        // the old sector back. The torn cases need this too: while the record is not yet whole,
        // the image is untouched.
        if (!c.imageWritten)
            writeFile(path("flash.bin"), std::vector<uint8_t>(before.begin() + at, before.begin() + at + 0x1000), at, false);
        // A record is 24 bytes besides its data, and an erase carries none, so the last byte is at
        // 0x1000 + 23 = 4119 for a write and at 23 for an erase.
        if (c.torn) // the record's last byte still the one before it
            journal[(c.erase ? 0 : 0x1000) + 24 - 1] ^= 0xFF;
        writeFile(path("flash.journal"), journal, 0, true);

        store = vboard::FlashStore::Open(BoardDir(), [] { return std::vector<uint8_t>(); }, &error);
        ASSERT_NE(store, nullptr) << error;
        // A whole record is replayed even when the image already has the change; applying it twice
        // gives the same sector, so it does not matter on which side of the image write the kill
        // fell.
        EXPECT_EQ(store->Replayed(), c.torn ? 0u : 1u) << c.what;
        std::vector<uint8_t> after(fw::kFlashSize);
        ASSERT_TRUE(store->ReadAll(after));
        const bool isNew = std::equal(expected.begin(), expected.end(), after.begin() + at);
        const bool isOld = std::equal(before.begin() + at, before.begin() + at + 0x1000, after.begin() + at);
        EXPECT_TRUE(c.torn ? isOld : isNew) << c.what;
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + at, after.begin())) << c.what << ": beyond the operation";
    }
}

// A record in the format of earlier builds is still replayed.
TEST_F(BoardFlashTest, AJournalRecordLeftByAKilledProcessIsReplayedAndATornOneIgnored)
{
    vboard::CloseBoard();
    struct Case {
        const char* what;
        bool torn;
    };
    for (const Case c : {Case {"complete", false}, Case {"torn", true}}) {
        // What a process killed between journal and image write leaves.
        struct {
            // The torn case aims at 0x6D0100, away from the 0x6D0000 that the first case has
            // already changed: both run on the same files, and the same data found there would
            // look like a replay.
            uint32_t magic, sequence, offset, length, checksum;
        } header = {0x4C4E4A46, 9, c.torn ? 0x6D0100u : 0x6D0000u, 4, 0};
        const uint8_t data[4] = {0, 1, 2, 3};
        // 32-bit FNV-1a over the first 16 header bytes, which are the four fields before the
        // checksum, and then over the data.
        uint32_t hash = 2166136261u;
        for (size_t i = 0; i < 16; ++i)
            hash = (hash ^ reinterpret_cast<const uint8_t*>(&header)[i]) * 16777619u;
        for (uint8_t byte : data)
            hash = (hash ^ byte) * 16777619u;
        header.checksum = c.torn ? hash ^ 1 : hash;
        int fd = ::open((BoardDir() + "/flash.journal").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, &header, sizeof header), ssize_t(sizeof header));
        ASSERT_EQ(::write(fd, data, sizeof data), ssize_t(sizeof data));
        ::close(fd);
        std::string error;
        auto store = vboard::FlashStore::Open(BoardDir(), [] { return std::vector<uint8_t>(); }, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->Replayed(), c.torn ? 0u : 1u) << c.what;
        std::vector<uint8_t> image(fw::kFlashSize);
        ASSERT_TRUE(store->ReadAll(image));
        const bool applied = std::memcmp(image.data() + header.offset, data, 4) == 0;
        EXPECT_EQ(applied, !c.torn) << c.what;
    }
}

TEST(FirmwareImage, TheDefaultImageCarriesWhatTheUpdateChecks)
{
    const auto image = fw::BuildDefaultImage();
    ASSERT_EQ(image.size(), fw::kFlashSize);
    auto id = fw::FindIdBlock(image);
    ASSERT_TRUE(id.has_value());
    // The offsets count from the start of the identification block. Model and customer are
    // compared up to their terminating zero, the project code over its five characters only.
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + *id + 14), "KITE-RACING-M410-MAXI-NET-R2");
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + *id + 74), "ORVO");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + *id + 106), 5), "R3071");
    EXPECT_EQ(image[*id + 11], 0);
    // A UEFI firmware volume header has its signature 0x28 bytes in, after the 16-byte zero
    // vector, the 16-byte GUID and the 8-byte length.
    for (uint32_t volume : {0x500000u, 0x690000u, 0x6D0000u, 0xF00000u, 0xCD0000u})
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + volume + 0x28), 4), "_FVH") << std::hex << volume;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + fw::kBsaBlockOffset), 4), "BSA_");
    bool sicf = false;
    // Tries every byte position, so the record needs no alignment; the bound on i + 4 keeps the
    // last comparison inside the area.
    for (uint32_t i = fw::kRecordAreaOffset + 8; i + 4 <= fw::kRecordAreaOffset + fw::kRecordAreaSize; ++i)
        sicf |= std::memcmp(image.data() + i, "SICF", 4) == 0;
    EXPECT_TRUE(sicf);
}

TEST(FirmwareImage, ACapsuleVerifiesUntilAnyByteOfItsImageChanges)
{
    auto capsule = fw::BuildCapsule(fw::BuildDefaultImage());
    ASSERT_EQ(capsule.size(), 0x1001000u);
    EXPECT_TRUE(fw::CapsuleVerifies(capsule));
    capsule[0x1001000 - 1] ^= 1;
    EXPECT_FALSE(fw::CapsuleVerifies(capsule));
    // The second flip restores the byte, so the next refusal can come only from the header field.
    capsule[0x1001000 - 1] ^= 1;
    capsule[28] = 0x10; // ROM image offset beyond the capsule
    EXPECT_FALSE(fw::CapsuleVerifies(capsule));
}

// The firmware's digest as a staged capsule arrives, piece by piece, is the
// digest of the whole: however the pieces fall against the header and the
// areas the digest leaves out.
TEST(FirmwareImage, ACapsuleFedInPiecesHasTheDigestOfTheWhole)
{
    auto capsule = fw::BuildCapsule(fw::BuildDefaultImage());
    const auto whole = fw::ComputeCapsuleDigest(capsule);
    ASSERT_TRUE(whole);
    auto fed = [&](std::vector<uint32_t> cuts) {
        fw::CapsuleDigest digest;
        uint32_t at = 0;
        cuts.push_back(uint32_t(capsule.size()));
        for (uint32_t cut : cuts) {
            digest.Feed(at, std::span<const uint8_t>(capsule).subspan(at, cut - at));
            at = cut;
        }
        return digest.Finish();
    };
    const uint32_t rom = fw::ReadCapsuleLayout(capsule)->romOffset;
    const uint32_t area = rom + fw::kUndigestedAreas[0].offset;
    const struct {
        const char* what;
        std::vector<uint32_t> cuts;
    } kCases[] = {
        {"one piece", {}},
        {"the firmware's 64 KiB chunks",
         [] {
             std::vector<uint32_t> cuts;
             for (uint32_t at = 0x10000; at < fw::kCapsuleSize; at += 0x10000)
                 cuts.push_back(at);
             return cuts;
         }()},
        {"the header alone, then the rest", {fw::kCapsuleHeaderSize}},
        {"cuts inside and at the edges of a left-out area", {0x10000, area - 1, area, area + 5, area + fw::kUndigestedAreas[0].length}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(fed(c.cuts), whole) << c.what;

    // A left-out area may change; any other byte of the image may not.
    capsule[area + 1] ^= 1;
    EXPECT_TRUE(fw::CapsuleVerifies(capsule));
    fw::CapsuleDigest adapted;
    adapted.Feed(0, capsule);
    EXPECT_TRUE(adapted.Matches());
    capsule[rom + 0x1000] ^= 1;
    fw::CapsuleDigest changed;
    changed.Feed(0, capsule);
    EXPECT_FALSE(changed.Matches());

    // A gap, a repeat, a first piece without the whole header, a capsule cut short.
    const std::span<const uint8_t> bytes(capsule);
    fw::CapsuleDigest gap;
    gap.Feed(0, bytes.first(0x10000));
    gap.Feed(0x20000, bytes.subspan(0x20000));
    EXPECT_FALSE(gap.Finish());
    fw::CapsuleDigest repeat;
    repeat.Feed(0, bytes.first(0x10000));
    repeat.Feed(0, bytes);
    EXPECT_FALSE(repeat.Finish());
    fw::CapsuleDigest headless;
    headless.Feed(0, bytes.first(16));
    headless.Feed(16, bytes.subspan(16));
    EXPECT_FALSE(headless.Finish());
    fw::CapsuleDigest shortened;
    shortened.Feed(0, bytes.first(bytes.size() - 1));
    EXPECT_FALSE(shortened.Finish());
}

TEST(Sha256, MatchesTheStandardVectors)
{
    auto hex = [](const vboard::Sha256::Digest& d) {
        std::string out;
        for (uint8_t b : d) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    const std::string abc = "abc";
    EXPECT_EQ(hex(vboard::Sha256::Of({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes the message no longer fits one 64-byte block together with the 0x80 byte and the
    // 8-byte length, so the padding spills into a second block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(vboard::Sha256::Of({reinterpret_cast<const uint8_t*>(two.data()), two.size()})),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(vboard::Sha256::Of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
