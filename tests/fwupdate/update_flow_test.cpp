// Validation and update runs end to end on the virtual board: block counts,
// which regions are written, POST codes, CMOS markers, progress records, the
// firmware-driven path and the failures of single blocks.
#include <cstring>

#include "fwupdate/veld.h"
#include "tests/fwupdate/fwflash_fixture.h"

namespace fwtest {
namespace {

struct Progress : VELD_progress_record {
    int32_t blockCount;
};
std::vector<Progress> g_progress;
int32_t* g_blockCount = nullptr;

void RecordProgress(void* record)
{
    Progress p {};
    std::memcpy(static_cast<VELD_progress_record*>(&p), record, sizeof(VELD_progress_record));
    p.blockCount = g_blockCount ? *g_blockCount : 0;
    g_progress.push_back(p);
}

uint64_t ProgressCallback() { return uint64_t(reinterpret_cast<uintptr_t>(&RecordProgress)); }

class UpdateFlowTest : public FwflashTest {
protected:
    void SetUp() override
    {
        FwflashTest::SetUp();
        *lib_.callerId = kDirectCaller;
        g_progress.clear();
        g_blockCount = lib_.blockCount;
    }

    // The notifications of block writes, in order. A write takes one off the
    // counter; the notification that ends a region step repeats the record
    // of the step's last service, with the counter unchanged or less the
    // count of a skipped group.
    static std::vector<Progress> Writes()
    {
        std::vector<Progress> writes;
        for (size_t i = 0; i < g_progress.size(); ++i) {
            const auto& p = g_progress[i];
            if (p.command == 0x23 && i > 0 && g_progress[i - 1].blockCount - 1 == p.blockCount)
                writes.push_back(p);
        }
        return writes;
    }
    static std::vector<uint32_t> WrittenOffsets()
    {
        std::vector<uint32_t> offsets;
        for (const auto& p : Writes())
            offsets.push_back(p.offset);
        return offsets;
    }
};

TEST_F(UpdateFlowTest, ValidationCountsTheBlocksAnUpdateWouldWrite)
{
    struct Case {
        uint32_t flags;
        int32_t blocks;
    };
    const Case cases[] = {
        {0x000, 2772}, // steps 1 to 8 and the 4 blocks of the merged record area
        {0x400, 2784}, // the whole 64 KiB around the record area instead
        {0x100, 4},    // a partial update counts only the record area
        {0x900, 100},  // partial with clear NV: both NV areas and the record area
        {0x1100, 68},  // partial without carry-over: the "BSA_" volume and the record area
    };
    auto capsule = fw::BuildCapsule(ChangedImage());
    const auto before = Installed();
    for (const auto& c : cases) {
        ClearLogs();
        EXPECT_EQ(lib_.check(capsule.data(), 0, c.flags), 0u) << std::hex << c.flags;
        EXPECT_EQ(*lib_.blockCount, c.blocks) << std::hex << c.flags;
        for (uint8_t command : {0x20, 0x22, 0x23, 0x24})
            EXPECT_EQ(SmiCount(command), 0u) << std::hex << c.flags << " sent " << int(command);
        EXPECT_EQ(SmiCount(0x21), (c.flags & 0x800) ? 1u : 0u);
    }
    EXPECT_TRUE(Installed() == before);
}

TEST_F(UpdateFlowTest, UpdateWritesEveryDifferingRegionAndLeavesTheAdaptedImage)
{
    const auto installed = Installed();
    auto capsule = fw::BuildCapsule(ChangedImage());
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    ClearLogs();
    EXPECT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0), 0u);
    EXPECT_EQ(lib_.Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(*lib_.blockCount, 0);
    EXPECT_EQ(Cmos(0x6E), 0);
    EXPECT_EQ(Cmos(0x78), 0);

    // The flash holds the capsule's image as the update adapted it: with the
    // installed "BSA_" data and the installed records around the new "SICF".
    const auto flash = Installed();
    const uint8_t* image = capsule.data() + fw::kCapsuleHeaderSize;
    EXPECT_EQ(0, std::memcmp(flash.data() + 0x500000, image + 0x500000, 0x60000));
    EXPECT_EQ(0, std::memcmp(flash.data() + fw::kRecordAreaOffset, image + fw::kRecordAreaOffset, fw::kRecordAreaSize));
    EXPECT_EQ(0, std::memcmp(flash.data() + 0x590000, image + 0x590000, fw::kFlashSize - 0x590000));
    EXPECT_EQ(0, std::memcmp(flash.data(), installed.data(), 0x500000)) << "descriptor and ME are never written";
    EXPECT_EQ(0, std::memcmp(flash.data() + fw::kBsaBlockOffset, installed.data() + fw::kBsaBlockOffset, 0x208));
    auto plain = ChangedImage();
    EXPECT_NE(0, std::memcmp(plain.data() + fw::kBsaBlockOffset + 8, installed.data() + fw::kBsaBlockOffset + 8, 0x200));

    // Progress: the counter runs down from the validation's total, one per block.
    const auto written = WrittenOffsets();
    EXPECT_EQ(written.size(), 2772u);
    int32_t last = 2772;
    for (const auto& p : Writes()) {
        EXPECT_EQ(p.blockCount, last - 1);
        last = p.blockCount;
    }
    EXPECT_EQ(SmiCount(0x23), 2772u);
    EXPECT_EQ(g_progress.front().command, 0x20);
    EXPECT_EQ(g_progress.back().command, 0x24);
}

TEST_F(UpdateFlowTest, PostCodesAndCmosMarkersAreTheSameInValidationAndUpdateRuns)
{
    auto capsule = fw::BuildCapsule(ChangedImage());
    const std::vector<uint8_t> expected = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF9, 0xF8, 0xFE, 0xFF};
    ClearLogs();
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    EXPECT_EQ(Board().Find<vboard::PostCodePort>()->Codes(), expected);
    ClearLogs();
    ASSERT_EQ(lib_.update(capsule.data(), 0, 0), 0u);
    EXPECT_EQ(Board().Find<vboard::PostCodePort>()->Codes(), expected);
    EXPECT_EQ(Cmos(0x6E), 0);
    EXPECT_EQ(Cmos(0x78), 0);
}

TEST_F(UpdateFlowTest, AnInstalledImageWritesOnlyTheNvAreasAndTheRecordArea)
{
    auto capsule = fw::BuildCapsule(DefaultImage());
    ASSERT_EQ(lib_.check(capsule.data(), ProgressCallback(), 0), 0u);
    g_progress.clear();
    ASSERT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0), 0u);
    const auto written = WrittenOffsets();
    ASSERT_EQ(written.size(), 96u + 4u);
    EXPECT_EQ(written.front(), 0x530000u);
    EXPECT_EQ(written[48], 0x500000u);
    EXPECT_EQ(written.back(), 0x567000u);
    // Each skipped group takes its recorded count off the counter at once:
    // groups 1 to 5 (256, 368, 192, 256 and 16 blocks), then one per block.
    std::vector<int32_t> counts;
    for (const auto& p : g_progress) {
        if (counts.empty() || counts.back() != p.blockCount)
            counts.push_back(p.blockCount);
    }
    ASSERT_GE(counts.size(), 7u);
    EXPECT_EQ(std::vector<int32_t>(counts.begin(), counts.begin() + 7),
              (std::vector<int32_t> {2772, 2516, 2148, 1956, 1700, 1684, 1683}));
    EXPECT_TRUE(Installed() == DefaultImage());
}

TEST_F(UpdateFlowTest, TheEarlyEraseCoversTheNvAreasBeforeAnyRegionIsWritten)
{
    auto capsule = fw::BuildCapsule(ChangedImage());
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    ASSERT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0), 0u);
    std::vector<uint32_t> erasesBeforeFirstWrite;
    for (const auto& p : g_progress) {
        if (p.command == 0x23)
            break;
        if (p.command == 0x22)
            erasesBeforeFirstWrite.push_back(p.offset);
    }
    ASSERT_EQ(erasesBeforeFirstWrite.size(), 96u + 1u); // both NV areas, then the first block of step 1
    EXPECT_EQ(erasesBeforeFirstWrite.front(), 0x500000u);
    EXPECT_EQ(erasesBeforeFirstWrite[95], 0x55F000u);
    EXPECT_EQ(erasesBeforeFirstWrite.back(), 0xF00000u);
}

TEST_F(UpdateFlowTest, ARegionIsComparedOnlyOverItsCompareLength)
{
    auto image = DefaultImage();
    image[0xD90000 + 0x120000 + 5] ^= 0xFF; // beyond the first 0x120000 bytes of step 2
    auto capsule = fw::BuildCapsule(image);
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    ASSERT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0), 0u);
    for (uint32_t offset : WrittenOffsets())
        EXPECT_FALSE(offset >= 0xD90000 && offset < 0xF00000) << std::hex << offset;
}

TEST_F(UpdateFlowTest, FlagWholeRecordRegionWritesIt64KiBAsItIs)
{
    auto image = DefaultImage();
    fw::SetSicfRecords(image, 3, 9);
    auto capsule = fw::BuildCapsule(image);
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0x400), 0u);
    ASSERT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0x400), 0u);
    EXPECT_EQ(0, std::memcmp(Installed().data() + 0x560000, image.data() + 0x560000, 0x10000));
    EXPECT_EQ(Board().Find<vboard::FlashServices>()->Status().at("record_area_writes"), 0);
}

TEST_F(UpdateFlowTest, TheMergedRecordAreaIsWrittenWithTheRecordAreaAttribute)
{
    auto image = DefaultImage();
    fw::SetSicfRecords(image, 2, 5); // the first of the two is taken
    auto capsule = fw::BuildCapsule(image);
    ASSERT_EQ(CheckThenUpdate(capsule), std::make_pair(0u, 0u));
    EXPECT_EQ(Board().Find<vboard::FlashServices>()->Status().at("record_area_writes"), 4);
    // Installed records in their order, then the new "SICF" behind them.
    const auto flash = Installed();
    const uint8_t* area = flash.data() + fw::kRecordAreaOffset;
    std::vector<std::string> tags;
    for (uint32_t at = 8; at + 8 <= fw::kRecordAreaSize;) {
        uint32_t tag, length;
        std::memcpy(&tag, area + at, 4);
        std::memcpy(&length, area + at + 4, 4);
        if (tag == 0xFFFFFFFF)
            break;
        tags.emplace_back(reinterpret_cast<const char*>(area + at), 4);
        at += 8 + ((length + 3) & ~3u);
    }
    EXPECT_EQ(tags, (std::vector<std::string> {"OEMD", "SMBI", "LOGO", "SICF"}));
}

TEST_F(UpdateFlowTest, AFirmwareDrivenUpdateIsAppliedAtTheNextReset)
{
    *lib_.callerId = kFirmwareDrivenCaller;
    auto image = ChangedImage();
    auto capsule = fw::BuildCapsule(image);
    ClearLogs();
    EXPECT_EQ(CheckThenUpdate(capsule), std::make_pair(0u, 0u));
    EXPECT_EQ(lib_.Message(), "Image integrity check failed.");
    EXPECT_EQ(SmiCount(0x20), 0u);
    EXPECT_TRUE(Installed() == DefaultImage());
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_TRUE(Board().Find<vboard::SecureFlash>()->AppliedAtLastReset());
    EXPECT_TRUE(Installed() == image);
}

// A direct caller's validation run has the capsule verified before the
// installed firmware is checked; a refusal after that hands nothing over.
TEST_F(UpdateFlowTest, ARefusedCheckLeavesNothingForTheFirmwareToApply)
{
    struct Case {
        const char* what;
        void (*installed)(std::vector<uint8_t>&);
        uint32_t flags;
        uint32_t status;
    };
    const Case cases[] = {
        {"outdated", [](auto& i) { fw::SetOutdated(i, true); }, 0, 0x80000005},
        {"customer", [](auto& i) { fw::SetCustomer(i, "ACME"); }, 0, 0x80000004},
        {"volume header, partial", [](auto& i) { fw::RemoveVolumeHeader(i, *fw::FindRegion("recovery")); }, 0x100,
         0x80000009},
        {"verified in mode 4", [](auto& i) { fw::SetOutdated(i, true); }, 0x10, 0x80000005},
    };
    for (const auto& c : cases) {
        auto installed = DefaultImage();
        c.installed(installed);
        Install(installed);
        // A capsule with the installed identity, which the firmware verifies.
        auto image = ChangedImage();
        c.installed(image);
        auto capsule = fw::BuildCapsule(image);
        ASSERT_EQ(lib_.check(capsule.data(), 0, c.flags), c.status) << c.what;
        EXPECT_GE(SmiCount(0x1F), 1u) << c.what;
        std::string error;
        ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
        EXPECT_FALSE(Board().Find<vboard::SecureFlash>()->AppliedAtLastReset()) << c.what;
        EXPECT_TRUE(Installed() == installed) << c.what;
        EXPECT_EQ(Cmos(0x78), 0) << c.what;
        ClearLogs();
    }
}

TEST_F(UpdateFlowTest, ANewLoadSupersedesACapsuleHandedOverBefore)
{
    *lib_.callerId = kFirmwareDrivenCaller;
    auto handedOver = fw::BuildCapsule(ChangedImage());
    ASSERT_EQ(CheckThenUpdate(handedOver), std::make_pair(0u, 0u));
    ASSERT_TRUE(Board().Find<vboard::SecureFlash>()->Pending());
    // The next capsule's load is refused part way; the first one is gone too.
    vboard::SetFault("secure_flash.refuse_chunk", "3");
    auto next = fw::BuildCapsule(ChangedImage(2));
    EXPECT_EQ(lib_.check(next.data(), 0, 0), 0x80001001u);
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_FALSE(Board().Find<vboard::SecureFlash>()->AppliedAtLastReset());
    EXPECT_TRUE(Installed() == DefaultImage());
}

TEST_F(UpdateFlowTest, ADirectUpdateLeavesNothingForTheFirmwareToApply)
{
    auto capsule = fw::BuildCapsule(ChangedImage(2));
    ASSERT_EQ(CheckThenUpdate(capsule), std::make_pair(0u, 0u));
    const auto flash = Installed();
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_FALSE(Board().Find<vboard::SecureFlash>()->AppliedAtLastReset());
    EXPECT_TRUE(Installed() == flash);
}

TEST_F(UpdateFlowTest, RefusedBlocksRunTheSequenceToItsEndButFailTheUpdate)
{
    auto capsule = fw::BuildCapsule(ChangedImage());
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    vboard::SetFault("flash.program_fails", R"(["0xF01000", "0x6D2000"])");
    ClearLogs();
    EXPECT_EQ(lib_.update(capsule.data(), 0, 0), 0x80000040u);
    EXPECT_EQ(lib_.Message(), "BIOS update failed: the firmware refused 2 flash blocks. ");
    const auto codes = Board().Find<vboard::PostCodePort>()->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xDD), 2);
    EXPECT_EQ(codes.back(), 0xFF);
    EXPECT_EQ(Cmos(0x6E), 0);
    EXPECT_EQ(SmiCount(0x23), 2772u);
}

TEST_F(UpdateFlowTest, ABlockRefusedAtTheEarlyEraseAndAgainWhenWrittenCountsOnce)
{
    auto capsule = fw::BuildCapsule(ChangedImage());
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    vboard::SetFault("flash.erase_fails", R"("0x531000")"); // in the NV store spare
    ClearLogs();
    EXPECT_EQ(lib_.update(capsule.data(), 0, 0), 0x80000040u);
    EXPECT_EQ(lib_.Message(), "BIOS update failed: the firmware refused 1 flash blocks. ");
    const auto codes = Board().Find<vboard::PostCodePort>()->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xCC), 2) << "refused at the early erase and in its step";
}

TEST_F(UpdateFlowTest, AWriteOfErasedBytesCarriesTheComplementOfItsWordSum)
{
    auto image = DefaultImage();
    std::memset(image.data() + 0xCC0000, 0xFF, 0x10000); // step 5 becomes erased flash
    auto capsule = fw::BuildCapsule(image);
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    ASSERT_EQ(lib_.update(capsule.data(), ProgressCallback(), 0), 0u);
    bool seen = false;
    for (const auto& p : Writes()) {
        if (p.offset == 0xCC0000) {
            EXPECT_EQ(p.length, 4096u);
            EXPECT_EQ(p.checksum, 0x000003FFu);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(UpdateFlowTest, SetsFtmActiveFlagAfterACompletedUpdateWithFlag8000)
{
    auto capsule = fw::BuildCapsule(DefaultImage());
    ASSERT_EQ(CheckThenUpdate(capsule, 0x8000), std::make_pair(0u, 0u));
    auto variable = Board().Find<vboard::VariableService>()->Get("FTMActiveFlag", "4034591C-48EA-4CDC-864F-E7CB61CFD0F2");
    ASSERT_TRUE(variable.has_value());
    EXPECT_EQ(variable->attributes, 7u);
    EXPECT_EQ(variable->data, std::vector<uint8_t> {1});
}

} // namespace
} // namespace fwtest
