// The firmware's ACPI tables as a consumer finds them: the RSDP by scanning
// 0xE0000-0xFFFFF through a mapping, then the RSDT, FADT, FACS and DSDT.
#include <cstring>
#include <optional>

#include "common/platform.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/services.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

// Takes the characters as they lie in memory, so the result compares directly with U32 on table
// bytes. On a little-endian machine "FACP" gives 0x50434146.
uint32_t Sig(const char* s)
{
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

// Copies physical memory through MapPhysToLin, as the deliverables read it.
std::optional<std::vector<uint8_t>> ReadMapped(uint64_t physical, uint32_t length)
{
    void* handle = nullptr;
    auto* p = static_cast<const uint8_t*>(MapPhysToLin(static_cast<uintptr_t>(physical), length, &handle));
    if (!p)
        return std::nullopt;
    // The bytes are copied out because p is no longer valid after the unmap. Callers also use the
    // empty result as a probe for addresses that nothing backs.
    std::vector<uint8_t> bytes(p, p + length);
    UnmapPhysicalMemory(handle, const_cast<uint8_t*>(p));
    return bytes;
}

// The caller must make sure that at + 4 bytes exist. Going through memcpy allows odd offsets,
// which AML names and an RSDP at an odd address need.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// ACPI checksums make all bytes of a table add up to 0 modulo 256, so 0 means valid. n must not
// exceed the size of b.
uint8_t Sum(const std::vector<uint8_t>& b, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = uint8_t(s + b[i]);
    return s;
}

// An rsdp of 0 means not found. When fadt is empty, facs and dsdt are empty too, since their
// addresses come from the FADT.
struct Found {
    uint64_t rsdp = 0;
    std::vector<uint8_t> rsdt, fadt, facs, dsdt;
};

// Scans the BIOS area for "RSD PTR " at any address, then follows the tables.
std::optional<Found> Discover()
{
    Found f;
    auto bios = ReadMapped(0xE0000, 0x20000);
    if (!bios)
        return std::nullopt;
    // The first 20 bytes are what the RSDP checksum covers. The scan goes byte by byte, not in the
    // standard's 16-byte steps, so that it also finds an RSDP at 0xE0001.
    for (size_t i = 0; i + 20 <= bios->size(); ++i) {
        if (std::memcmp(&(*bios)[i], "RSD PTR ", 8) == 0) {
            f.rsdp = 0xE0000 + i;
            EXPECT_EQ(Sum(std::vector<uint8_t>(bios->begin() + i, bios->begin() + i + 20), 20), 0) << "RSDP checksum";
            auto rsdtAt = U32(*bios, i + 16);
            // The length of a table is in its own header at offset 4, so the 36-byte header is
            // read first and then the whole table.
            auto header = ReadMapped(rsdtAt, 36);
            if (!header)
                return std::nullopt;
            f.rsdt = *ReadMapped(rsdtAt, U32(*header, 4));
            break;
        }
    }
    if (!f.rsdp)
        return std::nullopt;
    // The entries after the header are 32-bit addresses. Those that cannot be mapped are skipped,
    // and if several tables were signed FACP the last would win.
    for (size_t at = 36; at + 4 <= f.rsdt.size(); at += 4) {
        auto header = ReadMapped(U32(f.rsdt, at), 36);
        if (header && U32(*header, 0) == Sig("FACP"))
            f.fadt = *ReadMapped(U32(f.rsdt, at), U32(*header, 4));
    }
    // Returning what was found so far lets a test examine the RSDT even when no table is signed
    // FACP.
    if (f.fadt.empty())
        return f;
    // The FADT holds the FACS address at offset 36 and the DSDT address at offset 40.
    f.facs = *ReadMapped(U32(f.fadt, 36), 64);
    auto dsdtHeader = ReadMapped(U32(f.fadt, 40), 36);
    f.dsdt = *ReadMapped(U32(f.fadt, 40), U32(*dsdtHeader, 4));
    return f;
}

// The DWord after "NAME" and one prefix byte, as the deliverables take it.
std::optional<uint32_t> NameValue(const std::vector<uint8_t>& dsdt, const char* name)
{
    // Nine bytes are the name (4), the prefix (1) and the value (4). A name whose value crosses
    // the end of the table is therefore not found.
    for (size_t i = 0; i + 9 <= dsdt.size(); ++i) {
        if (std::memcmp(&dsdt[i], name, 4) == 0)
            return U32(dsdt, i + 5);
    }
    return std::nullopt;
}

class AcpiTest : public testing::TempBoard { };

TEST_F(AcpiTest, TablesFoundThroughTheRsdpAreValidAndDescribeTheBoard)
{
    Board& board = MakeBoard();
    auto f = Discover();
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->fadt.empty());
    EXPECT_EQ(f->rsdp, 0xF0410u);
    // The FACS is left out because it has no checksum.
    for (auto* table : { &f->rsdt, &f->fadt, &f->dsdt })
        EXPECT_EQ(Sum(*table, table->size()), 0) << std::string(table->begin(), table->begin() + 4);

    EXPECT_EQ(U32(f->fadt, 48), 0xB2u) << "SMI_CMD";
    EXPECT_EQ(std::string(f->facs.begin(), f->facs.begin() + 4), "FACS");
    EXPECT_EQ(U32(f->facs, 16), 0u) << "global lock free at power-on";
    EXPECT_EQ(std::string(f->dsdt.begin(), f->dsdt.begin() + 4), "DSDT");

    // PM1a_EVT_BLK is a port of the board: its 32-bit read has GBL_EN (bit 5 of
    // the enable register) in bit 21.
    const uint16_t pm1a = static_cast<uint16_t>(U32(f->fadt, 56));
    ASSERT_NE(board.Ports().Owner(pm1a), nullptr);
    uint32_t pm = 0;
    GetPortVal(pm1a, &pm, 4);
    EXPECT_EQ(pm & (1u << 21), 1u << 21);

    // The DSDT's names publish RAM of the board: the mailbox with its 64 KiB.
    const struct {
        const char* name;
        uint32_t expected;
        uint32_t window;
    } names[] = { { "RAMB", 0x7FE00000, 0x10000 }, { "KVBR", 0x7FE10000, 32 }, { "KTSB", 0x7FE10100, 24 } };
    for (auto& n : names) {
        auto value = NameValue(f->dsdt, n.name);
        ASSERT_TRUE(value) << n.name;
        EXPECT_EQ(*value, n.expected) << n.name;
        EXPECT_TRUE(ReadMapped(*value, n.window)) << n.name << " is not backed by board RAM";
    }
}

TEST_F(AcpiTest, DescriptionPlacesTheTablesAndTheNames)
{
    // The RSDT is moved because 300 extra entries would not fit in front of the FADT at its
    // default place. A null in the merge patch removes the name KTSB.
    MakeBoard(R"({"acpi": {"rsdp": "0xE0001", "rsdt": "0x7FEE0000", "fadt_signature": "FACQ", "rsdt_extra_entries": 300,
                           "names": {"RAMB": "0x7FE40000", "KTSB": null}}})");
    auto f = Discover();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rsdp, 0xE0001u) << "odd address";
    EXPECT_TRUE(f->fadt.empty()) << "no table signed FACP";
    // The 300 extra entries and two others, at 4 bytes each after the 36-byte header, make 36 +
    // 302 * 4 = 1244 bytes.
    EXPECT_EQ((f->rsdt.size() - 36) / 4, 302u);
    EXPECT_EQ(Sum(f->rsdt, f->rsdt.size()), 0);

    // The FADT is still there under its other signature, pointing at the DSDT.
    auto* acpi = CurrentBoard()->Find<AcpiTables>();
    // Discover follows only a table signed FACP, so the address has to come from the board's own
    // layout.
    auto fadt = *ReadMapped(acpi->Layout().fadt, 244);
    EXPECT_EQ(std::string(fadt.begin(), fadt.begin() + 4), "FACQ");
    auto dsdt = *ReadMapped(U32(fadt, 40), U32(*ReadMapped(U32(fadt, 40), 36), 4));
    EXPECT_EQ(Sum(dsdt, dsdt.size()), 0);
    EXPECT_EQ(NameValue(dsdt, "RAMB"), 0x7FE40000u);
    EXPECT_TRUE(NameValue(dsdt, "KVBR"));
    EXPECT_FALSE(NameValue(dsdt, "KTSB")) << "left out by the description";
}

TEST_F(AcpiTest, ACutNameEndsTheDsdtWithItsValueCrossingTheEnd)
{
    MakeBoard(R"({"acpi": {"dsdt_cut_name": "KVBR"}})");
    const uint64_t at = CurrentBoard()->Find<AcpiTables>()->Layout().dsdt;
    const uint32_t length = U32(*ReadMapped(at, 36), 4);
    // Two bytes more than the table are read, because the cut value has its second half there.
    auto dsdt = *ReadMapped(at, length + 2);
    EXPECT_EQ(Sum(dsdt, length), 0);
    const uint8_t head[] = { 0x08, 'K', 'V', 'B', 'R', 0x0C };
    // The six bytes of head fill length - 8 to length - 3. The value starts at length - 2, with
    // two bytes inside the table and two beyond.
    EXPECT_EQ(std::memcmp(&dsdt[length - 8], head, sizeof head), 0);
    EXPECT_EQ(U32(dsdt, length - 2), 0x7FE10000u) << "the value runs on beyond the table";
    dsdt.resize(length);
    // The name starts at length - 7, and length - 7 + 9 is two past the end, so the search stops
    // before it.
    EXPECT_FALSE(NameValue(dsdt, "KVBR"));
    EXPECT_EQ(NameValue(dsdt, "RAMB"), 0x7FE00000u);
    EXPECT_EQ(NameValue(dsdt, "KTSB"), 0x7FE10100u);
}

TEST_F(AcpiTest, DescriptionErrorsAreReported)
{
    // Each patch must be rejected as a whole. For example, 0xD0000 lies below the scanned area,
    // and a RAMB window at 0x7FFF8000 would end at 0x80008000.
    const char* bad[] = {
        R"({"acpi": {"rsdp": "0xD0000"}})",
        R"({"acpi": {"names": {"RAMB": "0x7FFF8000"}}})", // 64 KiB window runs out of RAM
        R"({"acpi": {"facs": "0x7FEF0410"}})",
        R"({"acpi": {"rsdt_extra_entries": 100}})", // the RSDT would run into the FADT
        R"({"acpi": {"rsdp": "12x"}})",
        R"({"acpi": {"dsdt_cut_name": "KVBX"}})",
        R"({"acpi": {"dsdt_cut_name": "KTSB", "names": {"KTSB": null}}})", // nothing to place
        R"({"acpi": )",
    };
    for (const char* patch : bad) {
        std::string error;
        // Calls CreateBoard directly, since MakeBoard expects success. A failure must give a
        // message and leave no directory behind.
        EXPECT_FALSE(CreateBoard((Root() / "bad").string(), patch, &error)) << patch;
        EXPECT_FALSE(error.empty()) << patch;
        EXPECT_FALSE(std::filesystem::exists(Root() / "bad")) << patch;
    }
}

TEST_F(AcpiTest, RsdpFault)
{
    // The description starts the board with the fault; the calls below then switch it on the same
    // open board, without opening it again.
    MakeBoard(R"({"faults": {"rsdp": false}})");
    EXPECT_FALSE(Discover());
    SetRsdpPresent(true);
    EXPECT_TRUE(Discover());
    SetRsdpPresent(false);
    EXPECT_FALSE(Discover());
}

TEST_F(AcpiTest, FirmwareTableServiceAndItsFaults)
{
    MakeBoard();
    constexpr uint32_t kAcpi = 0x41435049;
    std::vector<uint8_t> buffer(4096);
    ASSERT_TRUE(services::HasSystemFirmwareTable());
    const uint32_t length = services::GetSystemFirmwareTable(kAcpi, Sig("FACP"), buffer.data(), 4096);
    EXPECT_EQ(length, 244u);
    EXPECT_EQ(U32(buffer, 48), 0xB2u);
    EXPECT_GT(services::GetSystemFirmwareTable(kAcpi, Sig("DSDT"), buffer.data(), 4096), 36u);
    EXPECT_EQ(services::GetSystemFirmwareTable(kAcpi, Sig("APIC"), buffer.data(), 4096), 0u);
    EXPECT_EQ(services::GetSystemFirmwareTable(Sig("RSMB"), Sig("FACP"), buffer.data(), 4096), 0u);
    // Too small a buffer: the length is reported, nothing is copied.
    std::vector<uint8_t> small(16, 0xEE);
    // The buffer is filled with 0xEE so that even a copy of zero bytes would show.
    EXPECT_EQ(services::GetSystemFirmwareTable(kAcpi, Sig("FACP"), small.data(), 16), 244u);
    EXPECT_EQ(small[0], 0xEE);

    // In this mode the function still exists but finds no table. Absent removes it altogether, so
    // GetProcAddress gives null as well, until ClearFaults brings it back.
    SetFirmwareTableMode(FirmwareTableMode::AnswersZero);
    EXPECT_TRUE(services::HasSystemFirmwareTable());
    EXPECT_EQ(services::GetSystemFirmwareTable(kAcpi, Sig("FACP"), buffer.data(), 4096), 0u);
    SetFirmwareTableMode(FirmwareTableMode::Absent);
    EXPECT_FALSE(services::HasSystemFirmwareTable());
    EXPECT_EQ(GetProcAddress(LoadLibraryA("kernel32.dll"), "GetSystemFirmwareTable"), nullptr);
    ClearFaults();
    EXPECT_NE(GetProcAddress(LoadLibraryA("kernel32.dll"), "GetSystemFirmwareTable"), nullptr);
}

TEST(AcpiAml, TheCompiledDsdtDeclaresEveryNameAsADword)
{
    // Needs no board: it checks the compiled AML itself, where each name must be declared with a
    // DWord so that its value has four bytes.
    for (const char* name : AcpiTables::kNames)
        EXPECT_TRUE(FindDwordName(BoardDsdtAml(), name)) << name;
    EXPECT_EQ(std::memcmp(BoardDsdtAml().data(), "DSDT", 4), 0);
}

} // namespace
} // namespace vboard
