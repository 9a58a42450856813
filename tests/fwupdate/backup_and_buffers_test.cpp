// The backup sequence, the buffers the library finds or allocates, what it
// keeps mapped between calls, and the firmware variable service.
#include <cstring>

#include "tests/fwupdate/fwflash_fixture.h"

namespace fwtest {
namespace {

class BackupTest : public FwflashTest {
protected:
    void SetUp() override
    {
        FwflashTest::SetUp();
        *lib_.callerId = kDirectCaller;
    }
};

TEST_F(BackupTest, ABoardWithoutSecureFlashHandsOutItsImage)
{
    MakeBoard({{"secure_flash", {{"enabled", false}}}});
    // Sixteen bytes more than the image needs. The length goes in as the buffer's capacity and
    // must come back as the image size.
    std::vector<uint8_t> buffer(fw::kFlashSize + 16, 0xAA);
    uint32_t length = uint32_t(buffer.size());
    EXPECT_EQ(lib_.backup(buffer.data(), &length), 0u);
    EXPECT_EQ(length, fw::kFlashSize);
    EXPECT_EQ(lib_.Message(), "Image read successfully completed.");
    // Drops the sixteen spare bytes, since the vector comparison also compares sizes.
    buffer.resize(fw::kFlashSize);
    EXPECT_TRUE(buffer == Installed());
}

TEST_F(BackupTest, SecurityPolicyForbidsABackupWhereSecureFlashIsOffered)
{
    // The board is the fixture's default one, which offers secure flash. The buffer is large
    // enough, so the refusal comes from the policy, and the length must come back untouched.
    std::vector<uint8_t> buffer(fw::kFlashSize);
    uint32_t length = fw::kFlashSize;
    EXPECT_EQ(lib_.backup(buffer.data(), &length), 0x80001004u);
    EXPECT_EQ(lib_.Message(), "BIOS backup is not supported due to security policy.");
    EXPECT_EQ(length, fw::kFlashSize);
}

TEST_F(BackupTest, BadBuffersAreRefused)
{
    std::vector<uint8_t> buffer(fw::kFlashSize);
    // One byte short is already too small. This and the two null arguments below share a single
    // error code.
    uint32_t small = fw::kFlashSize - 1;
    EXPECT_EQ(lib_.backup(buffer.data(), &small), 0x80000021u);
    EXPECT_EQ(lib_.Message(), "Incorrect bios size in DMI.");
    uint32_t length = fw::kFlashSize;
    EXPECT_EQ(lib_.backup(nullptr, &length), 0x80000021u);
    EXPECT_EQ(lib_.backup(buffer.data(), nullptr), 0x80000021u);
}

TEST_F(BackupTest, ABackupAfterAValidationRaisesNoSmi)
{
    MakeBoard({{"secure_flash", {{"enabled", false}}}});
    *lib_.callerId = kDirectCaller;
    auto capsule = fw::BuildCapsule(DefaultImage());
    // With secure flash disabled the validation itself is refused, yet the library has been
    // through a check call before the backup starts.
    EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80001002u);
    // Forgets what the validation logged, so the empty SMI log below speaks for the backup alone.
    ClearLogs();
    std::vector<uint8_t> buffer(fw::kFlashSize);
    uint32_t length = fw::kFlashSize;
    EXPECT_EQ(lib_.backup(buffer.data(), &length), 0u);
    EXPECT_TRUE(Board().Smi().Log().empty());
    EXPECT_EQ(Cmos(0x78), 0);
}

TEST_F(BackupTest, AFailedMappingIsADriverError)
{
    // Makes the mapping at 0xFF000000 fail for backup and check alike. The zero counts at the end
    // show that neither call leaves behind what it had opened before the failure.
    vboard::AddMapFault(0xFF000000, 0x1000);
    std::vector<uint8_t> buffer(fw::kFlashSize);
    uint32_t length = fw::kFlashSize;
    EXPECT_EQ(lib_.backup(buffer.data(), &length), 0x80000020u);
    EXPECT_EQ(lib_.Message(), "Driver shell error.");
    auto capsule = fw::BuildCapsule(DefaultImage());
    EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80000020u);
    EXPECT_EQ(vboard::OpenMappingCount(), 0u);
    EXPECT_EQ(vboard::OpenAllocationCount(), 0u);
}

// What stays behind a call is the four secure-flash buffers, found through
// KVBR or allocated; with an allocation failing half-way nothing stays.
TEST_F(BackupTest, OnlyTheSecureFlashBuffersStayBetweenCalls)
{
    // The two counts are increases over the state just after the board was made. A buffer the
    // library allocates is mapped as well, so four allocated buffers count as 4 and 4, while four
    // found through the tables count as 4 and 0.
    struct Case {
        const char* what;
        nlohmann::json board;
        size_t mappings;
        size_t allocations;
    };
    const Case cases[] = {
        {"tables published", nlohmann::json::object(), 4, 0},
        {"no KVBR, no KTSB", {{"acpi", {{"names", {{"KVBR", nullptr}, {"KTSB", nullptr}}}}}}, 4, 4},
        // The scan stops at the DSDT's end, so the library allocates its own.
        {"KVBR's value crossing the DSDT's end", {{"acpi", {{"dsdt_cut_name", "KVBR"}}}}, 4, 4},
    };
    for (const auto& c : cases) {
        MakeBoard(c.board);
        *lib_.callerId = kDirectCaller;
        // Taken per case, after the new board is in place, so that only what the library's calls
        // leave open enters the differences.
        const size_t mappings = vboard::OpenMappingCount();
        const size_t allocations = vboard::OpenAllocationCount();
        auto capsule = fw::BuildCapsule(ChangedImage());
        EXPECT_EQ(CheckThenUpdate(capsule, 0x8000), std::make_pair(0u, 0u)) << c.what;
        std::vector<uint8_t> buffer(fw::kFlashSize);
        uint32_t length = fw::kFlashSize;
        // Refused by the security policy, but called all the same, so that the counts below cover
        // a check, an update and a backup in a row.
        EXPECT_EQ(lib_.backup(buffer.data(), &length), 0x80001004u) << c.what;
        EXPECT_EQ(vboard::OpenMappingCount() - mappings, c.mappings) << c.what;
        EXPECT_EQ(vboard::OpenAllocationCount() - allocations, c.allocations) << c.what;
        // Without the tables the library's own buffers carried every request.
        EXPECT_TRUE(Board().Find<vboard::VariableService>()->Get("FTMActiveFlag", "4034591C-48EA-4CDC-864F-E7CB61CFD0F2"))
            << c.what;
    }
}

TEST_F(BackupTest, AnAllocationFailingDuringTheOpeningLeavesNothingBehind)
{
    // Without KVBR an opening allocates seven buffers: the discovery's FADT
    // copy, the four secure-flash buffers, the flash data buffer and the
    // control record. Once the secure-flash buffers were set up they stay.
    auto capsule = fw::BuildCapsule(DefaultImage());
    // The number of allocations that succeed before one fails, so each of the seven fails once.
    for (uint64_t after = 0; after < 7; ++after) {
        MakeBoard({{"acpi", {{"names", {{"KVBR", nullptr}}}}}});
        *lib_.callerId = kDirectCaller;
        vboard::SetAllocationFailAfter(after);
        EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80000020u) << after;
        EXPECT_EQ(lib_.Message(), "Driver shell error.") << after;
        // With after = 4 the FADT copy and three secure-flash buffers succeed and the fourth
        // fails, so everything is released. With after = 5 all four exist and the flash data
        // buffer fails, so the four stay; with after = 6 the control record fails, with the same
        // result.
        const size_t kept = after >= 5 ? 4 : 0;
        EXPECT_EQ(vboard::OpenMappingCount(), kept) << after;
        EXPECT_EQ(vboard::OpenAllocationCount(), kept) << after;
        // Lifts the limit and repeats the check on the same board: a failed opening, whether it
        // kept the buffers or not, must not hinder the next one.
        vboard::SetAllocationFailAfter(std::nullopt);
        EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0u) << after;
    }
}

TEST_F(BackupTest, AFirmwareWithoutTheVariableServiceLeavesTheUpdateAsItIs)
{
    // Only the variable service is switched off. The update must still succeed with exactly one
    // 0xEF SMI, and no variable may exist afterwards.
    MakeBoard({{"variable_service", {{"enabled", false}}}});
    *lib_.callerId = kDirectCaller;
    auto capsule = fw::BuildCapsule(DefaultImage());
    EXPECT_EQ(CheckThenUpdate(capsule, 0x8000), std::make_pair(0u, 0u));
    EXPECT_EQ(lib_.Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(SmiCount(0xEF), 1u);
    EXPECT_TRUE(Board().Find<vboard::VariableService>()->All().empty());
}

} // namespace
} // namespace fwtest
