// The board's variable store: the efivarfs files of a new board, the
// description's changes, whole-file updates seen by every process, and
// persistence across power cycles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/nexd/firmware/nvram.h"
#include "platform/nexd/firmware_control.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

using vboard::NvramStore;

// Compares two views of the same variables: the store's calls and the raw files under the board's
// nvram directory. A change made through one is expected in the other, also from a second process,
// after a reopening and after a power cycle. File contents are four attribute bytes followed by
// the data, so a field at offset n of a variable is byte 4 + n of its file. Names and descriptions
// that do not fit are expected to be refused with a message.
constexpr const char* kSetupFile = "nvram/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
// The result is dereferenced without a test while the program starts, so the text has to stay a
// valid GUID. Its upper case also shows that parsing ignores case, while the file name above uses
// lower case.
const vboard::Guid kSetupGuid = *vboard::ParseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into it.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Identifies the file behind a path: replacing it by renaming another over it changes the number,
// writing in place does not. 0 stands for a file that is not there.
uint64_t Inode(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Nvram : public vboard::testing::TempBoard {
protected:
    NvramStore& Store(vboard::Board& board) { return *board.Find<NvramStore>(); }
};

TEST(NvramNames, GuidTextRoundTripsAndFileNamesSplit)
{
    // The first three groups are stored low byte first and the last two in reading order: 61 DF E4
    // 8B becomes 8be4df61, while AA 0D stays aa0d.
    const vboard::Guid global = { 0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03,
        0x2B, 0x8C };
    EXPECT_EQ(vboard::GuidText(global), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
    EXPECT_EQ(vboard::ParseGuid("{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}"), global);
    // In turn: nothing at all, one digit short, a wrong separator and a letter that is no hex
    // digit.
    for (const char* bad : { "", "8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61+93ca-11d2-aa0d-00e098032b8c",
             "8be4df61-93ca-11d2-aa0d-00e098032b8g" })
        EXPECT_FALSE(vboard::ParseGuid(bad)) << bad;

    // The variable name has a dash of its own, so the split has to be found from the GUID's fixed
    // length at the end and not from the first dash.
    auto split = NvramStore::SplitFileName("Boot-Order-8be4df61-93ca-11d2-aa0d-00e098032b8c");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "Boot-Order");
    EXPECT_EQ(split->second, global);
    EXPECT_FALSE(NvramStore::SplitFileName("Setup"));
}

TEST_F(Nvram, ANewBoardHasItsVariablesAsEfivarfsFiles)
{
    MakeBoard();
    auto const bytes = FileBytes(Dir() / kSetupFile);
    ASSERT_EQ(bytes.size(), 4u + 0x1000u);
    // The attributes are a 32-bit little-endian number; 7 is non-volatile with boot-time and
    // run-time access.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t> { 7, 0, 0, 0 }));
    EXPECT_EQ(bytes[4 + 0x51], 1) << "PCI Express native power management on";

    std::vector<std::string> names;
    for (auto const& v : vboard::NvramVariables())
        names.push_back(v.name);
    EXPECT_EQ(names.size(), vboard::DefaultNvramVariables().size());
    EXPECT_NE(std::find(names.begin(), names.end(), "OsIndications"), names.end());
}

TEST_F(Nvram, TheDescriptionChangesAddsAndRemovesVariables)
{
    // A field given as a plain number is one byte; the object form sets a wider size. Keys may be
    // hex or decimal.
    vboard::Board& board = MakeBoard(R"({"nvram": {"variables": {
        "Setup": {"fields": {"0x01": 1, "0x10": {"size": 4, "value": "0x11223344"}}},
        "CpuSetup": {"present": false},
        "Extra": {"guid": "01234567-89ab-cdef-0123-456789abcdef", "attributes": 3, "size": 2, "fields": {"1": 9}}}}})");
    auto setup = Store(board).Get("Setup", kSetupGuid);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->data[1], 1);
    // Multi-byte fields are stored low byte first, so 0x11223344 begins with 0x44.
    EXPECT_EQ(std::vector<uint8_t>(setup->data.begin() + 0x10, setup->data.begin() + 0x14),
        (std::vector<uint8_t> { 0x44, 0x33, 0x22, 0x11 }));
    EXPECT_FALSE(Store(board).Get("CpuSetup", *vboard::ParseGuid("b08f97ff-e6e8-4193-a997-5e9e9b0adb32")));
    // A variable marked as not present has no file either, so a reader of the directory and a
    // caller of the store agree.
    EXPECT_FALSE(std::filesystem::exists(Dir() / "nvram/CpuSetup-b08f97ff-e6e8-4193-a997-5e9e9b0adb32"));
    auto extra = Store(board).Get("Extra", *vboard::ParseGuid("01234567-89ab-cdef-0123-456789abcdef"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->attributes, 3u);
    // Byte 0 has no field in the description and is filled with 0 up to the stated size of 2.
    EXPECT_EQ(extra->data, (std::vector<uint8_t> { 0, 9 }));
}

TEST_F(Nvram, ADescriptionThatDoesNotFitIsRefused)
{
    // The first three entries break a known variable's limits; 256, for instance, needs more than
    // the one byte a plain field has. The last two name a new variable, which cannot be stored
    // without a valid GUID.
    const struct {
        const char* patch;
        const char* message;
    } cases[] = {
        { R"({"nvram": {"variables": {"SetupLedData": {"fields": {"8": 1}}}}})", "runs past" },
        { R"({"nvram": {"variables": {"SetupLedData": {"fields": {"0": 256}}}}})", "does not fit" },
        { R"({"nvram": {"variables": {"SetupLedData": {"fields": {"0": {"size": 3, "value": 1}}}}}})", "1, 2 or 4" },
        { R"({"nvram": {"variables": {"New": {"size": 1}}}})", "needs a guid" },
        { R"({"nvram": {"variables": {"New": {"guid": "nope"}}}})", "not a GUID" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.patch);
        std::string error;
        // The attempt goes to a directory of its own beside the fixture's board, and the same path
        // is tried again for each entry.
        EXPECT_FALSE(vboard::CreateBoard((Root() / "bad").string(), c.patch, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(Nvram, EveryChangeReplacesTheFileWholeAndEveryProcessSeesIt)
{
    vboard::Board& board = MakeBoard();
    // Taken before the write, since the comparison below only means something against the file as
    // it was first created.
    uint64_t const before = Inode(Dir() / kSetupFile);
    uint32_t value = 0;
    ASSERT_EQ(Store(board).WriteField("Setup", kSetupGuid, 0xCFA, 2, 0xA55A), vboard::FieldStatus::Ok);
    EXPECT_NE(Inode(Dir() / kSetupFile), before) << "replaced by a new file, never written in place";
    auto const bytes = FileBytes(Dir() / kSetupFile);
    EXPECT_EQ(bytes.size(), 4u + 0x1000u);
    // The value 0xA55A is split low byte first, and the file positions are 4 higher than the
    // field's offset because of the attributes.
    EXPECT_EQ(bytes[4 + 0xCFA], 0x5A);
    EXPECT_EQ(bytes[4 + 0xCFB], 0xA5);
    for (auto const& entry : std::filesystem::directory_iterator(Dir() / "nvram"))
        EXPECT_EQ(entry.path().filename().string().find(".vbtmp."), std::string::npos) << "a temporary file was left";

    // Another process reads it, and its change is seen here.
    EXPECT_EQ(vboard::testing::InChildProcess(Dir(),
                  [] {
                      // The child finds the store on its own current board; it does not use the
                      // parent's reference. Its exit code tells the failures apart: 1 for a wrong
                      // read, 2 for a failed write.
                      auto& store = *vboard::CurrentBoard()->Find<NvramStore>();
                      uint32_t v = 0;
                      if (store.ReadField("Setup", kSetupGuid, 0xCFA, 2, &v) != vboard::FieldStatus::Ok || v != 0xA55A)
                          return 1;
                      return store.WriteField("Setup", kSetupGuid, 0x01, 1, 1) == vboard::FieldStatus::Ok ? 0 : 2;
                  }),
        0);
    // The parent reads through the store it already had, with no reopening, so the value cannot
    // come from a copy kept since the start.
    ASSERT_EQ(Store(board).ReadField("Setup", kSetupGuid, 0x01, 1, &value), vboard::FieldStatus::Ok);
    EXPECT_EQ(value, 1u);

    // A field past the end is refused and changes nothing.
    EXPECT_EQ(Store(board).WriteField("Setup", kSetupGuid, 0xFFF, 2, 0), vboard::FieldStatus::BeyondEnd);
    EXPECT_EQ(Store(board).ReadField("Nope", kSetupGuid, 0, 1, &value), vboard::FieldStatus::UnknownVariable);
    EXPECT_EQ(FileBytes(Dir() / kSetupFile)[4 + 0xFFF], 0);
}

TEST_F(Nvram, VariablesOutliveAPowerCycleAndALostDefaultIsReportedUntilRepaired)
{
    vboard::Board& board = MakeBoard();
    ASSERT_EQ(Store(board).WriteField("Setup", kSetupGuid, 0x01, 1, 1), vboard::FieldStatus::Ok);
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    uint32_t value = 0;
    ASSERT_EQ(Store(Reopen()).ReadField("Setup", kSetupGuid, 0x01, 1, &value), vboard::FieldStatus::Ok);
    EXPECT_EQ(value, 1u);

    // The file is removed before closing, so that the next opening is the one that finds it
    // missing.
    std::filesystem::remove(Dir() / kSetupFile);
    vboard::CloseBoard();
    EXPECT_EQ(vboard::CurrentBoard(&error), nullptr);
    EXPECT_NE(error.find("Setup-"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(Dir() / kSetupFile)) << "not silently replaced";
    std::vector<std::string> repaired;
    // Restoring a lost variable takes this explicit call; opening the board only reports the loss.
    // The earlier change to 1 is gone with the file.
    ASSERT_TRUE(vboard::RepairBoard(Dir().string(), &repaired, &error)) << error;
    ASSERT_EQ(Store(Reopen()).ReadField("Setup", kSetupGuid, 0x01, 1, &value), vboard::FieldStatus::Ok);
    EXPECT_EQ(value, 0u) << "the firmware's default";
}

TEST_F(Nvram, VariablesCreatedLaterExistWhileTheirFileDoes)
{
    vboard::Board& board = MakeBoard();
    vboard::NvramVariable v { "Later", kSetupGuid, 7, { 1, 2, 3 } };
    std::string error;
    ASSERT_TRUE(Store(board).Set(v, &error)) << error;
    EXPECT_EQ(FileBytes(Dir() / "nvram/Later-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"),
        (std::vector<uint8_t> { 7, 0, 0, 0, 1, 2, 3 }));
    // The variable is not among the board's defaults, so after the reopening its file is the only
    // thing that can bring it back.
    EXPECT_TRUE(Store(Reopen()).Get("Later", kSetupGuid));
    std::filesystem::remove(Dir() / "nvram/Later-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");
    // The store notices the missing file at once, on a board that is still open. Unlike a lost
    // default, this is no error: the variable simply no longer exists.
    EXPECT_FALSE(Store(*vboard::CurrentBoard()).Get("Later", kSetupGuid));
}

// Names reach the store from mailbox requests and the command line: none may
// name a file outside it.
TEST_F(Nvram, ANameThatIsAPathIsNoVariable)
{
    vboard::Board& board = MakeBoard();
    // The directory has to exist, or a write to sub/inner could fail for want of it and hide a
    // name wrongly accepted as a path.
    std::filesystem::create_directories(Dir() / "nvram" / "sub");
    // The explicit length of 5 keeps the zero byte inside the name; without it the string would
    // end at "nul". The last name is longer than the 255 bytes a Linux file name can usually have.
    for (const std::string& name : std::vector<std::string> { "", ".", "..", "../escaped", "sub/inner", "a\\b", std::string("nul\0x", 5),
             std::string(300, 'n') }) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(Store(board).Set({ name, kSetupGuid, 7, { 1 } }, &error));
        EXPECT_NE(error.find("is not a variable name"), std::string::npos) << error;
        uint32_t value = 0;
        // Reading such a name answers as for a variable that does not exist, so callers need no
        // separate case for it.
        EXPECT_EQ(Store(board).ReadField(name, kSetupGuid, 0, 1, &value), vboard::FieldStatus::UnknownVariable);
        EXPECT_FALSE(Store(board).Get(name, kSetupGuid));
    }
    // From inside nvram the name "../escaped" would have ended up here, one level higher.
    EXPECT_FALSE(std::filesystem::exists(Dir() / "escaped-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"));
    EXPECT_TRUE(std::filesystem::is_empty(Dir() / "nvram" / "sub"));
}

} // namespace
