#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/acpi.h"
#include "common/bytes.h"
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
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
        m_dir.clear();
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
        m_dir = pattern;
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard(m_dir, description.dump(), &error)) << error;
        ASSERT_TRUE(vboard::UseBoard(m_dir, &error)) << error;
    }

    static void SetRsdtEntry(uint32_t index, uint32_t address)
    {
        ASSERT_TRUE(vboard::WritePhys(kRsdt + acpi::kHeaderSize + 4 * index, &address, 4));
    }
    static void SetRsdtLength(uint32_t length) { ASSERT_TRUE(vboard::WritePhys(kRsdt + 4, &length, 4)); }

    std::string m_dir;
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
