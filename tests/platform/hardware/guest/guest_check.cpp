// Runs inside the emulated PC on the hardware library: the ACPI walk on the
// firmware's own tables against the kernel's copies, the global lock on the
// real FACS, the mailbox table, ports, MSRs, CPUID, a physical buffer handed
// to a port write, and the write log. One line per check:
//   GUEST-CHECK <name> ok|FAIL <detail>
// Arguments: "writes" when the run allows writes, "refused" when it does not;
// then where the firmware put the mailbox's Name object: "ssdt" (an extra
// table, which the libraries do not search) or "dsdt".
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/acpi.h"
#include "common/bytes.h"
#include "common/io.h"
#include "common/platform.h"
#include "platform/hardware/exports.h"
#include "platform/kernel32/trace_sink.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/mailbox.h"

namespace {

int g_failures = 0;

// Prints one result line and counts a failure without stopping, so later checks still run and main
// can turn the total into the exit status.
void Check(const char* name, bool ok, const std::string& detail = "")
{
    std::printf("GUEST-CHECK %s %s %s\n", name, ok ? "ok" : "FAIL", detail.c_str());
    if (!ok)
        ++g_failures;
}

// A path that cannot be opened gives an empty vector, so emptiness is the only sign of failure a
// caller gets.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> KernelTable(const char* name) { return ReadFile(std::string("/sys/firmware/acpi/tables/") + name); }

// The bytes at a physical address, through the driver library.
std::vector<uint8_t> Physical(uintptr_t address, uint32_t length)
{
    void* handle = nullptr;
    auto* at = static_cast<uint8_t*>(MapPhysToLin(address, length, &handle));
    if (!at)
        return {};
    // Copied before the unmapping, so the result stays valid without the mapping. An empty result
    // means that the mapping failed.
    std::vector<uint8_t> bytes(at, at + length);
    UnmapPhysicalMemory(handle, at);
    return bytes;
}

std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// Searches the debug lines gathered so far in this process, so the call expected to trace the text
// has to run first.
bool Traced(const char* text)
{
    for (const auto& line : kernel32::DebugOutput())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void AcpiWalk()
{
    std::vector<uint8_t> const fadt = KernelTable("FACP");
    Check("acpi-kernel-fadt", fadt.size() >= 116, std::to_string(fadt.size()) + " bytes");
    // The loads below use fixed offsets into this table. A shorter one ends the walk here, and the
    // remaining ACPI checks then print no line.
    if (fadt.size() < 116)
        return;

    uint32_t const found = FindAcpiTable(acpi::kSignatureFacp);
    // Either outcome can pass. A table that was found must equal the kernel's copy byte for byte;
    // a result of 0 passes only if the search traced that the BIOS area holds no RSDP, so a walk
    // that ends for another reason is still reported.
    if (found != 0)
        Check("acpi-walk-fadt", Physical(found, static_cast<uint32_t>(fadt.size())) == fadt, "FADT at " + Hex(found));
    else
        Check("acpi-walk-fadt", Traced("ACPI: no RSDP in 0xE0000-0xFFFFF"),
            "no RSDP in the BIOS area: traced, the firmware-table service is used");

    static uint8_t copy[acpi::kFadtCopySize];
    Check("acpi-service-fadt", ReadAcpiTable(acpi::kSignatureFacp, copy, sizeof copy) == 1
            && std::memcmp(copy, fadt.data(), fadt.size()) == 0);
    uint16_t const pm1a = GetPm1aEventPort();
    // Zero is excluded separately, since a missing port on both sides would otherwise compare
    // equal.
    Check("acpi-pm1a", pm1a != 0 && pm1a == LoadLe16(fadt.data() + acpi::kFadtPm1aEventBlock), "PM1a_EVT_BLK " + Hex(pm1a));
    uint32_t const smi = LoadLe32(fadt.data() + acpi::kFadtSmiCmd);
    Check("acpi-smi-cmd", smi != 0, "SMI_CMD " + Hex(smi));

    uint32_t const facsAt = LoadLe32(fadt.data() + acpi::kFadtFirmwareCtrl);
    std::vector<uint8_t> const facs = KernelTable("FACS");
    std::vector<uint8_t> const facsMem = Physical(facsAt, 16);
    // Only the first 8 bytes, signature and length, are compared with the kernel's copy, because
    // later fields such as the lock word can change between the two reads. The 16 bytes read end
    // just before that word.
    Check("acpi-facs", facs.size() >= 16 && facsMem.size() == 16 && std::memcmp(facsMem.data(), "FACS", 4) == 0
            && std::memcmp(facsMem.data(), facs.data(), 8) == 0,
        "FACS at " + Hex(facsAt));

    std::vector<uint8_t> const dsdt = KernelTable("DSDT");
    uint32_t const dsdtAt = DsdtAddressOfFadt(fadt.data(), static_cast<uint32_t>(fadt.size()));
    // The kernel's table must not be empty: a failed mapping also gives an empty vector, and the
    // two would compare equal.
    Check("acpi-dsdt", !dsdt.empty() && Physical(dsdtAt, static_cast<uint32_t>(dsdt.size())) == dsdt,
        "DSDT at " + Hex(dsdtAt) + ", " + std::to_string(dsdt.size()) + " bytes");
}

// Samples the lock word before, during and after holding the lock, with a new mapping for each
// sample.
void GlobalLock(bool writes)
{
    std::vector<uint8_t> const fadt = KernelTable("FACP");
    // The FACS address takes bytes 36 to 39 of the FADT, so a table of more than 40 bytes holds it
    // completely.
    uint32_t const facsAt = fadt.size() > 40 ? LoadLe32(fadt.data() + acpi::kFadtFirmwareCtrl) : 0;
    // The global lock is the dword at offset 16 of the FACS. All ones stands for a failed read;
    // bit 1 is set in it, so a failed last sample makes the check with writes allowed fail.
    auto lockWord = [&] {
        std::vector<uint8_t> const word = Physical(facsAt + 16, 4);
        return word.size() == 4 ? LoadLe32(word.data()) : 0xFFFFFFFFu;
    };
    uint32_t const before = lockWord();
    bool const taken = AcquireGlobalLock(3000) == 1;
    uint32_t const held = lockWord();
    ReleaseGlobalLock();
    uint32_t const after = lockWord();
    // Bit 1 is the owned bit: set while the lock is held, clear after the release. Bit 0, the
    // pending bit, is not judged, as it belongs to whoever else waits for the lock.
    if (writes)
        Check("global-lock", taken && (held & 2) && !(after & 2),
            "word " + Hex(before) + " -> " + Hex(held) + " -> " + Hex(after));
    else
        // The lock word lives in copy-on-write pages: the real FACS never changes.
        Check("global-lock-untouched", held == before && after == before, "word " + Hex(before));
}

const char* ResultName(MailboxResult result)
{
    switch (result) {
    case MailboxResult::Delivered: return "delivered";
    case MailboxResult::NoMailbox: return "no mailbox";
    case MailboxResult::NoSmiPort: return "no SMI port";
    case MailboxResult::BadRequest: return "bad request";
    case MailboxResult::SmiRefused: return "SMI refused";
    }
    return "?";
}

// The address the tables' Name object gives: 0xFED40000, where no memory answers.
constexpr uint32_t kMailboxWindow = 0xFED40000u;

void Mailbox(bool writes, bool inDsdt)
{
    // The table that holds the Name object, as the kernel read it.
    std::vector<uint8_t> table;
    if (inDsdt) {
        table = KernelTable("DSDT");
    } else if (DIR* dir = opendir("/sys/firmware/acpi/tables")) {
        // The table QEMU was given with -acpitable.
        while (dirent* e = readdir(dir)) {
            if (std::strncmp(e->d_name, "SSDT", 4) != 0)
                continue;
            std::vector<uint8_t> t = KernelTable(e->d_name);
            if (t.size() > 36 && std::memcmp(t.data() + 16, "VBMAILBX", 8) == 0)
                table = t;
        }
        closedir(dir);
    }
    uint32_t const ramb = table.size() <= 36 ? 0
                                             : FindNameInteger(table.data() + 36, static_cast<uint32_t>(table.size() - 36),
                                                   "RAMB", acpi::NameValue::Dword);
    Check("mailbox-name", ramb == kMailboxWindow, std::string(inDsdt ? "DSDT" : "SSDT") + " RAMB " + Hex(ramb));

    // The plug-in's own discovery: FADT, its DSDT, the Name object there. The
    // firmware's own DSDT has none, and nothing in it may pass for one.
    uint32_t const found = GetMailboxAddress();
    Check("mailbox-discovery", found == (inDsdt ? kMailboxWindow : mailbox::kNoMailbox), "found " + Hex(found));

    // No firmware answers: where the mailbox was found, its window keeps no
    // bytes when writes reach it, and the SMI is refused when they do not.
    MailboxResult const expected = !inDsdt ? MailboxResult::NoMailbox
        : writes                         ? MailboxResult::NoMailbox
                                         : MailboxResult::SmiRefused;
    uint32_t data = 1;
    MailboxResult const result = ReadSetupVariable(u"Setup", reinterpret_cast<const uint8_t*>("0123456789abcdef"), 0, 1, &data);
    Check("mailbox-undelivered", result == expected && (result != MailboxResult::NoMailbox || data == 0),
        std::string(ResultName(result)) + ", data " + Hex(data));
}

void PortsMsrCpuid(bool writes)
{
    // The ACPI PM timer: a 32-bit port that counts.
    std::vector<uint8_t> const fadt = KernelTable("FACP");
    // The PM timer block address is the dword at offset 76 of the FADT; its low 16 bits are enough
    // for a port number.
    uint16_t const timer = fadt.size() > 80 ? LoadLe16(fadt.data() + 76) : 0;
    uint32_t t1 = 0, t2 = 0;
    GetPortVal(timer, &t1, 4);
    // Gives the timer, which runs at about 3.58 MHz, time to move between the reads. The volatile
    // counter keeps the compiler from removing the loop.
    for (volatile int i = 0; i < 100000; ++i) { }
    GetPortVal(timer, &t2, 4);
    Check("port-dword", timer != 0 && t1 != t2 && t1 != 0xFFFFFFFFu, "PM timer " + Hex(t1) + " -> " + Hex(t2));

    // CMOS: select the seconds register, read it.
    int const selected = SetPortVal(0x70, 0x00, 1);
    uint32_t seconds = 0xFF;
    GetPortVal(0x71, &seconds, 1);
    // Selecting the register is itself a write. When it is refused, port 0x71 returns whatever
    // register was selected before, so the value is judged only when writes are allowed. Seconds
    // stay below 0x60 in BCD, where 59 is 0x59, and in binary, where it is 0x3B.
    Check("port-byte", writes ? (selected == 1 && (seconds & 0xFF) < 0x60) : selected == 0, "seconds " + Hex(seconds & 0xFF));
    Check("port-word-write", SetPortVal(0x80, 0x1234, 2) == (writes ? 1 : 0));

    // IA32_PAT: never 0 after the kernel has set it up; written back unchanged.
    uint32_t pat[2] = {};
    bool const patRead = NEXD_ReadMSR(0x277, pat) == 1;
    Check("msr-read", patRead && (pat[0] | pat[1]) != 0);
    // pat[0] is the low half and pat[1] the high half. The write is attempted only after a
    // successful read, because the array would otherwise still hold zeros and change the memory
    // types the kernel relies on.
    Check("msr-write", patRead && NEXD_WriteMSR(0x277, pat) == (writes ? 1 : 0), "PAT " + Hex(pat[0] | (uint64_t(pat[1]) << 32)));

    uint32_t regs[4] = {};
    NEXD_Cpuid(0, 0, regs);
    char vendor[13] = {};
    // Leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, while regs is filled as
    // EAX, EBX, ECX, EDX; hence the indices 1, 3, 2. The 13th byte stays 0 as the terminator.
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    std::vector<uint8_t> const cpuinfo = ReadFile("/proc/cpuinfo");
    Check("cpuid", std::string(cpuinfo.begin(), cpuinfo.end()).find(vendor) != std::string::npos, vendor);
}

void BufferAndLog(bool writes)
{
    void* handle = nullptr;
    uintptr_t const physical = AllocatePhysMemory(0x10000, &handle);
    // The whole 64 KiB has to end at or below 4 GiB, as the address travels in a 32-bit register:
    // a start at 0xFFFF0000 just fits, one at 0xFFFF1000 does not.
    Check("buffer-below-4g", physical != 0 && physical + 0x10000 <= (1ull << 32), Hex(physical));
    if (physical != 0) {
        void* view = nullptr;
        auto* at = static_cast<uint8_t*>(MapPhysToLin(physical, 0x10000, &view));
        // Remembered here because the pointer is no longer valid after the unmapping. Only the
        // view is closed then; the buffer stays allocated until the port write has used its
        // address.
        bool mapped = at != nullptr;
        if (at) {
            at[0x1234] = 0x5A;
            UnmapPhysicalMemory(view, at);
        }
        // regs[1] is ebx and carries the buffer's address. regs[0] is 0, yet the log is expected
        // to show eax=0x000000EE, so eax comes from the value argument.
        uint32_t regs[7] = { 0, static_cast<uint32_t>(physical), 0, 0, 0, 0, 0 };
        int const sent = SetPortValReg(0xB2, 0xEE, 1, regs);
        Check("buffer-port-write", mapped && sent == (writes ? 1 : 0), "SetPortValReg " + std::to_string(sent));
        FreePhysMemory(handle);
    }

    // Covers the writes of PortsMsrCpuid as well as the one above, so this has to run after them.
    // When writes are refused, the same attempts must leave the log empty and the refusal counter
    // above 0.
    std::vector<uint8_t> const raw = ReadFile(NEXD_HardwareWriteLog());
    std::string const log(raw.begin(), raw.end());
    if (writes)
        Check("write-log", log.find("port 0x0070 width 1 value 0x00") != std::string::npos
                && log.find("port 0x0080 width 2 value 0x1234") != std::string::npos
                && log.find("msr 0x00000277 cpu 0") != std::string::npos
                && log.find("port 0x00B2 width 1 value 0xEE registers eax=0x000000EE ebx=" + [&] {
                       char t[16];
                       std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(physical));
                       return std::string(t);
                   }()) != std::string::npos,
            NEXD_HardwareWriteLog());
    else
        Check("write-log-empty", log.empty() && NEXD_HardwareRefusedWrites() > 0,
            std::to_string(NEXD_HardwareRefusedWrites()) + " writes refused");
}

} // namespace

int main(int argc, char** argv)
{
    bool const writes = argc > 1 && std::strcmp(argv[1], "writes") == 0;
    bool const inDsdt = argc > 2 && std::strcmp(argv[2], "dsdt") == 0;
    Check("writes-as-asked", (NEXD_HardwareWritesEnabled() == 1) == writes, NEXD_HardwareMachine());
    Check("rights", std::strlen(NEXD_HardwareMissingRights()) == 0, NEXD_HardwareMissingRights());
    Check("msr-device", std::strlen(NEXD_HardwareMsrProblem()) == 0, NEXD_HardwareMsrProblem());
    AcpiWalk();
    GlobalLock(writes);
    Mailbox(writes, inDsdt);
    PortsMsrCpuid(writes);
    BufferAndLog(writes);
    std::printf("GUEST-CHECKS-DONE %d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
