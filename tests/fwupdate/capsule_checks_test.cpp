// The checks before the flash is touched: the capsule header, the secure
// load and verification with their refusals, and the installed firmware's
// identification block, identity, volume headers and outdated marker.
#include <cstring>

#include "tests/fwupdate/fwflash_fixture.h"

namespace fwtest {
namespace {

// Runs the library's validation, and in places the update after it, on capsules and installed
// images that are mostly wrong in one way at a time, and compares the status, the message and the
// SMIs made. SetUp() chooses kDirectCaller, whose validation run asks the firmware for its
// verification. A test that makes another board also reloads the library and must set the caller
// again. Faults, CMOS bytes and the installed flash are put in place before the call, and
// ClearLogs() comes before a run whose SMIs are counted.
class CapsuleChecksTest : public FwflashTest {
protected:
    void SetUp() override
    {
        FwflashTest::SetUp();
        *lib_.callerId = kDirectCaller;
    }

    void Put32(std::vector<uint8_t>& capsule, size_t at, uint32_t value) { std::memcpy(capsule.data() + at, &value, 4); }
};

TEST_F(CapsuleChecksTest, MalformedCapsulesAreRefusedInTheirOrder)
{
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
        uint32_t status;
        const char* message;
    };
    const Case cases[] = {
        {"capsule GUID", [](auto& c) { c[3] ^= 1; }, 0x80001000,
         "The file format is not correct. Ensure that the filename extension is .CAP."},
        {"header size (image size not looked at)",
         [](auto& c) {
             // Header size and image size are both wrong here, in bytes 16 to 19 and 24 to 27 of
             // the UEFI capsule header. The status 0x80001000 instead of 0x80001001 shows that the
             // header size is judged first.
             c[17] = 0x20;
             c[25] ^= 0xFF;
         },
         0x80001000, "The file format is not correct. Ensure that the filename extension is .CAP."},
        {"image size", [](auto& c) { c[24] = 1; }, 0x80001001, "Failed to securely load BIOS."},
        {"ROM image beyond the capsule", [](auto& c) { c[28] = 0x01; }, 0x80001000,
         "The file format is not correct. Ensure that the filename extension is .CAP."},
        {"digest", [](auto& c) { c[fw::kCapsuleHeaderSize + 0x700000] ^= 0x40; }, 0x80001002,
         "Security verification failed."},
    };
    const auto good = fw::BuildCapsule(DefaultImage());
    for (const auto& c : cases) {
        auto capsule = good;
        c.edit(capsule);
        EXPECT_EQ(lib_.check(capsule.data(), 0, 0), c.status) << c.what;
        EXPECT_EQ(lib_.Message(), c.message) << c.what;
    }
    EXPECT_EQ(lib_.check(nullptr, 0, 0), 0x80001000u);
}

TEST_F(CapsuleChecksTest, WithoutSecureFlashEveryRunIsRefusedBeforeTheCapsuleIsRead)
{
    MakeBoard({{"secure_flash", {{"enabled", false}}}});
    *lib_.callerId = kDirectCaller;
    // With secure flash present a null capsule gives 0x80001000, as the test above shows, so
    // 0x80001002 means that the refusal came before the capsule was looked at.
    EXPECT_EQ(lib_.check(nullptr, 0, 0), 0x80001002u);
    EXPECT_EQ(lib_.Message(), "Image integrity check failed.");
}

TEST_F(CapsuleChecksTest, RefusedChunkOrVerificationFailsTheValidation)
{
    auto capsule = fw::BuildCapsule(DefaultImage());
    // Chunks count from 0: refusing number 256 lets 256 calls pass and fails the 257th, and
    // refusing number 3 ends the load after four calls.
    vboard::SetFault("secure_flash.refuse_chunk", "256");
    ClearLogs();
    EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80001001u);
    EXPECT_EQ(lib_.Message(), "Failed to securely load BIOS.");
    EXPECT_EQ(SmiCount(0x1D), 257u);
    vboard::SetFault("secure_flash.refuse_chunk", "3");
    ClearLogs();
    EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80001001u);
    EXPECT_EQ(SmiCount(0x1D), 4u) << "the load stops at the first refusal";
    // The chunk fault must be gone, or the load would fail with 0x80001001 before the verification
    // is reached.
    vboard::ClearFaults();
    vboard::SetFault("secure_flash.refuse_verify", "true");
    EXPECT_EQ(lib_.check(capsule.data(), 0, 0), 0x80001002u);
    EXPECT_EQ(lib_.Message(), "Security verification failed.");
}

TEST_F(CapsuleChecksTest, VerificationIsRequestedAsTheCallerAndFlagsSay)
{
    struct Case {
        int32_t caller;
        uint32_t flags;
        int validationMode; // 0: no request
        int updateMode;
    };
    // Without flags only caller 0x0102 has the validation run request a verification; flag 0x10
    // makes 0x0101 and 0x0300 do so too, in mode 4. The update run requests one in every case, in
    // mode 4 for caller 0x0300 or flag 0x10 and in mode 2 otherwise.
    const Case cases[] = {
        {0x0102, 0, 2, 2}, {0x0101, 0, 0, 2}, {0x0200, 0, 0, 2}, {0x0300, 0, 0, 4},
        {0x2101, 0, 0, 2}, {0x0101, 0x10, 4, 4}, {0x0300, 0x10, 4, 4},
    };
    auto capsule = fw::BuildCapsule(DefaultImage());
    for (const auto& c : cases) {
        *lib_.callerId = c.caller;
        ClearLogs();
        ASSERT_EQ(lib_.check(capsule.data(), 0, c.flags), 0u);
        EXPECT_EQ(SmiCount(0x1F), c.validationMode ? 1u : 0u) << std::hex << c.caller << " " << c.flags;
        if (c.validationMode) {
            EXPECT_EQ(Board().Find<vboard::SecureFlash>()->Status().at("last_mode"), c.validationMode);
        }
        ClearLogs();
        ASSERT_EQ(lib_.update(capsule.data(), 0, c.flags), 0u);
        EXPECT_EQ(SmiCount(0x1F), 1u);
        EXPECT_EQ(Board().Find<vboard::SecureFlash>()->Status().at("last_mode"), c.updateMode)
            << std::hex << c.caller << " " << c.flags;
    }
}

TEST_F(CapsuleChecksTest, TheCapabilityIsAskedOncePerProcess)
{
    auto capsule = fw::BuildCapsule(DefaultImage());
    ClearLogs();
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    ASSERT_EQ(lib_.update(capsule.data(), 0, 0), 0u);
    // One request for two runs: the update used the answer kept from the validation. The count is
    // exact because the fixture loads the library anew for each test.
    EXPECT_EQ(SmiCount(0x1E), 1u);
}

TEST_F(CapsuleChecksTest, TheInstalledFirmwareMustBeThisBoards)
{
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
        uint32_t flags;
        uint32_t status;
    };
    // Flag 0x08 skips the identity and outdated checks but not the search for the block. A missing
    // volume header counts only in a partial update, flag 0x100, and adding 0x2000 turns that
    // check off as well. One wrong model is a character too short and the other a character too
    // long, so a comparison of prefixes would let one of them pass.
    const Case cases[] = {
        {"no identification block", [](auto& i) { fw::RemoveIdBlock(i); }, 0, 0x80000010},
        {"no identification block, identity skipped", [](auto& i) { fw::RemoveIdBlock(i); }, 0x08, 0x80000010},
        {"block too near the end",
         [](auto& i) {
             // The project code sits 106 bytes into the block, so a block that starts 100 bytes
             // before the end of the flash would run past it.
             fw::RemoveIdBlock(i);
             std::memcpy(i.data() + fw::kFlashSize - 100, "$BOOTEFI$", 9);
         },
         0x08, 0x80000010},
        {"project code", [](auto& i) { fw::SetProjectCode(i, "R3072"); }, 0, 0x80000001},
        {"model", [](auto& i) { fw::SetModel(i, "KITE-RACING-M410-MAXI-NET-R"); }, 0, 0x80000002},
        {"model continues", [](auto& i) { fw::SetModel(i, "KITE-RACING-M410-MAXI-NET-R2X"); }, 0, 0x80000002},
        {"customer", [](auto& i) { fw::SetCustomer(i, "ORVOS"); }, 0, 0x80000004},
        {"outdated", [](auto& i) { fw::SetOutdated(i, true); }, 0, 0x80000005},
        {"outdated, identity skipped", [](auto& i) { fw::SetOutdated(i, true); }, 0x08, 0},
        {"identity skipped", [](auto& i) { fw::SetCustomer(i, "ACME"); }, 0x08, 0},
        {"volume header, partial", [](auto& i) { fw::RemoveVolumeHeader(i, *fw::FindRegion("recovery")); }, 0x100,
         0x80000009},
        {"volume header, partial without the check",
         [](auto& i) { fw::RemoveVolumeHeader(i, *fw::FindRegion("recovery")); }, 0x2100, 0},
        {"volume header, full update", [](auto& i) { fw::RemoveVolumeHeader(i, *fw::FindRegion("recovery")); }, 0, 0},
    };
    for (const auto& c : cases) {
        auto installed = DefaultImage();
        c.edit(installed);
        Install(installed);
        // The capsule carries the installed firmware's identity, which the
        // firmware's verification demands; where the installed image has
        // lost its identification block, the board's.
        auto image = DefaultImage();
        c.edit(image);
        // An empty optional equals no offset, so an image that lost its block and one that has it
        // in another place both lead to the default image.
        auto capsule = fw::BuildCapsule(fw::FindIdBlock(image) == fw::kIdBlockOffset ? image : DefaultImage());
        const uint32_t status = lib_.check(capsule.data(), 0, c.flags);
        EXPECT_EQ(status, c.status) << c.what;
        if (status == 0x80000005) {
            EXPECT_EQ(lib_.Message(), "Image outdated. ") << c.what;
        } else if (status != 0) {
            EXPECT_EQ(lib_.Message(), "Image integrity check failed.") << c.what;
        }
        EXPECT_TRUE(Installed() == installed) << c.what << ": a check changed the flash";
    }
}

TEST_F(CapsuleChecksTest, AfterAnInterruptedUpdateWithoutIdentificationBlockTheCapsulesOwnBlockIsChecked)
{
    // Killed after the block holding "$BOOTEFI$" was erased: the marker is still set.
    auto installed = DefaultImage();
    fw::RemoveIdBlock(installed);
    // The installed flash is the same in all three cases; the marker alone decides between going
    // by the capsule's block and the refusal with 0x80000010.
    const struct {
        const char* what;
        uint8_t marker;
        const char* customer;
        uint32_t status;
    } cases[] = {
        {"interrupted, this board's capsule", 0x5A, "ORVO", 0},
        // The firmware's verification, which comes first, refuses another customer's image.
        {"interrupted, another customer's capsule", 0x5A, "XRVO", 0x80001002},
        {"not interrupted", 0, "ORVO", 0x80000010},
    };
    for (const auto& c : cases) {
        // Installed again for each case, since the update in the first one completes the flash.
        Install(installed);
        Board().Find<vboard::Cmos>()->Set(0x6E, c.marker);
        auto image = DefaultImage();
        fw::SetCustomer(image, c.customer);
        auto capsule = fw::BuildCapsule(image);
        const auto [checked, updated] = CheckThenUpdate(capsule);
        EXPECT_EQ(checked, c.status) << c.what;
        if (checked == 0) {
            EXPECT_EQ(updated, 0u) << c.what;
            // Only a capsule with the default customer gets this far, so its image is the default
            // image. The marker is cleared once the update is through.
            EXPECT_TRUE(Installed() == DefaultImage()) << c.what;
            EXPECT_EQ(Cmos(0x6E), 0) << c.what;
        } else {
            EXPECT_EQ(Cmos(0x6E), c.marker) << c.what << ": a validation keeps the marker of an interrupted update";
        }
    }
}

} // namespace
} // namespace fwtest
