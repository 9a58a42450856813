#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/acpi.h"
#include "common/bytes.h"
#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/control.h"
#include "tests/common/fresh_process.h"

namespace {

// The board's ACPI layout in these tests.
constexpr uint32_t kRsdt = 0x7FEF8000;
constexpr uint32_t kFadt = 0x7FEF0100;
constexpr uint32_t kHpet = 0x7FEF0300;
constexpr uint32_t kFacs = 0x7FEF0400;
constexpr uint32_t kDsdt = 0x7FEF1000;
constexpr uint16_t kPm1aEventBlock = 0x1800;

constexpr uint32_t kSignatureHpet = 0x54455048; // "HPET"
constexpr uint32_t kSignatureApic = 0x43495041; // "APIC", not on the board
// The board's RSDT lists the HPET table first, then the FADT.
constexpr uint32_t kFadtEntry = 1;

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Each test gets a board of its own; the look-ups run in a child process so
// that the cached RSDT address and PM1a port start empty.
class AcpiLookup : public ::testing::Test {
protected:
    void TearDown() override { DropBoard(); }

    void DropBoard()
    {
        vboard::CloseBoard();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        dir_.clear();
    }

    // A board with the test layout, changed by the patch (merged over it).
    void MakeBoard(const nlohmann::json& patch = nlohmann::json::object())
    {
        nlohmann::json description = {
            { "acpi",
                {
                    { "rsdp", Hex(0xF0410) },
                    { "rsdt", Hex(kRsdt) },
                    { "fadt", Hex(kFadt) },
                    { "hpet", Hex(kHpet) },
                    { "facs", Hex(kFacs) },
                    { "dsdt", Hex(kDsdt) },
                } },
            { "chipset", { { "pm1a_evt_blk", Hex(kPm1aEventBlock) } } },
        };
        description.merge_patch(patch);

        std::string pattern = (std::filesystem::temp_directory_path() / "acpi_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard(dir_, description.dump(), &error)) << error;
        ASSERT_TRUE(vboard::UseBoard(dir_, &error)) << error;
    }

    static void SetRsdtEntry(uint32_t index, uint32_t address)
    {
        ASSERT_TRUE(vboard::WritePhys(kRsdt + acpi::kHeaderSize + 4 * index, &address, 4));
    }
    static void SetRsdtLength(uint32_t length) { ASSERT_TRUE(vboard::WritePhys(kRsdt + 4, &length, 4)); }

    std::string dir_;
};

struct Expected {
    uint32_t facp;
    uint32_t hpet;
};

// Looks the tables up and checks that every mapping was released.
void ExpectTables(Expected want)
{
    size_t const mappings = vboard::OpenMappingCount();
    EXPECT_EQ(FindAcpiTable(acpi::kSignatureFacp), want.facp);
    EXPECT_EQ(FindAcpiTable(kSignatureHpet), want.hpet);
    EXPECT_EQ(FindAcpiTable(kSignatureApic), 0u);
    EXPECT_EQ(vboard::OpenMappingCount(), mappings) << "a look-up left a mapping open";
}

TEST_F(AcpiLookup, FindsTheRsdpAtAnyByteOfTheBiosArea)
{
    // The first byte of the area, an odd address, and the last place where
    // the whole 20-byte RSDP fits.
    for (uint32_t rsdp : { 0xE0000u, 0xE0001u, 0xF7FFFu, 0xFFFECu }) {
        SCOPED_TRACE(Hex(rsdp));
        MakeBoard({ { "acpi", { { "rsdp", Hex(rsdp) } } } });
        InFreshProcess([] { ExpectTables({ kFadt, kHpet }); });
        DropBoard();
    }
}

TEST_F(AcpiLookup, NoRsdpFailsEveryLookupUntilItAppears)
{
    MakeBoard({ { "faults", { { "rsdp", false } } } });
    InFreshProcess([] {
        ExpectTables({ 0, 0 });
        // Nothing was cached, so the next look-up searches again.
        vboard::SetRsdpPresent(true);
        ExpectTables({ kFadt, kHpet });
    });
}

TEST_F(AcpiLookup, FadtWithoutItsSignatureIsFoundThroughItsDsdtField)
{
    MakeBoard({ { "acpi", { { "fadt_signature", "XFAD" } } } });
    InFreshProcess([] {
        ExpectTables({ kFadt, kHpet });
        EXPECT_EQ(FindAcpiTable(0x44414658 /* "XFAD" */), kFadt);
    });
}

TEST_F(AcpiLookup, FallbackMapsTheDsdtFieldItReads)
{
    // With the bytes from offset 40 unmappable, the fallback cannot read the
    // DSDT field and ends the walk; a FADT found by its signature needs only
    // its 36-byte header.
    MakeBoard({ { "acpi", { { "fadt_signature", "XFAD" } } } });
    InFreshProcess([] {
        vboard::AddMapFault(kFadt + acpi::kFadtDsdt, 4);
        EXPECT_EQ(FindAcpiTable(acpi::kSignatureFacp), 0u);
    });
    DropBoard();
    MakeBoard();
    InFreshProcess([] {
        vboard::AddMapFault(kFadt + acpi::kFadtDsdt, 4);
        EXPECT_EQ(FindAcpiTable(acpi::kSignatureFacp), kFadt);
    });
}

struct LengthCase {
    uint32_t length;
    Expected want;
};

TEST_F(AcpiLookup, RsdtLengthGivesTheEntryCount)
{
    const LengthCase cases[] = {
        { 0, { 0, 0 } },          // below the header: no entries
        { 35, { 0, 0 } },         // likewise
        { 36, { 0, 0 } },         // header only
        { 39, { 0, 0 } },         // a partial entry does not count
        { 40, { 0, kHpet } },     // the HPET entry alone
        { 44, { kFadt, kHpet } }, // both
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        MakeBoard();
        InFreshProcess([&] {
            SetRsdtLength(c.length);
            ExpectTables(c.want);
        });
        DropBoard();
    }
}

TEST_F(AcpiLookup, OnlyTheFirst256EntriesAreSearched)
{
    // 300 entries: the HPET table repeated, the FADT moved to a given index.
    for (uint32_t index : { 255u, 256u }) {
        SCOPED_TRACE(index);
        MakeBoard({ { "acpi", { { "rsdt_extra_entries", 298 } } } });
        InFreshProcess([&] {
            SetRsdtEntry(kFadtEntry, kHpet);
            SetRsdtEntry(index, kFadt);
            ExpectTables({ index < acpi::kRsdtMaxEntries ? kFadt : 0u, kHpet });
        });
        DropBoard();
    }
}

struct MapFaultCase {
    const char* what;
    uint64_t base;
    uint64_t size;
    Expected want;
};

TEST_F(AcpiLookup, AMappingFailureEndsTheLookup)
{
    const MapFaultCase cases[] = {
        { "BIOS area", acpi::kRsdpSearchBase, 1, { 0, 0 } },
        { "RSDT", kRsdt, 1, { 0, 0 } },
        // The first entry's header cannot be mapped: no later entry is tried.
        { "first table", kHpet, 1, { 0, 0 } },
        { "FADT", kFadt, 1, { 0, kHpet } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MakeBoard();
        InFreshProcess([&] {
            vboard::AddMapFault(c.base, c.size);
            ExpectTables(c.want);
        });
        DropBoard();
    }
}

TEST_F(AcpiLookup, DsdtTargetThatCannotBeMappedDoesNotMatch)
{
    MakeBoard({ { "acpi", { { "fadt_signature", "XFAD" } } } });
    InFreshProcess([] {
        vboard::AddMapFault(kDsdt, 1);
        EXPECT_EQ(FindAcpiTable(acpi::kSignatureFacp), 0u);
    });
}

std::vector<uint8_t> PhysicalFadt(uint32_t length)
{
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(vboard::ReadPhys(kFadt, bytes.data(), bytes.size()));
    return bytes;
}

TEST_F(AcpiLookup, ReadsTablesThroughTheFirmwareTableService)
{
    MakeBoard();
    InFreshProcess([] {
        uint32_t const length = LoadLe32(PhysicalFadt(8).data() + 4);
        std::vector<uint8_t> buffer(acpi::kFadtCopySize, 0xEE);
        ASSERT_EQ(ReadAcpiTable(acpi::kSignatureFacp, buffer.data(), buffer.size()), 1u);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), PhysicalFadt(length));
        // A table longer than the buffer is a failure.
        EXPECT_EQ(ReadAcpiTable(acpi::kSignatureFacp, buffer.data(), length - 1), 0u);
        EXPECT_EQ(ReadAcpiTable(kSignatureApic, buffer.data(), buffer.size()), 0u);
    });
}

TEST_F(AcpiLookup, ReadsTablesFromPhysicalMemoryWithoutTheService)
{
    MakeBoard({ { "faults", { { "firmware_table", "absent" } } } });
    InFreshProcess([] {
        uint32_t const length = LoadLe32(PhysicalFadt(8).data() + 4);
        size_t const mappings = vboard::OpenMappingCount();
        std::vector<uint8_t> buffer(acpi::kFadtCopySize, 0xEE);
        ASSERT_EQ(ReadAcpiTable(acpi::kSignatureFacp, buffer.data(), buffer.size()), 1u);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), PhysicalFadt(length));
        EXPECT_EQ(buffer[length], 0xEE) << "copied past the table's Length";

        // A smaller buffer takes the table's first bytes.
        std::vector<uint8_t> head(40, 0xEE);
        ASSERT_EQ(ReadAcpiTable(acpi::kSignatureFacp, head.data(), head.size()), 1u);
        EXPECT_EQ(head, PhysicalFadt(40));
        EXPECT_EQ(vboard::OpenMappingCount(), mappings);

        vboard::AddMapFault(kFadt + 100, 1);
        EXPECT_EQ(ReadAcpiTable(acpi::kSignatureFacp, buffer.data(), buffer.size()), 0u);
        EXPECT_EQ(ReadAcpiTable(kSignatureApic, buffer.data(), buffer.size()), 0u);
    });
}

TEST_F(AcpiLookup, Pm1aEventPortIsReadOnceFromTheFadt)
{
    MakeBoard();
    InFreshProcess([] {
        EXPECT_EQ(GetPm1aEventPort(), kPm1aEventBlock);
        EXPECT_EQ(LoadLe32(g_FadtCopy), acpi::kSignatureFacp) << "the shared FADT copy is filled";
        // Cached: the service is not asked again.
        vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::AnswersZero);
        EXPECT_EQ(GetPm1aEventPort(), kPm1aEventBlock);
    });
}

TEST_F(AcpiLookup, Pm1aEventPortIsZeroWhileTheFadtCannotBeRead)
{
    MakeBoard({ { "faults", { { "firmware_table", "zero" } } } });
    InFreshProcess([] {
        uint8_t buffer[acpi::kFadtCopySize];
        EXPECT_EQ(ReadAcpiTable(acpi::kSignatureFacp, buffer, sizeof buffer), 0u);
        EXPECT_EQ(GetPm1aEventPort(), 0u);
        // Nothing was cached: the next call asks again.
        vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Present);
        EXPECT_EQ(GetPm1aEventPort(), kPm1aEventBlock);
    });
}

} // namespace

namespace {

// Tables compiled by iasl from tests/common/acpi at build time.
std::vector<uint8_t> Aml(const char* name)
{
    std::ifstream in(std::string(VB_TEST_AML_DIR) + "/" + name + ".aml", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

uint32_t ScanBody(const std::vector<uint8_t>& table, const char* name, acpi::NameValue kinds)
{
    return FindNameInteger(table.data() + acpi::kHeaderSize, static_cast<uint32_t>(table.size() - acpi::kHeaderSize),
        name, kinds);
}

constexpr uint32_t kSignatureXsdt = 0x54445358; // "XSDT"
constexpr uint32_t kXsdt = kRsdt + 0x800;
constexpr uint32_t kRsdp = 0xF0410;

} // namespace

// A string "RAMBUS DDR", names spelling "SRAMBUFF", a reference to RAMB, a
// Name with Zero, a field entry, a CreateDWordField, a Method and a Name
// with a Word or a QWord above 4 GiB come first in the table: only the
// Name objects after them are taken, and root-prefixed names count.
TEST(AcpiNameObjects, OnlyANameObjectWithAnAcceptedValueIsTaken)
{
    struct Case {
        const char* table;
        const char* name;
        acpi::NameValue kinds;
        uint32_t value;
    };
    const Case cases[] = {
        { "names", "RAMB", acpi::NameValue::Dword, 0x7FFFF000 },
        { "names", "KVBR", acpi::NameValue::DwordOrLowQword, 0x7FEE0000 },
        { "names", "KTSB", acpi::NameValue::DwordOrLowQword, 0x7FED0000 },
        { "root_names", "RAMB", acpi::NameValue::Dword, 0x7FFF0000 },
        { "root_names", "KVBR", acpi::NameValue::DwordOrLowQword, 0x7FEE1000 },
        { "root_names", "KTSB", acpi::NameValue::DwordOrLowQword, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.name);
        EXPECT_EQ(ScanBody(Aml(c.table), c.name, c.kinds), c.value);
    }
}

// iasl writes the shortest constant, so the QWord forms are built by hand.
TEST(AcpiNameObjects, AQwordCountsOnlyBelow4GiBAndOnlyWhereAccepted)
{
    const uint8_t low[] = { 0x08, 'K', 'T', 'S', 'B', 0x0E, 0x00, 0x00, 0xEC, 0x7F, 0, 0, 0, 0 };
    EXPECT_EQ(FindNameInteger(low, sizeof low, "KTSB", acpi::NameValue::DwordOrLowQword), 0x7FEC0000u);
    EXPECT_EQ(FindNameInteger(low, sizeof low, "KTSB", acpi::NameValue::Dword), 0u);
    const uint8_t high[] = { 0x08, 'K', 'T', 'S', 'B', 0x0E, 0x00, 0x00, 0xEC, 0x7F, 1, 0, 0, 0,
        0x08, 'K', 'T', 'S', 'B', 0x0C, 0x00, 0x00, 0xEB, 0x7F };
    EXPECT_EQ(FindNameInteger(high, sizeof high, "KTSB", acpi::NameValue::DwordOrLowQword), 0x7FEB0000u)
        << "the scan goes on past a value above 4 GiB";
    const uint8_t cut[] = { 0x08, 'R', 'A', 'M', 'B', 0x0C, 0x00, 0xF0, 0xFF };
    EXPECT_EQ(FindNameInteger(cut, sizeof cut, "RAMB", acpi::NameValue::Dword), 0u) << "a value past the end";
}

// The iasl-compiled FADT has 0 in its DSDT field and the DSDT in X_DSDT.
TEST(AcpiFadt, X_DsdtIsTakenWhenTheDsdtFieldIsZeroAndItLiesBelow4GiB)
{
    std::vector<uint8_t> const fadt = Aml("fadt_x_dsdt");
    ASSERT_EQ(LoadLe32(fadt.data() + acpi::kFadtDsdt), 0u);
    auto size = static_cast<uint32_t>(fadt.size());
    EXPECT_EQ(DsdtAddressOfFadt(fadt.data(), size), 0x7FEF1000u);

    auto changed = [&](uint32_t offset, uint32_t value) {
        std::vector<uint8_t> copy = fadt;
        StoreLe32(copy.data() + offset, value);
        return DsdtAddressOfFadt(copy.data(), size);
    };
    EXPECT_EQ(changed(acpi::kFadtDsdt, 0x7FEF2000), 0x7FEF2000u) << "the 32-bit field comes first";
    EXPECT_EQ(changed(acpi::kFadtXDsdt + 4, 1), 0u) << "X_DSDT above 4 GiB";
    EXPECT_EQ(changed(acpi::kHeaderLength, 116), 0u) << "an ACPI 1.0 FADT has no X_DSDT";
    EXPECT_EQ(DsdtAddressOfFadt(fadt.data(), 100), 0u) << "X_DSDT beyond the bytes at hand";
}

// On the board: the compiled DSDT in memory, scanned only when its header is
// a DSDT's with a sane Length.
TEST_F(AcpiLookup, TheDsdtIsScannedOnlyWhenItsHeaderIsSane)
{
    std::vector<uint8_t> const dsdt = Aml("names");
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t value;
        uint32_t found;
    };
    const Case cases[] = {
        { "as compiled", 0, acpi::kSignatureDsdt, 0x7FFFF000 },
        { "another signature", 0, 0x54445353 /* "SSDT" */, 0 },
        { "Length below the header", acpi::kHeaderLength, 20, 0 },
        { "Length of gigabytes", acpi::kHeaderLength, 0xF0000000u, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeBoard();
        std::vector<uint8_t> copy = dsdt;
        StoreLe32(copy.data() + c.offset, c.value);
        ASSERT_TRUE(vboard::WritePhys(kDsdt, copy.data(), copy.size()));
        InFreshProcess([&] {
            size_t const mappings = vboard::OpenMappingCount();
            EXPECT_EQ(FindDsdtNameInteger(kDsdt, "RAMB", acpi::NameValue::Dword), c.found);
            EXPECT_EQ(FindDsdtNameInteger(0, "RAMB", acpi::NameValue::Dword), 0u) << "address 0 is no DSDT";
            EXPECT_EQ(vboard::OpenMappingCount(), mappings);
        });
        DropBoard();
    }
}

// An RSDP whose RSDT address is 0 leads to its XSDT; entries above 4 GiB
// are passed over. Each way of finding nothing is traced.
TEST_F(AcpiLookup, AnRsdpWithoutAnRsdtLeadsToTheXsdt)
{
    MakeBoard();
    uint8_t xsdt[36 + 3 * 8] = { 'X', 'S', 'D', 'T' };
    StoreLe32(xsdt + 4, sizeof xsdt);
    StoreLe32(xsdt + 36 + 4, 1); // 0x1'00000000
    StoreLe32(xsdt + 44, kHpet);
    StoreLe32(xsdt + 52, kFadt);
    ASSERT_TRUE(vboard::WritePhys(kXsdt, xsdt, sizeof xsdt));
    uint8_t const revision = 2;
    uint32_t const zero = 0;
    ASSERT_TRUE(vboard::WritePhys(kRsdp + acpi::kRsdpRevision, &revision, 1));
    ASSERT_TRUE(vboard::WritePhys(kRsdp + acpi::kRsdpRsdtAddress, &zero, 4));
    ASSERT_TRUE(vboard::WritePhys(kRsdp + acpi::kRsdpXsdtAddress, &kXsdt, 4));
    ASSERT_TRUE(vboard::WritePhys(kRsdp + acpi::kRsdpXsdtAddress + 4, &zero, 4));
    InFreshProcess([] {
        kernel32::ClearDebugOutput();
        ExpectTables({ kFadt, kHpet });
        EXPECT_EQ(FindAcpiTable(kSignatureXsdt), 0u);
        auto const lines = kernel32::DebugOutput();
        ASSERT_EQ(lines.size(), 1u) << "traced once";
        EXPECT_EQ(lines[0], "ACPI: the RSDP names no RSDT; the XSDT is walked\n");
    });
    // Without the XSDT either, nothing is found, and it is said.
    ASSERT_TRUE(vboard::WritePhys(kRsdp + acpi::kRsdpXsdtAddress, &zero, 4));
    InFreshProcess([] {
        kernel32::ClearDebugOutput();
        ExpectTables({ 0, 0 });
        auto const lines = kernel32::DebugOutput();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "ACPI: the RSDP names no RSDT and no XSDT below 4 GiB; no tables found\n");
    });
}

TEST_F(AcpiLookup, NoRsdpInTheBiosAreaIsTracedOnce)
{
    MakeBoard({ { "faults", { { "rsdp", false } } } });
    InFreshProcess([] {
        kernel32::ClearDebugOutput();
        ExpectTables({ 0, 0 });
        auto const lines = kernel32::DebugOutput();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "ACPI: no RSDP in 0xE0000-0xFFFFF; tables only through the firmware-table service\n");
    });
}
