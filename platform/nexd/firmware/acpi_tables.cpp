#include "platform/nexd/firmware/acpi_tables.h"

#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/devices/smi_port.h"

// Generated at build time from acpi/dsdt.asl by iasl.
extern const unsigned char vboard_dsdt_aml[];
extern const unsigned long vboard_dsdt_aml_size;

namespace vboard {
namespace {

constexpr uint32_t kProviderAcpi = 0x41435049; // 'ACPI'
constexpr uint64_t kBiosAreaStart = 0xE0000;
// Exclusive end: the last byte of the area is 0xFFFFF.
constexpr uint64_t kBiosAreaEnd = 0x100000;
constexpr uint8_t kAmlNameOp = 0x08;
constexpr uint8_t kAmlDwordPrefix = 0x0C;
constexpr uint64_t kHpetBase = 0xFED00000;
// A name placed across the DSDT's end: NameOp, name, DWord prefix, value.
constexpr uint64_t kCutNameBytes = 10;

enum FadtFlag : uint32_t {
    FADT_WBINVD = 1u << 0,
    FADT_PROC_C1 = 1u << 2,
    FADT_SLP_BUTTON = 1u << 5,
    FADT_RESET_REG_SUP = 1u << 10,
};

// Ids are padded with spaces, cut at the field's size and carry no terminator: "AB" in a six-byte
// field becomes "AB" and four spaces.
void CopyId(char* to, size_t size, const std::string& from)
{
    std::memset(to, ' ', size);
    std::memcpy(to, from.data(), std::min(size, from.size()));
}

template <typename T>
std::vector<uint8_t> Bytes(const T& value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

} // namespace

std::span<const uint8_t> BoardDsdtAml() { return { vboard_dsdt_aml, static_cast<size_t>(vboard_dsdt_aml_size) }; }

// This is a plain byte scan, not an AML parse, and the first match wins. The result skips NameOp
// (1), the name (4) and the prefix (1): a match at 100 gives 106, and 106 - 5 = 101 is the name's
// first letter, which Populate uses to rename. Requiring 10 bytes keeps the four value bytes
// inside the table.
std::optional<size_t> FindDwordName(std::span<const uint8_t> aml, const char name[4])
{
    for (size_t i = 0; i + 10 <= aml.size(); ++i) {
        if (aml[i] == kAmlNameOp && std::memcmp(&aml[i + 1], name, 4) == 0 && aml[i + 5] == kAmlDwordPrefix)
            return i + 6;
    }
    return std::nullopt;
}

uint8_t AcpiChecksum(std::span<const uint8_t> bytes)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    // If the bytes add up to 0x1F4, sum is 0xF4 and the result 0x0C, which together wrap to 0. The
    // checksum field itself must be 0 while summing.
    return uint8_t(-sum);
}

AcpiTables::AcpiTables(Board& board, const nlohmann::json& d)
    : Device(board, "acpi")
{
    layout_.rsdp = ParseU64(d.at("rsdp"));
    layout_.rsdt = ParseU64(d.at("rsdt"));
    layout_.fadt = ParseU64(d.at("fadt"));
    layout_.facs = ParseU64(d.at("facs"));
    layout_.dsdt = ParseU64(d.at("dsdt"));
    layout_.hpet = ParseU64(d.at("hpet"));
    oemId_ = d.value("oem_id", "VBOARD");
    oemTableId_ = d.value("oem_table_id", "VBOARD01");
    fadtSignature_ = d.value("fadt_signature", "FACP");
    // FillHeader copies exactly four bytes of it.
    if (fadtSignature_.size() != 4)
        throw std::runtime_error("acpi.fadt_signature must have four characters");
    extraEntries_ = static_cast<uint32_t>(ParseU64(d, "rsdt_extra_entries", 0));
    if (const std::string cut = d.value("dsdt_cut_name", ""); !cut.empty()) {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (cut == kNames[i])
                cutName_ = i;
        }
        if (!cutName_)
            throw std::runtime_error("acpi.dsdt_cut_name must be RAMB, KVBR or KTSB");
    }

    // The RSDP takes 20 bytes, so the highest address accepted is 0xFFFEC.
    if (layout_.rsdp < kBiosAreaStart || layout_.rsdp + sizeof(AcpiRsdp) > kBiosAreaEnd)
        throw std::runtime_error("acpi.rsdp must lie inside 0xE0000-0xFFFFF");
    if (layout_.facs % 64)
        throw std::runtime_error("acpi.facs must be 64-byte aligned");
    // These sizes must match what Populate writes. The RSDT has its 36-byte header and 4 bytes per
    // entry, two of them fixed: three extra entries give 36 + 4 * 5 = 56. The count is widened to
    // 64 bits so that a large one cannot wrap. A cut name adds 10 bytes to the DSDT: 8 inside the
    // table and 2 beyond its end, which must be free RAM as well.
    const struct {
        const char* what;
        uint64_t at, size;
    } tables[] = {
        { "rsdp", layout_.rsdp, sizeof(AcpiRsdp) },
        { "rsdt", layout_.rsdt, sizeof(AcpiHeader) + 4 * (2 + uint64_t(extraEntries_)) },
        { "fadt", layout_.fadt, sizeof(AcpiFadt) },
        { "facs", layout_.facs, sizeof(AcpiFacs) },
        { "dsdt", layout_.dsdt, BoardDsdtAml().size() + (cutName_ ? kCutNameBytes : 0) },
        { "hpet", layout_.hpet, sizeof(AcpiHpet) },
    };
    for (auto& t : tables) {
        if (!board.Memory().Find(t.at, t.size))
            throw std::runtime_error(fmt::format("acpi.{} at {:#x} is not inside board RAM", t.what, t.at));
        for (auto& u : tables) {
            // Half-open ranges again, so tables may lie back to back. Comparing addresses of the
            // array elements keeps a table from being checked against itself.
            if (&u != &t && t.at < u.at + u.size && u.at < t.at + t.size)
                throw std::runtime_error(fmt::format("acpi.{} at {:#x} overlaps acpi.{}", t.what, t.at, u.what));
        }
    }

    const auto& names = d.value("names", nlohmann::json::object());
    for (size_t i = 0; i < std::size(kNames); ++i) {
        // Checked for unpublished names too, because Populate looks up each name and dereferences
        // the result without a test.
        if (!FindDwordName(BoardDsdtAml(), kNames[i]))
            throw std::runtime_error(std::string("the board DSDT declares no DWord ") + kNames[i]);
        if (!names.contains(kNames[i]) || names.at(kNames[i]).is_null()) {
            // An empty cutName_ equals no index, so this fires only for the chosen name. Populate
            // needs its value to write the cut object.
            if (cutName_ == i)
                throw std::runtime_error(std::string("acpi.dsdt_cut_name ") + kNames[i] + " is not published");
            continue;
        }
        names_[i] = static_cast<uint32_t>(ParseU64(names.at(kNames[i])));
        // The mailbox is a 64 KiB window; the buffer tables are 32 and 24 bytes.
        const uint64_t need = i == 0 ? 0x10000 : (i == 1 ? 32 : 24);
        if (!board.Memory().Find(*names_[i], need))
            throw std::runtime_error(fmt::format("acpi.names.{} at {:#x} is not inside board RAM", kNames[i], *names_[i]));
    }
}

// An unknown name and an unpublished one both give nullopt.
std::optional<uint32_t> AcpiTables::NameValue(const std::string& name) const
{
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (name == kNames[i])
            return names_[i];
    }
    return std::nullopt;
}

void AcpiTables::FillHeader(AcpiHeader& header, const char signature[4], uint32_t length, uint8_t revision) const
{
    std::memcpy(header.signature, signature, 4);
    header.length = length;
    header.revision = revision;
    // Left at 0 here; WriteTable computes it once the body is complete.
    header.checksum = 0;
    CopyId(header.oemId, sizeof header.oemId, oemId_);
    CopyId(header.oemTableId, sizeof header.oemTableId, oemTableId_);
    header.oemRevision = 1;
    std::memcpy(header.creatorId, "VBRD", 4);
    header.creatorRevision = 1;
}

// Only for tables that start with AcpiHeader, whose length the caller has already set. The RSDP
// keeps its checksum at offset 8, and in the FACS byte 9 belongs to hardwareSignature, so those
// two are written directly.
void AcpiTables::WriteTable(uint64_t at, std::vector<uint8_t> bytes)
{
    // Every table's checksum byte sits at offset 9 of its header.
    bytes[9] = 0;
    bytes[9] = AcpiChecksum(bytes);
    board_.Memory().Write(at, bytes.data(), bytes.size());
}

void AcpiTables::PlaceRsdp()
{
    AcpiRsdp rsdp {};
    if (board_.Faults().rsdp) {
        std::memcpy(rsdp.signature, "RSD PTR ", 8);
        CopyId(rsdp.oemId, sizeof rsdp.oemId, oemId_);
        rsdp.revision = 0;
        rsdp.rsdtAddress = static_cast<uint32_t>(layout_.rsdt);
        // Must come last, when the other fields are set and the checksum is still 0.
        rsdp.checksum = AcpiChecksum(Bytes(rsdp));
    }
    // With the fault set, this writes 20 zero bytes and so wipes an RSDP placed earlier.
    board_.Memory().Write(layout_.rsdp, &rsdp, sizeof rsdp);
}

void AcpiTables::Populate()
{
    // HPET first, so a walk for the FADT passes over another table.
    std::vector<uint32_t> entries = { static_cast<uint32_t>(layout_.hpet), static_cast<uint32_t>(layout_.fadt) };
    // Extra entries repeat the HPET's address and only lengthen the RSDT: two of them give HPET,
    // FADT, HPET, HPET.
    for (uint32_t i = 0; i < extraEntries_; ++i)
        entries.push_back(static_cast<uint32_t>(layout_.hpet));
    std::vector<uint8_t> rsdt(sizeof(AcpiHeader) + 4 * entries.size());
    AcpiHeader header {};
    FillHeader(header, "RSDT", static_cast<uint32_t>(rsdt.size()), 1);
    std::memcpy(rsdt.data(), &header, sizeof header);
    std::memcpy(rsdt.data() + sizeof header, entries.data(), 4 * entries.size());
    WriteTable(layout_.rsdt, std::move(rsdt));

    const auto* pm = board_.Find<AcpiPm>();
    const uint16_t pmBase = pm ? pm->Base() : 0;
    AcpiFadt fadt {};
    FillHeader(fadt.header, fadtSignature_.c_str(), sizeof fadt, 3);
    fadt.firmwareCtrl = static_cast<uint32_t>(layout_.facs);
    fadt.dsdt = static_cast<uint32_t>(layout_.dsdt);
    fadt.preferredPmProfile = 1; // desktop
    fadt.sciInterrupt = 9;
    fadt.smiCommand = board_.Smi().Port();
    fadt.acpiEnable = 0xA0;
    fadt.acpiDisable = 0xA1;
    fadt.pm1aEventBlock = pmBase;
    // Without a PM device the control and timer addresses must stay 0; adding the register offset
    // to a zero base would publish a bogus port.
    fadt.pm1aControlBlock = pmBase ? pmBase + uint16_t(PmRegister::Pm1Control) : 0;
    fadt.pmTimerBlock = pmBase ? pmBase + uint16_t(PmRegister::Pm1Timer) : 0;
    fadt.pm1EventLength = 4;
    fadt.pm1ControlLength = 2;
    fadt.pmTimerLength = 4;
    fadt.c2Latency = 101; // > 100: no C2
    fadt.c3Latency = 1001; // > 1000: no C3
    fadt.century = 0x32;
    fadt.bootArchitecture = 0x0003; // legacy devices, 8042
    fadt.flags = FADT_WBINVD | FADT_PROC_C1 | FADT_SLP_BUTTON | FADT_RESET_REG_SUP;
    // Address space 1 is system I/O, so this describes a byte-wide port at 0xCF9.
    // FADT_RESET_REG_SUP in flags is what declares it usable.
    fadt.resetRegister = AcpiGas { 1, 8, 0, 1, 0xCF9 };
    fadt.resetValue = 0x06;
    WriteTable(layout_.fadt, Bytes(fadt));

    AcpiFacs facs {};
    std::memcpy(facs.signature, "FACS", 4);
    facs.length = sizeof facs;
    facs.version = 1;
    board_.Memory().Write(layout_.facs, &facs, sizeof facs);

    AcpiHpet hpet {};
    FillHeader(hpet.header, "HPET", sizeof hpet, 1);
    hpet.eventTimerBlockId = 0x8086A201;
    hpet.baseAddress = AcpiGas { 0, 64, 0, 0, kHpetBase };
    hpet.minimumTick = 0x80;
    WriteTable(layout_.hpet, Bytes(hpet));

    auto aml = BoardDsdtAml();
    std::vector<uint8_t> dsdt(aml.begin(), aml.end());
    for (size_t i = 0; i < std::size(kNames); ++i) {
        // Never empty: the constructor refuses a DSDT that lacks one of these names.
        const size_t at = *FindDwordName(dsdt, kNames[i]);
        if (names_[i]) {
            // Overwrites the four value bytes in place, so the table's length and the offsets of
            // other objects stay the same.
            std::memcpy(&dsdt[at], &*names_[i], 4);
        } else {
            // The board does not publish this name: rename the object.
            dsdt[at - 5] = 'X';
        }
    }
    uint32_t cutValue = 0;
    if (cutName_) {
        // The object moves to the end: NameOp, the name, the DWord prefix and
        // the value, of which only the first two bytes lie inside the table.
        const size_t at = *FindDwordName(dsdt, kNames[*cutName_]);
        // Renames the original, KVBR to XVBR for example, so that a scan finds only the copy
        // appended below.
        dsdt[at - 5] = 'X';
        cutValue = *names_[*cutName_];
        const char* name = kNames[*cutName_];
        const uint8_t head[] = { kAmlNameOp, uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3]),
            kAmlDwordPrefix };
        dsdt.insert(dsdt.end(), std::begin(head), std::end(head));
        // The value's low half goes inside the table: 0x12345678 leaves 78 56 here, and 34 12
        // follow beyond the end.
        dsdt.insert(dsdt.end(), reinterpret_cast<const uint8_t*>(&cutValue), reinterpret_cast<const uint8_t*>(&cutValue) + 2);
        const uint32_t length = static_cast<uint32_t>(dsdt.size());
        // The header's length must count the 8 appended bytes before WriteTable sums the table.
        std::memcpy(&dsdt[4], &length, 4);
    }
    // Taken before the move below, which gives the vector's contents away.
    const uint64_t dsdtEnd = layout_.dsdt + dsdt.size();
    WriteTable(layout_.dsdt, std::move(dsdt));
    // The rest of the value, just beyond the table, for a scan that does not stop at its end.
    if (cutName_)
        board_.Memory().Write(dsdtEnd, reinterpret_cast<const uint8_t*>(&cutValue) + 2, 2);

    PlaceRsdp();
}

uint32_t AcpiTables::FirmwareTable(uint32_t provider, uint32_t signature, void* buffer, uint32_t size) const
{
    if (provider != kProviderAcpi)
        return 0;
    const AddressSpace& memory = board_.Memory();
    auto answer = [&](uint64_t at) -> uint32_t {
        // The length comes from RAM and may have been changed, so zero or a length that leaves
        // board memory counts as no table.
        const uint32_t length = memory.Load<uint32_t>(at + 4);
        if (length == 0 || !memory.Find(at, length))
            return 0;
        // A null or too small buffer is left untouched but the length is still returned, so a
        // caller can ask for the size first.
        if (buffer && length <= size)
            memory.Read(at, buffer, length);
        return length;
    };
    std::vector<uint64_t> candidates;
    // The tables live in RAM that callers may scribble on: trust the RSDT's
    // Length only as far as board memory goes.
    uint32_t rsdtLength = memory.Load<uint32_t>(layout_.rsdt + 4);
    if (!memory.Find(layout_.rsdt, rsdtLength))
        rsdtLength = sizeof(AcpiHeader);
    // A length of 56 yields the entries at 36 to 52, five in all. A length reset to the bare
    // header, or one below it, yields none, and only the DSDT remains to be found.
    for (uint32_t off = sizeof(AcpiHeader); off + 4 <= rsdtLength; off += 4)
        candidates.push_back(memory.Load<uint32_t>(layout_.rsdt + off));
    // The FADT points to the DSDT and the RSDT does not list it, so it is added by hand.
    candidates.push_back(layout_.dsdt);
    for (uint64_t at : candidates) {
        // The signature is the four characters loaded as a little-endian number, "FACP" being
        // 0x50434146, whereas the provider constant has its first letter in the high byte. The
        // first match answers, so the repeated HPET entries change nothing.
        if (memory.Load<uint32_t>(at) == signature)
            return answer(at);
    }
    return 0;
}

nlohmann::json AcpiTables::Status() const
{
    nlohmann::json names = nlohmann::json::object();
    for (size_t i = 0; i < std::size(kNames); ++i)
        names[kNames[i]] = names_[i] ? nlohmann::json(*names_[i]) : nlohmann::json();
    return { { "rsdp", board_.Faults().rsdp ? nlohmann::json(layout_.rsdp) : nlohmann::json() }, { "rsdt", layout_.rsdt },
        { "fadt", layout_.fadt }, { "fadt_signature", fadtSignature_ }, { "facs", layout_.facs }, { "dsdt", layout_.dsdt },
        { "hpet", layout_.hpet }, { "names", names } };
}

FirmwareBufferTable::FirmwareBufferTable(Board& board, const fwupdate::BufferTable& layout)
    : layout_(layout)
{
    for (uint32_t i = 0; i < layout.count && i < kMaxBuffers; ++i)
        addresses_[i] = board.CarveFirmwareMemory(layout[i].size, 0x1000);
}

void FirmwareBufferTable::Publish(Board& board) const
{
    const std::string name(layout_.name, sizeof layout_.name);
    auto* acpi = board.Find<AcpiTables>();
    auto table = acpi ? acpi->NameValue(name) : std::nullopt;
    if (!table)
        return;
    std::vector<uint8_t> bytes(layout_.size, 0);
    for (uint32_t i = 0; i < layout_.count; ++i) {
        const uint32_t address = uint32_t(addresses_[i]);
        std::memcpy(bytes.data() + layout_[i].tableOffset, &address, 4);
    }
    if (!board.Memory().Write(*table, bytes.data(), bytes.size()))
        throw std::runtime_error(name + " table lies outside board memory");
}

} // namespace vboard
