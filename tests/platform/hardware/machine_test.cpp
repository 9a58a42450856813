#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hardware/machine.h"

namespace {

namespace fs = std::filesystem;
using hardware::Kernel;
using hardware::Machine;
using hardware::MachineOptions;
using hardware::Registers;

// What the fake instructions and system calls saw and answer; the fake
// primitives are plain functions, so they share this one record.
struct FakeCpu {
    struct Out {
        uint16_t port;
        uint32_t value;
        unsigned width;
    };
    std::vector<Out> outs;
    // Snapshots of the registers on entry, so a test can check what the caller sent apart from
    // what came back.
    std::vector<Registers> smis;
    uint32_t inValue = 0;
    unsigned lastInWidth = 0;
    // The errno value that raiseIoPrivilege returns; 0 means the privilege was granted.
    int ioplError = 0;
    bool rawIo = true;
    std::string moduleAsked;
    fs::path msrToCreate; // created by a module load that succeeds
    fs::path pagemap;
    // A page frame number, so the physical address is this times 4096. Zero plays a kernel that
    // hides the frame.
    uint64_t nextFrame = 0x12345;
    // Mappings that are live now: mapLockedPages adds address and size, unmapPages erases the same
    // pair. An empty vector therefore proves that nothing leaked.
    std::vector<std::pair<void*, size_t>> pages;
};
FakeCpu g_cpu;

// The lambdas capture nothing and know no root, so they find their files through the paths in
// g_cpu. g_cpu.pagemap must be set before pages are mapped.
Kernel FakeKernel(const fs::path& root)
{
    Kernel k;
    k.devDir = root / "dev";
    k.sysDir = root / "sys";
    k.procDir = root / "proc";
    k.raiseIoPrivilege = [] { return g_cpu.ioplError; };
    k.portIn = [](uint16_t, unsigned width) {
        g_cpu.lastInWidth = width;
        return g_cpu.inValue;
    };
    k.portOut = [](uint16_t port, uint32_t value, unsigned width) { g_cpu.outs.push_back({ port, value, width }); };
    k.portOutWithRegisters = [](uint16_t, Registers* r) {
        // The copy comes before ebx is overwritten; the other way round the record would hold the
        // answer instead of the caller's value.
        g_cpu.smis.push_back(*r);
        // The firmware answers in the registers.
        r->ebx = 0xA5A5A5A5u;
    };
    k.cpuid = [](uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
        regs[0] = leaf;
        regs[1] = subleaf;
        regs[2] = regs[3] = 0;
    };
    k.loadModule = [](const char* name) {
        g_cpu.moduleAsked = name;
        // With no path set the load fails, as for a kernel without the module. Otherwise the new
        // file's 16 zero bytes are enough for an 8-byte read at register 0.
        if (g_cpu.msrToCreate.empty())
            return false;
        std::ofstream(g_cpu.msrToCreate) << std::string(16, '\0');
        return true;
    };
    k.hasRawIo = [] { return g_cpu.rawIo; };
    // Anonymous pages, and the frame the kernel would report for them.
    k.mapLockedPages = [](size_t size, bool) -> void* {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return nullptr;
        g_cpu.pages.emplace_back(at, size);
        // A pagemap entry has the present flag in bit 63 and the frame number in the low bits:
        // frame 0x12345 gives 0x8000000000012345. Frame 0 leaves just the flag, which is what
        // Linux shows a process without CAP_SYS_ADMIN.
        uint64_t const entry = g_cpu.nextFrame == 0 ? (1ull << 63) : (1ull << 63) | g_cpu.nextFrame;
        int fd = open(g_cpu.pagemap.c_str(), O_WRONLY);
        // Pagemap holds one 8-byte entry per 4096-byte virtual page, so address 0x5000 is page 5
        // with its entry at byte 40. Only the first page of the mapping gets an entry.
        EXPECT_EQ(pwrite(fd, &entry, 8, static_cast<off_t>(reinterpret_cast<uintptr_t>(at) / 4096 * 8)), 8);
        close(fd);
        return at;
    };
    k.unmapPages = [](void* at, size_t size) {
        munmap(at, size);
        std::erase(g_cpu.pages, std::pair<void*, size_t>(at, size));
    };
    // Time stands still and sleeping returns at once, so tests never wait, but a loop that ends
    // only when this clock advances would not end.
    k.monotonicMs = [] { return uint64_t(1000); };
    k.sleepMs = [](uint32_t) { };
    return k;
}

constexpr uint64_t kMemSize = 1u << 20;
constexpr uint32_t kMsrFileSize = 0x1000;

class HardwareMachine : public ::testing::Test {
public:
    void SetUp() override
    {
        g_cpu = FakeCpu {};
        std::string pattern = (fs::temp_directory_path() / "hwd-machine.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* dir : { "dev/cpu/0", "sys/class/dmi/id", "sys/firmware/acpi/tables", "sys/kernel/security",
                 "proc/self", "state" })
            fs::create_directories(root_ / dir);
        MakeSparse(root_ / "dev/mem", kMemSize);
        MakeSparse(root_ / "dev/cpu/0/msr", kMsrFileSize);
        g_cpu.pagemap = root_ / "proc/self/pagemap";
        MakeSparse(g_cpu.pagemap, 1ull << 40);
        WriteText("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
        SetIdentity("ACME", "Other Board", "ACME  ", "OTHER   ");
    }
    void TearDown() override
    {
        machine_.reset();
        fs::remove_all(root_);
    }

    static void MakeSparse(const fs::path& path, uint64_t size)
    {
        std::ofstream(path).close();
        fs::resize_file(path, size);
    }
    void WriteText(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
    // DMI board vendor and name, and the FADT's OEM ids as the table holds them.
    void SetIdentity(const std::string& vendor, const std::string& name, const std::string& oemId,
        const std::string& oemTableId)
    {
        WriteText("sys/class/dmi/id/board_vendor", vendor + "\n");
        WriteText("sys/class/dmi/id/board_name", name + "\n");
        std::string fadt(276, '\0');
        std::memcpy(fadt.data(), "FACP", 4);
        fadt[4] = char(276 & 0xFF);
        fadt[5] = char(276 >> 8);
        fadt.replace(10, 6, oemId);
        fadt.replace(16, 8, oemTableId);
        WriteText("sys/firmware/acpi/tables/FACP", fadt);
    }
    void SetSupportedIdentity() { SetIdentity("KITE RACING", "M410-MAXI NET R2", "KITE  ", "M410MAXI"); }

    Machine& Make(bool allowWrites = false)
    {
        MachineOptions options;
        options.allowWrites = allowWrites;
        options.writeLog = (root_ / "state/writes.log").string();
        machine_ = std::make_unique<Machine>(FakeKernel(root_), options);
        return *machine_;
    }
    [[nodiscard]] std::string Log() const
    {
        std::ifstream in(root_ / "state/writes.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    [[nodiscard]] uint64_t FileWord(const char* rel, uint64_t offset) const
    {
        uint64_t v = 0;
        int fd = open((root_ / rel).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, 8, static_cast<off_t>(offset)), 8);
        close(fd);
        return v;
    }
    void SetFileWord(const char* rel, uint64_t offset, uint64_t v)
    {
        int fd = open((root_ / rel).c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, &v, 8, static_cast<off_t>(offset)), 8);
        close(fd);
    }

    fs::path root_;
    std::unique_ptr<Machine> machine_;
};

// Every write-class access on a machine that is not the supported board is
// refused and leaves no trace in ports, MSRs, memory or the log; lifting the
// refusal, or the supported board itself, lets each of them through, logged.
TEST_F(HardwareMachine, WritesReachTheHardwareOnlyOnTheSupportedBoardOrWhenAllowed)
{
    struct Case {
        const char* what;
        bool supported;
        bool allow;
        bool writes;
    };
    const Case cases[] = {
        { "another machine", false, false, false },
        { "another machine, writes allowed", false, true, true },
        { "the supported board", true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.supported)
            SetSupportedIdentity();
        SetFileWord("dev/cpu/0/msr", 0x150, 0x1111);
        SetFileWord("dev/mem", 0x2008, 0x2222);
        Machine& m = Make(c.allow);
        EXPECT_EQ(m.IsSupportedBoard(), c.supported);
        EXPECT_EQ(m.WritesEnabled(), c.writes);

        EXPECT_EQ(m.SetPortVal(0x80, 0x1234, 2), c.writes ? 1 : 0);
        uint32_t regs[7] = { 0x100, 2, 3, 4, 5, 6, 7 };
        EXPECT_EQ(m.SetPortValReg(0xB2, 0xEF, 1, regs), c.writes ? 1 : 0);
        uint32_t msr[2] = { 0x5678, 0x9 };
        EXPECT_EQ(m.WriteMsr(0x150, msr), c.writes ? 1 : 0);
        void* handle = nullptr;
        auto* mem = static_cast<uint8_t*>(m.MapPhysToLin(0x2008, 8, &handle));
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(*reinterpret_cast<uint64_t*>(mem), 0x2222u) << "reads work either way";
        *reinterpret_cast<uint64_t*>(mem) = 0x3333;
        EXPECT_EQ(m.UnmapPhysicalMemory(handle, mem), 1);

        // Reads need no write.
        g_cpu.inValue = 0x5A;
        uint32_t in = 0;
        EXPECT_EQ(m.GetPortVal(0x2E, &in, 1), 1);
        EXPECT_EQ(in, 0x5Au);
        uint32_t read[2] = {};
        EXPECT_EQ(m.ReadMsr(0x150, read), 1);

        if (c.writes) {
            ASSERT_EQ(g_cpu.outs.size(), 1u);
            EXPECT_EQ(g_cpu.outs[0].width, 2u) << "a word access is one instruction";
            EXPECT_EQ(g_cpu.outs[0].value, 0x1234u);
            ASSERT_EQ(g_cpu.smis.size(), 1u);
            EXPECT_EQ(g_cpu.smis[0].eax, 0x1EFu) << "AL carries the byte, the rest of EAX the caller's";
            EXPECT_EQ(regs[1], 0xA5A5A5A5u) << "the registers come back as the SMI left them";
            EXPECT_EQ(FileWord("dev/cpu/0/msr", 0x150), 0x900005678u);
            EXPECT_EQ(FileWord("dev/mem", 0x2008), 0x3333u);
            std::string const log = Log();
            EXPECT_NE(log.find("port 0x0080 width 2 value 0x1234"), std::string::npos) << log;
            EXPECT_NE(log.find("port 0x00B2 width 1 value 0xEF registers eax=0x000001EF"), std::string::npos) << log;
            EXPECT_NE(log.find("msr 0x00000150 cpu 0 value 0x0000000900005678"), std::string::npos) << log;
            EXPECT_NE(log.find("map 0x2008 length 0x8 read-write"), std::string::npos) << log;
            EXPECT_EQ(m.RefusedWrites(), 0u);
        } else {
            EXPECT_TRUE(g_cpu.outs.empty());
            EXPECT_TRUE(g_cpu.smis.empty());
            EXPECT_EQ(regs[1], 2u);
            EXPECT_EQ(read[0], 0x1111u);
            EXPECT_EQ(FileWord("dev/cpu/0/msr", 0x150), 0x1111u);
            EXPECT_EQ(FileWord("dev/mem", 0x2008), 0x2222u) << "the mapping was copy-on-write";
            EXPECT_FALSE(fs::exists(root_ / "state/writes.log"));
            EXPECT_EQ(m.RefusedWrites(), 3u);
        }
    }
}

TEST_F(HardwareMachine, OneIdentityFieldOffMakesAnotherMachine)
{
    // Only the last letter of the OEM table id differs from SetSupportedIdentity, J instead of I.
    // The padding after KITE must not show up in the description.
    SetIdentity("KITE RACING", "M410-MAXI NET R2", "KITE  ", "M410MAXJ");
    Machine& m = Make();
    EXPECT_FALSE(m.IsSupportedBoard());
    EXPECT_EQ(m.Identity().Describe(), "KITE RACING M410-MAXI NET R2 (ACPI OEM KITE/M410MAXJ)");
}

TEST_F(HardwareMachine, MissingRightsAreNamed)
{
    struct Case {
        const char* what;
        std::function<void(HardwareMachine&)> change;
        const char* named;
    };
    const Case cases[] = {
        { "not root", [](HardwareMachine&) { g_cpu.rawIo = false; }, "CAP_SYS_RAWIO" },
        { "lockdown", [](HardwareMachine& t) { t.WriteText("sys/kernel/security/lockdown", "none [integrity] x\n"); },
            "kernel lockdown is \"integrity\"" },
        { "no /dev/mem", [](HardwareMachine& t) { fs::remove(t.root_ / "dev/mem"); }, "/mem does not exist" },
    };
    EXPECT_EQ(Make().MissingRights(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.change(*this);
        std::string const missing = Make().MissingRights();
        EXPECT_NE(missing.find(c.named), std::string::npos) << missing;
    }
}

TEST_F(HardwareMachine, PortsWithoutIoPrivilegeReadAllOnesAndWriteNothing)
{
    g_cpu.ioplError = EPERM;
    // Writes are allowed here, so the failing SetPortVal is due to the missing privilege and not
    // to the board check.
    Machine& m = Make(true);
    uint32_t in = 0;
    EXPECT_EQ(m.GetPortVal(0x2E, &in, 2), 0);
    // The all-ones answer is cut to the access width: two bytes give 0xFFFF, not 0xFFFFFFFF.
    EXPECT_EQ(in, 0xFFFFu);
    EXPECT_EQ(m.SetPortVal(0x80, 1, 1), 0);
    EXPECT_TRUE(g_cpu.outs.empty());
    EXPECT_EQ(m.GetPortVal(0x2E, &in, 3), 0) << "only 1, 2 and 4 bytes are widths";
}

TEST_F(HardwareMachine, AMissingMsrDeviceLoadsTheModuleOrSaysWhy)
{
    fs::remove(root_ / "dev/cpu/0/msr");
    {
        Machine& m = Make();
        uint32_t v[2] = { 1, 1 };
        EXPECT_EQ(m.ReadMsr(0x10, v), 0);
        EXPECT_EQ(v[0], 0u);
        EXPECT_EQ(g_cpu.moduleAsked, "msr");
        EXPECT_NE(m.MsrProblem().find("modprobe msr"), std::string::npos) << m.MsrProblem();
    }
    g_cpu.msrToCreate = root_ / "dev/cpu/0/msr";
    Machine& m = Make();
    uint32_t v[2];
    EXPECT_EQ(m.ReadMsr(0, v), 1);
    EXPECT_EQ(m.MsrProblem(), "");
}

TEST_F(HardwareMachine, APhysicalBufferIsContiguousBelowFourGiBAndMapsToItself)
{
    Machine& m = Make();
    void* handle = nullptr;
    uint64_t const physical = m.AllocatePhysMemory(0x10000, &handle);
    // Frame 0x12345 times 4096 is 0x12345000. The offset 0x100 used below must come back as the
    // same offset in the buffer's linear address.
    EXPECT_EQ(physical, 0x12345ull * 4096);
    ASSERT_EQ(g_cpu.pages.size(), 1u);
    EXPECT_EQ(g_cpu.pages[0].second, 2u << 20) << "more than a page takes a huge page";
    void* view = nullptr;
    auto* linear = static_cast<uint8_t*>(m.MapPhysToLin(physical + 0x100, 0x10, &view));
    EXPECT_EQ(linear, static_cast<uint8_t*>(g_cpu.pages[0].first) + 0x100) << "the buffer's own memory, not /dev/mem";
    EXPECT_EQ(m.UnmapPhysicalMemory(view, linear), 1);
    EXPECT_EQ(m.FreePhysMemory(handle), 1);
    EXPECT_TRUE(g_cpu.pages.empty());
    EXPECT_EQ(m.OpenMappings(), 0u);

    struct Case {
        const char* what;
        uint64_t frame;
        uint32_t size;
    };
    // Frame 2^32 / 4096 = 0x100000 starts exactly at 4 GiB, the first address out of range. The
    // last case has a usable frame, so its size, one byte over 2 MiB, is the sole reason to
    // refuse.
    const Case refused[] = {
        { "above 4 GiB", (1ull << 32) / 4096, 64 },
        { "no frame (no CAP_SYS_ADMIN)", 0, 64 },
        { "larger than a huge page", 0x100, (2u << 20) + 1 },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        g_cpu.nextFrame = c.frame;
        EXPECT_EQ(m.AllocatePhysMemory(c.size, &handle), 0u);
        EXPECT_TRUE(g_cpu.pages.empty()) << "nothing stays allocated";
    }
    EXPECT_EQ(m.OpenBuffers(), 0u);
}

TEST_F(HardwareMachine, MappingsFailCleanly)
{
    Machine& m = Make();
    void* handle = nullptr;
    SetFileWord("dev/mem", 0x3000, 0x0123456789ABCDEFull);
    auto* at = static_cast<uint8_t*>(m.MapPhysToLin(0x3003, 2, &handle));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at[0], 0x89) << "an address inside a page maps to its own byte";
    EXPECT_EQ(m.UnmapPhysicalMemory(handle, at), 1);
    EXPECT_EQ(m.UnmapPhysicalMemory(handle, at), 0) << "a handle is released once";
    EXPECT_EQ(m.MapPhysToLin(0x1000, 0, &handle), nullptr);
    EXPECT_EQ(m.MapPhysToLin(~0ull - 4, 16, &handle), nullptr);
    fs::remove(root_ / "dev/mem");
    EXPECT_EQ(Make().MapPhysToLin(0x1000, 16, &handle), nullptr);
}

TEST_F(HardwareMachine, FirmwareTablesComeFromTheKernelsCopies)
{
    // The file has 4 + 40 = 44 bytes and no valid length field in its header, so the expected 44
    // is the size of the file.
    WriteText("sys/firmware/acpi/tables/DSDT", std::string("DSDT") + std::string(40, 'x'));
    Machine& m = Make();
    // The provider has its first letter in the highest byte, while the table signature has it in
    // the lowest, as the bytes lie in the table.
    constexpr uint32_t kAcpi = 0x41435049, kDsdt = 0x54445344;
    char buffer[64] = {};
    EXPECT_EQ(m.FirmwareTable(kAcpi, kDsdt, buffer, sizeof buffer), 44u);
    EXPECT_EQ(std::string(buffer, 4), "DSDT");
    char small[8] = {};
    EXPECT_EQ(m.FirmwareTable(kAcpi, kDsdt, small, sizeof small), 44u) << "the length it needs";
    EXPECT_EQ(small[0], 0) << "nothing copied into a buffer too small";
    EXPECT_EQ(m.FirmwareTable(0x46524D42 /* "FIRM" */, kDsdt, buffer, sizeof buffer), 0u);
    EXPECT_EQ(m.FirmwareTable(kAcpi, 0x43495041 /* "APIC" */, buffer, sizeof buffer), 0u);
}

} // namespace
