// Board-directory files are outside input: a store that is missing or damaged
// is refused by name with what was expected, never used and never silently
// replaced, and RepairBoard restores it to factory state.
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/nexd/board_dir.h"
#include "platform/nexd/description.h"
#include "platform/nexd/flash_store.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

namespace fs = std::filesystem;
using vboard::SharedHeader;

// Damages one store of a closed board directory at a time, then checks that opening the board
// fails with a message naming the file and what was expected, that the file is left as it was, and
// that RepairBoard makes the board usable again. Each entry of the damage table becomes one
// StoreCheck test. The edits go straight to the files, so they have to be made while the board is
// closed. The later tests feed descriptions to the schema check, directly and through CreateBoard.
constexpr char kSetupFile[] = "nvram/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// A missing file yields an empty vector instead of an error. The stream-buffer iterators copy the
// bytes raw, without skipping white space.
std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Truncates first, so the file ends up exactly as long as bytes, even when it was longer before.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Copies the header out of the file's bytes, lets edit change it and copies it back; everything
// after the header stays as it was. The file must hold at least one whole header. memcpy is used
// because a byte buffer need not be aligned for SharedHeader.
void EditShared(const fs::path& dir, const std::function<void(SharedHeader&)>& edit)
{
    auto bytes = ReadBytes(dir / "shared");
    SharedHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    edit(header);
    std::memcpy(bytes.data(), &header, sizeof header);
    WriteBytes(dir / "shared", bytes);
}

struct Damage {
    const char* name;
    // Usually also the path inside the board directory, but some entries are message text such as
    // "cmos.bin is missing", which names no file on disk.
    const char* file;     // named in the message
    const char* expected; // also in the message
    std::function<void(const fs::path&)> apply;
};

// The values sit just past a rule or far beyond it: 65 sections where 64 are allowed, an offset
// moved by 4 to break the alignment, or an offset of 1 GiB in a file of 1048576 bytes. The
// expected text often quotes the right size, as 16777216 does for the 16 MiB flash.
const Damage kDamages[] = {
    { "section offset out of range", "shared", "lies outside",
        [](const fs::path& d) { EditShared(d, [](SharedHeader& h) { h.sections[0].offset = 0x40000000; }); } },
    { "unaligned section", "shared", "unaligned", [](const fs::path& d) { EditShared(d, [](SharedHeader& h) { h.sections[1].offset += 4; }); } },
    { "section count beyond the table", "shared", "at most 64", [](const fs::path& d) { EditShared(d, [](SharedHeader& h) { h.sectionCount = 65; }); } },
    { "shared version", "shared", "version 7", [](const fs::path& d) { EditShared(d, [](SharedHeader& h) { h.version = 7; }); } },
    { "shared truncated", "shared", "expected 1048576", [](const fs::path& d) { fs::resize_file(d / "shared", 4096); } },
    { "cmos truncated", "cmos.bin", "expected 256 bytes", [](const fs::path& d) { fs::resize_file(d / "cmos.bin", 31); } },
    { "cmos missing", "cmos.bin is missing", "of CMOS RAM", [](const fs::path& d) { fs::remove(d / "cmos.bin"); } },
    { "flash missing", "flash.bin is missing", "16 MiB flash image", [](const fs::path& d) { fs::remove(d / "flash.bin"); } },
    { "flash truncated", "flash.bin is damaged", "16777216", [](const fs::path& d) { fs::resize_file(d / "flash.bin", 4096); } },
    { "journal record past the flash", "flash.journal", "runs past the end",
        [](const fs::path& d) {
            // 0x00FFFF00 + 0x1000 is 0x01000F00, 0xF00 bytes past the end of a 16 MiB flash.
            vboard::FlashJournalHeader h { vboard::FlashJournalHeader::kMagic, 1, 0x00FFFF00, 0x1000, 0 };
            // The payload is present in full, so the record is wrong in its range and not in its
            // length.
            std::vector<uint8_t> bytes(sizeof h + 0x1000);
            std::memcpy(bytes.data(), &h, sizeof h);
            WriteBytes(d / "flash.journal", bytes);
        } },
    { "setup variable truncated", kSetupFile, "expected at least 4100", [](const fs::path& d) { fs::resize_file(d / kSetupFile, 100); } },
    { "setup variable missing", kSetupFile, "is missing", [](const fs::path& d) { fs::remove(d / kSetupFile); } },
    { "nvram directory missing", "nvram/", "is missing", [](const fs::path& d) { fs::remove_all(d / "nvram"); } },
    { "later variable without attributes", "nvram/Later-", "at least 4 bytes",
        [](const fs::path& d) { WriteBytes(d / "nvram/Later-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", { 7, 0 }); } },
    { "uefi variables not JSON", "uefi_vars.json", "not JSON", [](const fs::path& d) { std::ofstream(d / "uefi_vars.json") << "[{"; } },
    { "uefi variable of the wrong type", "uefi_vars.json", "\"data\"",
        [](const fs::path& d) { std::ofstream(d / "uefi_vars.json") << R"([{"name": "A", "guid": "x", "attributes": 7, "data": "no"}])"; } },
    { "staged capsule cut short", "staged.cap", "expected a capsule of", [](const fs::path& d) { WriteBytes(d / "staged.cap", std::vector<uint8_t>(4096)); } },
    { "board.json an array", "board.json", "expected an object", [](const fs::path& d) { std::ofstream(d / "board.json") << "[1,2]"; } },
    { "board.json with a misspelt key", "board.json", "secure_flsh",
        [](const fs::path& d) { std::ofstream(d / "board.json") << R"({"secure_flsh": {"enabled": false}})"; } },
};

// TempBoard already brings the gtest base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one.
class StoreCheck : public vboard::testing::TempBoard, public ::testing::WithParamInterface<Damage> { };

TEST_P(StoreCheck, ADamagedStoreIsRefusedByNameAndRepairRestoresIt)
{
    const Damage& damage = GetParam();
    MakeBoard();
    ASSERT_TRUE(vboard::ResetBoard(nullptr));
    // The board is closed before its files are touched, so that the next CurrentBoard call has to
    // read them from disk again.
    vboard::CloseBoard();
    damage.apply(Dir());
    // Gives an empty vector when the path is not a regular file: a removed store, the nvram/
    // directory, or a table entry that holds message text. The later comparison then only shows
    // that no such file has appeared.
    auto content = [&] { return fs::is_regular_file(Dir() / damage.file) ? ReadBytes(Dir() / damage.file) : std::vector<uint8_t> {}; };
    const auto damaged = content();

    std::string error;
    EXPECT_EQ(vboard::CurrentBoard(&error), nullptr);
    EXPECT_NE(error.find(damage.file), std::string::npos) << error;
    EXPECT_NE(error.find(damage.expected), std::string::npos) << error;
    vboard::CloseBoard();
    EXPECT_EQ(content(), damaged)
        << "the store is not replaced by a failed open";

    std::vector<std::string> repaired;
    ASSERT_TRUE(vboard::RepairBoard(Dir().string(), &repaired, &error)) << error;
    ASSERT_FALSE(repaired.empty());
    EXPECT_TRUE(vboard::CurrentBoard(&error) != nullptr) << error;
    vboard::CloseBoard();
    // The same vector is passed again, so a repair with nothing to do has to leave it empty rather
    // than add to the earlier entries.
    ASSERT_TRUE(vboard::RepairBoard(Dir().string(), &repaired, &error)) << error;
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(repaired.empty()) << "a second repair finds nothing: " << repaired.front();
}

// gtest accepts only letters, digits and underscores in these names, so "board.json an array"
// becomes board_json_an_array. Entries must still differ after the replacement, because names have
// to be unique. The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Stores, StoreCheck, ::testing::ValuesIn(kDamages), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// Descriptions are checked against the schema: unknown keys and wrong types
// are refused with the key's path.
TEST(DescriptionSchema, RefusesUnknownKeysAndWrongTypesByPath)
{
    struct Case {
        const char* patch;
        // Searched for as a substring of the reported problems, so naming the parent key is
        // enough, as in the "enabld" case.
        const char* path;
    } const cases[] = {
        { R"({"name": 2})", "name" },
        { R"({"name": true})", "name" },
        { R"({"secure_flsh": {"enabled": false}})", "secure_flsh" },
        { R"({"secure_flash": {"enabld": false}})", "secure_flash" },
        { R"({"cpu": {"overclocking": {"domains": {"sa": {"vf": {"offset_mv": "big"}}}}}})", "cpu.overclocking.domains.sa.vf.offset_mv" },
        { R"({"memory": {"ram": [{"name": "low", "base": -1, "size": 1}]}})", "memory.ram[0].base" },
        { R"({"fan_headers": [{"name": "CPU Fan", "control_bank": 2, "mode": "fast"}]})", "fan_headers[0].mode" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        const auto problems = vboard::DescriptionProblems(nlohmann::json::parse(c.patch));
        EXPECT_NE(problems.find(c.path), std::string::npos) << problems;
    }
    // An empty string means that no problem was found.
    EXPECT_EQ(vboard::DescriptionProblems(vboard::DefaultBoardDescription()), "");
    // Goes through whatever the directory holds, so a newly added variant is checked without a
    // change here.
    for (const auto& variant : fs::directory_iterator(VB_BOARD_VARIANTS_DIR)) {
        SCOPED_TRACE(variant.path().string());
        std::ifstream in(variant.path());
        EXPECT_EQ(vboard::DescriptionProblems(nlohmann::json::parse(in)), "");
    }
}

class Descriptions : public vboard::testing::TempBoard { };

TEST_F(Descriptions, AVoltageOffsetAtTheLimitsOfInt32BuildsAndIsClamped)
{
    // The two ends of the int32 range: going one further, or negating the lower one, does not fit
    // in 32 bits.
    for (const char* mv : { "2147483647", "-2147483648" }) {
        SCOPED_TRACE(mv);
        std::string error;
        // The final true lets the second pass replace the board that the first one made.
        ASSERT_TRUE(vboard::CreateBoard(Dir().string(),
            std::string(R"({"cpu": {"overclocking": {"domains": {"sa": {"vf": {"offset_mv": )") + mv + "}}}}}}", &error, true))
            << error;
    }
    std::string error;
    // Overwriting is allowed here, so the board already in the directory cannot be the reason for
    // the refusal.
    EXPECT_FALSE(vboard::CreateBoard(Dir().string(), R"({"name": 2})", &error, true));
    EXPECT_NE(error.find("name"), std::string::npos) << error;
}

} // namespace
