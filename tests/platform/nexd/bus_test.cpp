// Port and MSR dispatch, CPUID, and the chipset devices behind the ports.
#include <cstring>

#include "common/platform.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/devices/post_code.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/port_bus.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

// Two adjacent windows that log what reaches them.
struct LoggedBus {
    // One call that reached a handler, with the offset counted from the window's first port; value
    // stays 0 for reads. The defaulted comparison lets a whole log be checked against an expected
    // list, so order and count matter as well as content.
    struct Access {
        char window;
        uint16_t offset;
        unsigned size;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };
    PortBus bus;
    std::vector<Access> log;

    // The handlers capture this, so a LoggedBus has to stay at the address where it was built for
    // as long as its bus is used.
    LoggedBus()
    {
        // The windows cover 0x100 to 0x103 and 0x104 to 0x107. They touch, so an access can cross
        // from one into the other, and the ports after b belong to nobody.
        for (char w : { 'a', 'b' }) {
            bus.Claim(std::string(1, w), w == 'a' ? 0x100 : 0x104, 4,
                PortOps {
                    [this, w](uint16_t off, unsigned size) {
                        log.push_back({ w, off, size, 0 });
                        // The result is not cut to the access size: a one-byte read at offset 0
                        // returns 0x44332211 here, and the expected 0x11 shows that the bus does
                        // the trimming. At offset 2 the shift leaves 0x4433.
                        return 0x44332211u >> (8 * off); // byte i of a window reads 0x11 * (i + 1)
                    },
                    [this, w](uint16_t off, uint32_t value, unsigned size) { log.push_back({ w, off, size, value }); } });
        }
    }
};

TEST(PortBusTest, AccessesReachTheOwningWindowAtRelativeOffsets)
{
    struct Case {
        uint16_t port;
        unsigned size;
        uint32_t read;
        std::vector<LoggedBus::Access> reads;
    } cases[] = {
        { 0x100, 1, 0x11, { { 'a', 0, 1, 0 } } },
        { 0x102, 2, 0x4433, { { 'a', 2, 2, 0 } } },
        { 0x104, 4, 0x44332211, { { 'b', 0, 4, 0 } } },
        // Runs past window a: split into bytes, each to its owner.
        { 0x103, 2, 0x1144, { { 'a', 3, 1, 0 }, { 'b', 0, 1, 0 } } },
        // Runs off the end of b onto the open bus.
        { 0x107, 2, 0xFF44, { { 'b', 3, 1, 0 } } },
        { 0x200, 4, 0xFFFFFFFF, {} },
    };
    for (const Case& c : cases) {
        // A new bus for each case keeps the log down to that case's accesses.
        LoggedBus t;
        EXPECT_EQ(t.bus.Read(c.port, c.size), c.read) << std::hex << c.port;
        EXPECT_EQ(t.log, c.reads) << std::hex << c.port;
    }

    LoggedBus t;
    // The low byte goes to the lower port: 0xAA lands on a's last port, 0x103, and 0xBB on b's
    // first, 0x104.
    t.bus.Write(0x103, 0xBBAA, 2);
    // This one fits inside b, so it stays a single two-byte access; the upper half of the value is
    // dropped before the handler sees it, leaving 0x5678.
    t.bus.Write(0x105, 0x12345678, 2);
    EXPECT_EQ(t.log, (std::vector<LoggedBus::Access> { { 'a', 3, 1, 0xAA }, { 'b', 0, 1, 0xBB }, { 'b', 1, 2, 0x5678 } }));
    // Ports 0xFE to 0x100 overlap window a by their last port alone, which is enough to be
    // refused. The next claim would need a port after 0xFFFF.
    EXPECT_THROW(t.bus.Claim("c", 0x0FE, 3, {}), std::runtime_error);
    EXPECT_THROW(t.bus.Claim("d", 0xFFFF, 2, {}), std::runtime_error);
}

class BusTest : public testing::TempBoard { };

TEST_F(BusTest, SmiHandlersRunWithTheLoadedRegistersBeforeTheWriteReturns)
{
    Board& board = MakeBoard();
    SmiPort& smi = board.Smi();
    CpuRegisters seen {};
    // The handler writes to a local through its reference capture, so the command may only be
    // issued while this test body is running.
    smi.Register(0x42, "test", [&](SmiContext& c) {
        seen = c.regs;
        c.board.Memory().Store<uint32_t>(c.regs.ebx, 0xC0DE); // answer in memory
    });
    // A command has one owner: a second registration throws instead of replacing the first
    // handler.
    EXPECT_THROW(smi.Register(0x42, "again", [](SmiContext&) {}), std::runtime_error);

    // The block's order is EAX, EBX, ECX, EDX, ESI, EDI, EBP, as the checks on seen below confirm.
    // EBX carries the address where the handler leaves its answer.
    uint32_t regs[7] = { 0xAAAAAAAA, 0x7FE20000, 2, 3, 4, 5, 6 };
    EXPECT_EQ(SetPortValReg(0xB2, 0x42, 1, regs), 1);
    // The answer is already in memory on the next statement, so the handler ran inside the port
    // write and not at some later point.
    EXPECT_EQ(board.Memory().Load<uint32_t>(0x7FE20000), 0xC0DEu);
    EXPECT_EQ(seen.eax, 0xAAAAAA42u) << "AL is the byte written";
    EXPECT_EQ((std::vector<uint32_t> { seen.ebx, seen.ecx, seen.edx, seen.esi, seen.edi, seen.ebp }),
        (std::vector<uint32_t> { 0x7FE20000, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(regs[0], 0xAAAAAAAAu) << "the caller's block is not written back";

    // A command nobody handles is recorded and otherwise ignored; the status
    // port is a plain byte.
    SetPortVal(0xB3, 0x5C, 1);
    // The status port has to be written before the command, because the log entry takes the status
    // as it stands when the command arrives.
    SetPortVal(0xB2, 0x99, 1);
    ASSERT_EQ(smi.Log().size(), 2u);
    EXPECT_TRUE(smi.Log()[0].handled);
    EXPECT_EQ(smi.Log()[1].command, 0x99);
    EXPECT_FALSE(smi.Log()[1].handled);
    EXPECT_EQ(smi.Log()[1].status, 0x5C);
    uint32_t value = 0;
    GetPortVal(0xB3, &value, 1);
    EXPECT_EQ(value, 0x5Cu);
}

TEST_F(BusTest, MsrsAndCpuidComeFromTheDescription)
{
    MakeBoard();
    uint32_t r[4];
    NEXD_Cpuid(0, 0, r);
    // The vendor text is spread over EBX, EDX and ECX in that order, while r holds EAX, EBX, ECX,
    // EDX; hence the indices 1, 3, 2.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1]), 4) + std::string(reinterpret_cast<char*>(&r[3]), 4)
            + std::string(reinterpret_cast<char*>(&r[2]), 4),
        "GenuineIntel");

    // A description's list replaces the default's.
    MakeBoard(R"({"cpu": {"msrs": {"0x1B0": "0x0000000800083C00", "0x1FC": 0},
                          "cpuid": [{"leaf": "0x7", "subleaf": 0, "ebx": "0x1234"},
                                    {"leaf": "0x7", "subleaf": 1, "eax": "0x10"},
                                    {"leaf": "0x6", "eax": "0x77"}]}})");
    // Non-zero start values make sure the reads below really store both halves. The 64-bit
    // description value splits into 0x00083C00 in v[0] and 8 in v[1].
    uint32_t v[2] = { 1, 1 };
    EXPECT_EQ(NEXD_ReadMSR(0x1B0, v), 1);
    EXPECT_EQ(v[0], 0x00083C00u);
    EXPECT_EQ(v[1], 0x8u);
    uint32_t w[2] = { 0x11, 0x22 };
    EXPECT_EQ(NEXD_WriteMSR(0x1FC, w), 1);
    EXPECT_EQ(NEXD_ReadMSR(0x1FC, v), 1);
    EXPECT_EQ(v[0], 0x11u);
    EXPECT_EQ(v[1], 0x22u);
    // An MSR the board does not have faults: failure, value 0.
    EXPECT_EQ(NEXD_ReadMSR(0x40000000, v), 0);
    // v still held 0x11 and 0x22 from the read before, so a zero here proves that a failed read
    // clears the caller's buffer.
    EXPECT_EQ(v[0] | v[1], 0u);
    EXPECT_EQ(NEXD_WriteMSR(0x40000000, w), 0);

    struct Case {
        uint32_t leaf, subleaf, eax, ebx;
    } cases[] = {
        { 7, 0, 0, 0x1234 },
        { 7, 1, 0x10, 0 },
        { 7, 2, 0, 0 },     // no such subleaf
        { 6, 5, 0x77, 0 },  // a leaf without subleaves ignores ECX
        { 0, 0, 0, 0 },     // not in this board's list
    };
    for (const Case& c : cases) {
        // r is reused from case to case, so a missing leaf has to be answered with zeros and not
        // by leaving the registers alone. Leaf 0 gave the vendor name on the first board and gives
        // 0 here.
        NEXD_Cpuid(c.leaf, c.subleaf, r);
        EXPECT_EQ(r[0], c.eax) << c.leaf << "." << c.subleaf;
        EXPECT_EQ(r[1], c.ebx) << c.leaf << "." << c.subleaf;
    }
}

TEST_F(BusTest, PostCodesAreRecordedInOrder)
{
    Board& board = MakeBoard();
    for (uint8_t code : { 0x10, 0xCC, 0xDD })
        SetPortVal(0x80, code, 1);
    EXPECT_EQ(PostCodes(), (std::vector<uint8_t> { 0x10, 0xCC, 0xDD }));
    uint32_t last = 0;
    // Reading the port gives back the latest code only; the full sequence is kept by the device.
    GetPortVal(0x80, &last, 1);
    EXPECT_EQ(last, 0xDDu);
    EXPECT_EQ(board.Find<PostCodePort>()->RecentCodes(), PostCodes());
}

TEST_F(BusTest, Pm1BlockRegisters)
{
    Board& board = MakeBoard();
    AcpiPm& pm = *board.Find<AcpiPm>();
    // Offsets from this base used below: 0 status, 2 enable, 4 control, 8 timer, 0x30 SMI enable.
    // It is a plain number, so it can still be used once the board has been made anew, unlike pm,
    // which refers to the first board's device.
    const uint16_t e = pm.Base();
    EXPECT_EQ(ReadPort(e + 2, 2), PM1_GBL_EN) << "power-on enable value";

    // Status bits clear when written with 1.
    WritePort(e + 0x30, SMI_GBL_SMI_EN | SMI_APMC_EN | SMI_BIOS_RLS, 1);
    EXPECT_EQ(ReadPort(e, 2) & PM1_GBL_STS, PM1_GBL_STS) << "BIOS_RLS raises GBL_STS";
    EXPECT_EQ(ReadPort(e + 0x30, 1) & SMI_BIOS_RLS, 0u) << "BIOS_RLS reads 0";
    WritePort(e, PM1_GBL_STS, 1);
    EXPECT_EQ(ReadPort(e, 2) & PM1_GBL_STS, 0u);
    // The release bit acts as a trigger: it is counted once and reads back as 0, while the SCI
    // enable bit written with it stays set.
    WritePort(e + 4, PM1_SCI_EN | PM1_GBL_RLS, 4);
    EXPECT_EQ(ReadPort(e + 4, 4), uint32_t(PM1_SCI_EN));
    EXPECT_EQ(pm.GlobalReleaseCount(), 1u);
    EXPECT_EQ(pm.BiosReleaseCount(), 1u);

    // The timer counts board time at 3.579545 MHz and ignores writes.
    const uint32_t t0 = ReadPort(e + 8, 4);
    WritePort(e + 8, 0, 4);
    AdvanceBoardTime(10);
    // 10 ms at 3579.545 ticks per millisecond is 35795.45 ticks; the margin of 2 covers rounding
    // to whole ticks. A write that had reset the timer would spoil the difference.
    EXPECT_NEAR(double(ReadPort(e + 8, 4) - t0), 35795.45, 2.0);

    // The four writes are those at 0x30, 0, 4 and 8. The one to the timer is recorded although it
    // has no effect on the count.
    EXPECT_EQ(pm.Writes().size(), 4u);
    EXPECT_EQ(pm.Writes()[0].offset, 0x30);

    UseBoard(Dir().string(), nullptr);
    MakeBoard(R"({"chipset": {"pm1_enable": 0}})");
    EXPECT_EQ(ReadPort(e + 2, 2), 0u);
}

TEST_F(BusTest, CmosBanks)
{
    MakeBoard(R"({"cmos": {"initial": {"0x6E": "0x5A", "0xF0": 7}}})");
    WritePort(0x70, 0x80 | 0x6E, 1); // NMI masked while selecting
    EXPECT_EQ(ReadPort(0x71, 1), 0x5Au);
    // The index port reads back with the NMI bit included: 0x80 | 0x6E is 0xEE. The byte selected
    // is still 0x6E, as the read above shows.
    EXPECT_EQ(ReadPort(0x70, 1), 0xEEu);
    // The second index and data pair reaches the upper 128 bytes, so index 0x70 here is byte 0xF0
    // of the description.
    WritePort(0x72, 0x70, 1);
    EXPECT_EQ(ReadPort(0x73, 1), 7u);
    WritePort(0x73, 9, 1);
    // A write through the lower pair must leave the upper bank alone, so the 9 stored at 0xF0 is
    // expected to survive it.
    WritePort(0x70, 0x78, 1);
    WritePort(0x71, 0, 1);
    WritePort(0x72, 0x70, 1);
    EXPECT_EQ(ReadPort(0x73, 1), 9u);
}

} // namespace
} // namespace vboard
