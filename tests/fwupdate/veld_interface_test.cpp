// The exported surface: initial values and order of the variables, caller
// acceptance, the caller-0 rule and the message conventions.
#include <cstring>

#include "tests/fwupdate/fwflash_fixture.h"

namespace fwtest {
namespace {

using InterfaceTest = FwflashTest;

// width is the size of the whole field in bytes, so it covers the terminator and the padding
// behind value.
struct TextExport {
    const char* name;
    size_t width;
    const char* value;
};
// Read as unsigned 32-bit, so a caller id of -1 is listed as 0xFFFFFFFF.
struct NumberExport {
    const char* name;
    uint32_t value;
};

// In the order the exports lie in the library's data.
const char* const kExportOrder[] = {
    "VELD_mb", "VELD_customer", "VELD_major_version", "VELD_minor_version", "VELD_date", "VELD_flash_size",
    "VELD_caller_id", "VELD_systemflag", "VELD_Model_String", "VELD_pmbase", "VELD_A_S5_Pkg", "VELD_logo",
    "VELD_product", "VELD_boot_block_version", "VELD_hardware_compatible_version", "VELD_block_count", "VELD_message",
};

// Reads the variables before calling any of the library's functions. InterfaceTest adds no setup
// of its own, so the caller id is still the initial, refused one; tests that need an accepted
// caller set it themselves.
TEST_F(InterfaceTest, ExportsHoldTheirInitialValuesInOrder)
{
    const TextExport texts[] = {
        {"VELD_mb", 32, "KITE-RACING-M410-MAXI-NET-R2"},
        {"VELD_customer", 8, "ORVO"},
        {"VELD_major_version", 4, "12"},
        {"VELD_minor_version", 4, "03"},
        {"VELD_date", 12, "03/04/2022"},
        {"VELD_Model_String", 32, "KITE RACING M410-MAXI NET R2"},
        {"VELD_message", 128, ""},
    };
    for (const auto& text : texts) {
        auto* field = static_cast<const char*>(lib_.Symbol(text.name));
        ASSERT_NE(field, nullptr) << text.name;
        EXPECT_STREQ(field, text.value) << text.name;
        // Starts at the terminator and runs to the end of the field: for VELD_customer, four
        // letters in 8 bytes, that is bytes 4 to 7. The string comparison above stops at the
        // terminator and would miss leftovers behind it.
        for (size_t i = std::strlen(text.value); i < text.width; ++i)
            EXPECT_EQ(field[i], 0) << text.name << " is not zero-padded at " << i;
    }
    const NumberExport numbers[] = {
        {"VELD_flash_size", 0x01000000}, {"VELD_caller_id", 0xFFFFFFFF}, {"VELD_systemflag", 6},
        {"VELD_pmbase", 0x1800}, {"VELD_A_S5_Pkg", 7}, {"VELD_logo", 1}, {"VELD_product", 0},
        {"VELD_boot_block_version", 0}, {"VELD_hardware_compatible_version", 0}, {"VELD_block_count", 0},
    };
    for (const auto& number : numbers) {
        auto* field = static_cast<const uint32_t*>(lib_.Symbol(number.name));
        ASSERT_NE(field, nullptr) << number.name;
        EXPECT_EQ(*field, number.value) << number.name;
    }
    // Comparing neighbours is enough, since address order is transitive. Only the order is pinned,
    // not the distance between fields.
    for (size_t i = 1; i < std::size(kExportOrder); ++i)
        EXPECT_LT(lib_.Symbol(kExportOrder[i - 1]), lib_.Symbol(kExportOrder[i])) << kExportOrder[i];
}

TEST_F(InterfaceTest, SoftwareVersionIsOneAndTouchesNothing)
{
    // Both variables get values that a reset would visibly change; validation, for one, rewrites
    // the count even when it refuses the caller.
    std::strcpy(lib_.message, "untouched");
    *lib_.blockCount = 5;
    ClearLogs();
    EXPECT_EQ(lib_.swVersion(), 1u);
    EXPECT_EQ(lib_.Message(), "untouched");
    EXPECT_EQ(*lib_.blockCount, 5);
    EXPECT_TRUE(Board().Smi().Log().empty());
}

TEST_F(InterfaceTest, ValidationAcceptsOnlyTheListedCallers)
{
    struct Case {
        int32_t caller;
        bool accepted;
    };
    // The values pin which bits matter: 0x7F0102 and 0x12101 pass although bits above the low 16
    // are set, 0x2101 passes where 0x2100 does not, and 0x0200 and 0x0202 pass while 0x0201 and
    // 0x0203 fail.
    const Case cases[] = {
        {-1, false},     {0, false},      {0x0101, true}, {0x01FF, true},  {0x7F0102, true}, {0x0200, true},
        {0x0202, true},  {0x2101, true},  {0x0300, true}, {0x0201, false}, {0x2100, false},  {0x0203, false},
        {0x0301, false}, {0x12101, true}, {0x0002, false},
    };
    auto capsule = fw::BuildCapsule(DefaultImage());
    for (const auto& c : cases) {
        *lib_.callerId = c.caller;
        *lib_.blockCount = 77;
        // Message and count are preset for each case, because an accepted case before it leaves
        // its own values in both.
        std::strcpy(lib_.message, "before");
        const uint32_t status = lib_.check(capsule.data(), 0, 0);
        if (c.accepted) {
            EXPECT_EQ(status, 0u) << std::hex << c.caller;
            EXPECT_EQ(lib_.Message(), "Image validation sucessfully completed. ") << std::hex << c.caller;
            // The full count, although the capsule holds the default image: validation does not
            // take off blocks that already match, the update does that as it skips them.
            EXPECT_EQ(*lib_.blockCount, 2772) << std::hex << c.caller;
        } else {
            EXPECT_EQ(status, 0x80000022u) << std::hex << c.caller;
            EXPECT_EQ(lib_.Message(), "before") << std::hex << c.caller;
            // A refusal clears the count from 77 to 0 but leaves the message alone, so only the
            // status tells the caller about it.
            EXPECT_EQ(*lib_.blockCount, 0) << std::hex << c.caller;
        }
    }
}

TEST_F(InterfaceTest, CallerZeroRunsTheUpdateWithFlagsCleared)
{
    auto capsule = fw::BuildCapsule(ChangedImage());
    *lib_.callerId = kDirectCaller;
    // Validation needs an accepted caller, as caller 0 would get 0x80000022 here. The id is
    // switched only for the update.
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    *lib_.callerId = 0;
    ClearLogs();
    // Were the validation flag honoured, nothing would be staged for the
    // firmware; were 0x10 honoured, the run would write the flash directly.
    EXPECT_EQ(lib_.update(capsule.data(), 0, 0x80000010), 0u);
    EXPECT_EQ(lib_.Message(), "Image integrity check failed.");
    EXPECT_EQ(SmiCount(0x20), 0u);
    EXPECT_EQ(Board().Find<vboard::SecureFlash>()->Status().at("last_mode"), 2);
    EXPECT_TRUE(Board().Find<vboard::SecureFlash>()->Pending());
}

TEST_F(InterfaceTest, AShorterMessageLeavesTheTailOfTheLongerOneBehindItsTerminator)
{
    auto capsule = fw::BuildCapsule(DefaultImage());
    *lib_.callerId = kDirectCaller;
    ASSERT_EQ(lib_.check(capsule.data(), 0, 0), 0u);
    const std::string longer = "Image validation sucessfully completed. ";
    uint32_t length = 100; // too small for a backup
    EXPECT_EQ(lib_.backup(std::vector<uint8_t>(100).data(), &length), 0x80000021u);
    const std::string shorter = "Incorrect bios size in DMI.";
    EXPECT_EQ(lib_.Message(), shorter);
    // The shorter text has 27 characters, so its terminator is at index 27 and the comparison
    // starts at 28. There " completed. " must survive from the 40-character text, which shows that
    // the field is not cleared before a new message is written.
    EXPECT_EQ(std::string(lib_.message + shorter.size() + 1), longer.substr(shorter.size() + 1));
}

} // namespace
} // namespace fwtest
