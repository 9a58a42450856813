// The SMBus host controller driven through its ports, with the regulator
// controllers behind it.
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/platform/nexd/device_access.h"

namespace vboard {
namespace {

using testing::InByte;
using testing::OutByte;

// Runs SMBus cycles through the controller's I/O ports and checks what reaches the two regulator
// devices behind it, at addresses 0x20 and 0x10. Drive() turns a Transfer into the register
// sequence and returns an Outcome, which the tests compare with the device registers and the
// controller's own transaction log. States that Drive() passes over, such as semaphore ownership,
// busy polls and kill, are tested by writing the ports by hand. From kBase the registers are
// status +0, control +2, command +3, address +4, data or block count +5 and +6, and block data +7.
constexpr uint16_t kBase = 0xEFA0;
// INTR marks a cycle that ended well, the other three an error. The byte-done bit is left out
// because it marks one byte of a block, not the end of the cycle.
constexpr uint8_t kDone = SMB_STS_INTR | SMB_STS_DEV_ERR | SMB_STS_BUS_ERR | SMB_STS_FAILED;

// A host-side driver of the controller's register protocol: claim the
// semaphore, program, start, wait, move the data, finish, release.
struct Transfer {
    uint8_t address; // 7-bit
    bool read;
    uint8_t command;
    SmbusProtocol protocol;
    std::vector<uint8_t> out = {}; // written data (block: the block)
    // Drive() takes the smaller of this and the count the device announces. 32 is the SMBus block
    // maximum, so the default takes the whole block.
    size_t blockLimit = 32;   // block read: bytes to take
};

struct Outcome {
    uint8_t status; // the done/error bits the cycle ended with
    std::vector<uint8_t> data;
};

// Gives up after 64 polls and returns the last value read, so a caller has to look at the bits
// itself. Polling has side effects: a status read takes a free semaphore, and it uses up one of
// the board's busy reads.
uint8_t WaitStatus(uint8_t mask)
{
    uint8_t s = 0;
    for (int i = 0; i < 64; ++i) {
        s = InByte(kBase);
        if (s & mask)
            break;
    }
    return s;
}

// Expects the semaphore to be free on entry and frees it again on exit, so calls can follow each
// other directly. A semaphore already taken is reported, but the cycle still runs, since a
// function that returns a value cannot use the ASSERT macros.
Outcome Drive(const Transfer& t)
{
    const bool block = t.protocol == SmbusProtocol::Block;
    EXPECT_FALSE(InByte(kBase) & SMB_STS_INUSE) << "controller already claimed";
    // Status bits are cleared by writing 1. 0xBF is every bit except in-use (0x40), so leftovers
    // go while the claim made by the read above stays.
    OutByte(kBase, 0xBF);
    OutByte(kBase + 3, t.command);
    // The direction is the low bit: a read from 0x20 gives 0x41, a write to 0x10 gives 0x20.
    OutByte(kBase + 4, uint8_t(t.address << 1 | (t.read ? 1 : 0)));
    if (!t.read && block) {
        OutByte(kBase + 5, uint8_t(t.out.size()));
        // The first block byte must be in place before the start; the others are handed over one
        // by one as the cycle asks for them.
        OutByte(kBase + 7, t.out.empty() ? 0 : t.out[0]);
    } else if (!t.read) {
        // Low byte first: the word { 0x03, 0x82 } puts 0x03 at +5 and 0x82 at +6.
        for (size_t i = 0; i < t.out.size(); ++i)
            OutByte(uint16_t(kBase + 5 + i), t.out[i]);
    }
    OutByte(kBase + 2, uint8_t(t.protocol));
    OutByte(kBase + 2, uint8_t(uint8_t(t.protocol) | SMB_CNT_START));

    Outcome o {};
    // A block cycle stops at its first byte before any done bit appears, so byte-done has to end
    // this wait too.
    uint8_t s = WaitStatus(kDone | SMB_STS_BYTE_DONE);
    if (!(s & (SMB_STS_DEV_ERR | SMB_STS_BUS_ERR | SMB_STS_FAILED))) {
        if (block && t.read) {
            // The nine-byte model string is taken whole under the default limit; with a limit of 2
            // the loop stops after two bytes.
            const size_t count = std::min<size_t>(InByte(kBase + 5), t.blockLimit);
            for (size_t i = 0; i < count; ++i) {
                WaitStatus(SMB_STS_BYTE_DONE);
                o.data.push_back(InByte(kBase + 7));
                // The last-byte flag has to be set before this byte is acknowledged, because the
                // acknowledgement lets the controller go on to the next one. The write carries no
                // start bit, so it begins no new cycle.
                if (i + 1 == count)
                    OutByte(kBase + 2, SMB_CNT_LAST_BYTE | uint8_t(SmbusProtocol::Block));
                OutByte(kBase, SMB_STS_BYTE_DONE);
            }
        } else if (block) {
            // Byte 0 was loaded before the start. For { 0x01, 0x02, 0x8A } the loop hands over two
            // bytes, and the wait after it acknowledges the third.
            for (size_t i = 1; i < t.out.size(); ++i) {
                WaitStatus(SMB_STS_BYTE_DONE);
                OutByte(kBase + 7, t.out[i]);
                OutByte(kBase, SMB_STS_BYTE_DONE);
            }
            WaitStatus(SMB_STS_BYTE_DONE);
            OutByte(kBase, SMB_STS_BYTE_DONE);
        } else if (t.read) {
            const size_t n = t.protocol == SmbusProtocol::WordData ? 2 : 1;
            for (size_t i = 0; i < n; ++i)
                o.data.push_back(InByte(uint16_t(kBase + 5 + i)));
        }
        s = WaitStatus(kDone);
    }
    // Busy, in-use and byte-done are masked off so that a test can compare the result with a
    // single status bit.
    o.status = s & kDone;
    // The result bits are cleared while the semaphore is still held; the second write then gives
    // it up.
    OutByte(kBase, 0xBF);
    OutByte(kBase, SMB_STS_INUSE);
    return o;
}

class SmbusTest : public testing::TempBoard {
protected:
    // May be called again within a test. The device pointers belong to the board just made, so
    // they are looked up anew each time.
    Board& Make(const std::string& patch = "")
    {
        Board& b = MakeBoard(patch);
        smbus_ = b.Find<SmbusHost>();
        vrm_ = b.Find<VrmController>();
        rails_ = b.Find<RailController>();
        return b;
    }
    SmbusHost* smbus_ = nullptr;
    VrmController* vrm_ = nullptr;
    RailController* rails_ = nullptr;
};

TEST_F(SmbusTest, TransfersOfEveryProtocolReachTheDevices)
{
    Make();
    using P = SmbusProtocol;
    // The cases share one board and run in order, and later ones rely on earlier ones: the VID
    // read returns the 0xAB just written, and the two receive-byte cases continue from the
    // register that the send-byte case pointed at.
    struct Case {
        const char* what;
        Transfer t;
        std::vector<uint8_t> data;
    } cases[] = {
        { "write byte: core VID", { 0x20, false, 0x14, P::ByteData, { 0xAB } }, {} },
        { "read byte: core VID", { 0x20, true, 0x14, P::ByteData }, { 0xAB } },
        { "read word: both load-line loops", { 0x20, true, 0x0D, P::WordData }, { 0x88, 0x88 } },
        { "write word: CPU input and PLL", { 0x10, false, 0x01, P::WordData, { 0x03, 0x82 } }, {} },
        { "read word back", { 0x10, true, 0x01, P::WordData }, { 0x03, 0x82 } },
        { "block write: the three rails", { 0x10, false, 0x01, P::Block, { 0x01, 0x02, 0x8A } }, {} },
        { "block read: model", { 0x20, true, 0x9A, P::Block }, { 'V', 'R', '-', 'D', 'U', 'A', 'L', '-', '2' } },
        { "block read, stopped after 2 bytes", { 0x10, true, 0x99, P::Block, {}, 2 }, { 'V', 'B' } },
        { "send byte: point at the PLL rail", { 0x10, false, 0x02, P::Byte }, {} },
        { "receive byte: PLL rail", { 0x10, true, 0x00, P::Byte }, { 0x02 } },
        { "receive byte: the pointer moved on", { 0x10, true, 0x00, P::Byte }, { 0x8A } },
        { "quick", { 0x20, false, 0x00, P::Quick }, {} },
    };
    for (const Case& c : cases) {
        const Outcome o = Drive(c.t);
        EXPECT_EQ(o.status, SMB_STS_INTR) << c.what;
        EXPECT_EQ(o.data, c.data) << c.what;
        EXPECT_FALSE(smbus_->Busy()) << c.what;
    }
    EXPECT_EQ(vrm_->Register(VrmRegister::CoreVid), 0xAB);
    // The block write came after the word write, so registers 1 to 3 now hold 0x01, 0x02 and 0x8A
    // instead of the earlier 0x03 and 0x82.
    EXPECT_EQ(rails_->OutputMv(RailRegister::CpuInput), 1810);
    EXPECT_EQ(rails_->OutputMv(RailRegister::PllTermination), 1070);
    EXPECT_EQ(rails_->OutputMv(RailRegister::Dram), 1150) << "0x8A: 10 steps of 5 mV below 1.2 V";
    // The cycles as the controller ran them.
    ASSERT_EQ(smbus_->Transactions().size(), std::size(cases));
    // Index 5 is the block write and index 7 the read stopped after two bytes; adding or moving a
    // case shifts both.
    const SmbusTransaction& blockWrite = smbus_->Transactions()[5];
    EXPECT_EQ(blockWrite.address, 0x10);
    EXPECT_EQ(blockWrite.protocol, uint8_t(P::Block));
    EXPECT_FALSE(blockWrite.read);
    EXPECT_EQ(blockWrite.data, (std::vector<uint8_t> { 0x01, 0x02, 0x8A }));
    EXPECT_EQ(smbus_->Transactions()[7].data.size(), 2u);
    EXPECT_EQ(smbus_->StartCount(), std::size(cases));
    // Drive() claims the semaphore before each start, so none of the cycles counts as an
    // intrusion.
    EXPECT_EQ(smbus_->IntrusionCount(), 0u);
}

TEST_F(SmbusTest, CyclesThatFailReportTheirErrorAndLeaveTheControllerIdle)
{
    using P = SmbusProtocol;
    struct Case {
        const char* what;
        const char* fault;
        // JSON text, so a string keeps its own quotes. The address may be one value or a list:
        // [16, 32] names 0x10 and 0x20.
        const char* faultValue;
        Transfer t;
        uint8_t status;
    } cases[] = {
        { "nobody at 0x33", nullptr, nullptr, { 0x33, true, 0x00, P::ByteData }, SMB_STS_DEV_ERR },
        { "rail controller has no register 5", nullptr, nullptr, { 0x10, true, 0x05, P::ByteData }, SMB_STS_DEV_ERR },
        { "word across the last rail register", nullptr, nullptr, { 0x10, false, 0x03, P::WordData, { 1, 1 } }, SMB_STS_DEV_ERR },
        { "no block at that command", nullptr, nullptr, { 0x20, true, 0x14, P::Block }, SMB_STS_DEV_ERR },
        { "block of 33 bytes", nullptr, nullptr, { 0x10, false, 0x01, P::Block, std::vector<uint8_t>(33, 0) }, SMB_STS_DEV_ERR },
        { "regulator made to fail", "smbus.fail_address", "\"0x20\"", { 0x20, true, 0x14, P::ByteData }, SMB_STS_DEV_ERR },
        { "one of a list made to fail", "smbus.fail_address", "[16, 32]", { 0x10, false, 0x01, P::Block, { 1, 2 } }, SMB_STS_DEV_ERR },
        { "collision on the bus", "smbus.bus_error", "true", { 0x20, true, 0x14, P::ByteData }, SMB_STS_BUS_ERR },
        { "process call", nullptr, nullptr, { 0x20, false, 0x14, P::ProcessCall, { 1, 2 } }, SMB_STS_FAILED },
    };
    for (const Case& c : cases) {
        // A fresh board for each case keeps the fault of one case out of the next.
        Make();
        if (c.fault)
            SetFault(c.fault, c.faultValue);
        const Outcome o = Drive(c.t);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_FALSE(smbus_->Busy()) << c.what;
        // 0xBF and 0x00 are the values a fresh board starts with. The process call carrying 1 and
        // 2 to 0x14, or the failed block carrying them to register 1, would show here had it
        // written anything.
        EXPECT_EQ(vrm_->Register(VrmRegister::CoreVid), 0xBF) << c.what;
        EXPECT_EQ(rails_->Register(RailRegister::CpuInput), 0x00) << c.what;
    }
    // Cleared, the fault is gone and the next cycle works.
    SetFault("smbus.bus_error", "null");
    EXPECT_EQ(Drive({ 0x20, true, 0x14, SmbusProtocol::ByteData }).status, SMB_STS_INTR);
}

TEST_F(SmbusTest, TheInUseSemaphoreIsTakenByTheReadThatFindsItFree)
{
    Make();
    EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, 0);
    EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, SMB_STS_INUSE);
    OutByte(kBase, 0xBF);
    EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, SMB_STS_INUSE) << "0xBF keeps it";
    OutByte(kBase, SMB_STS_INUSE);
    EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, 0) << "writing 1 frees it";
    // The read just above found the semaphore free and so took it again; it is released before the
    // fault is set.
    OutByte(kBase, SMB_STS_INUSE);

    // Held by another owner: every read finds it taken; a start made anyway
    // runs, and is counted.
    SetFault("smbus.in_use_held", "true");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, SMB_STS_INUSE);
    OutByte(kBase, SMB_STS_INUSE);
    EXPECT_EQ(InByte(kBase) & SMB_STS_INUSE, SMB_STS_INUSE);
    // By hand, a byte read of the core VID: 0x41 is address 0x20 with the read bit, 0x14 the
    // command, and 0x48 the start bit plus the byte-data protocol.
    OutByte(kBase + 4, 0x41);
    OutByte(kBase + 3, 0x14);
    OutByte(kBase + 2, 0x48);
    EXPECT_EQ(WaitStatus(kDone) & kDone, SMB_STS_INTR);
    EXPECT_EQ(smbus_->IntrusionCount(), 1u);
}

TEST_F(SmbusTest, TheControllerIsBusyUntilTheCycleEnds)
{
    Make(R"({"smbus": {"busy_reads": 3}})");
    OutByte(kBase + 4, 0x41);
    OutByte(kBase + 3, 0x14);
    OutByte(kBase + 2, 0x48);
    // Reading the control register is not a status poll: all three busy reads are still to come.
    EXPECT_EQ(InByte(kBase + 2), 0x08) << "start reads 0";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(InByte(kBase) & (SMB_STS_HOST_BUSY | kDone), SMB_STS_HOST_BUSY) << i;
    // A start while busy is ignored.
    OutByte(kBase + 4, 0x21);
    // Had this start been taken, the cycle would have gone to 0x10, which has no register 0x14,
    // and ended in a device error. INTR and the data 0xBF show that the first cycle ran on
    // undisturbed.
    OutByte(kBase + 2, 0x48);
    EXPECT_EQ(InByte(kBase) & (SMB_STS_HOST_BUSY | kDone), SMB_STS_INTR);
    EXPECT_EQ(InByte(kBase + 5), 0xBF);
    EXPECT_EQ(smbus_->StartCount(), 1u);

    // Stuck: the cycle never ends; kill ends it as failed.
    SetFault("smbus.stuck_busy", "true");
    OutByte(kBase, 0xFF);
    // The ignored start left 0x21 in the address register, so the address is set again; the
    // command is still 0x14.
    OutByte(kBase + 4, 0x41);
    OutByte(kBase + 2, 0x48);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(InByte(kBase) & (SMB_STS_HOST_BUSY | kDone), SMB_STS_HOST_BUSY);
    OutByte(kBase + 2, SMB_CNT_KILL);
    EXPECT_EQ(InByte(kBase) & (SMB_STS_HOST_BUSY | kDone), SMB_STS_FAILED);
    EXPECT_FALSE(smbus_->Busy());
    // Kill stays set and keeps the controller from starting until cleared.
    OutByte(kBase, 0xFF);
    OutByte(kBase + 2, SMB_CNT_KILL | 0x48);
    EXPECT_FALSE(smbus_->Busy());
}

TEST_F(SmbusTest, RegulatorOutputsFollowTheirRegisters)
{
    Make(testing::BoardVariant({ "vrm_manual" }));
    EXPECT_TRUE(vrm_->Core().manual);
    // The output is 245 mV plus 5 mV per VID step: 0xBF is 191, which gives 1200 mV.
    EXPECT_EQ(vrm_->Core().outputMv, 245 + 5 * 0xBF);
    // The mode strap does not move; VID and offset do.
    ASSERT_EQ(Drive({ 0x20, false, 0x1D, SmbusProtocol::ByteData, { 0x10 } }).status, SMB_STS_INTR);
    // 0x10 was written, yet 0x50 reads back: bit 0x40 stayed set although it was written as 0.
    EXPECT_EQ(vrm_->Register(VrmRegister::CoreMode1), 0x50);
    ASSERT_EQ(Drive({ 0x20, false, 0x14, SmbusProtocol::ByteData, { 71 } }).status, SMB_STS_INTR);
    EXPECT_EQ(vrm_->Core().outputMv, 600);
    ASSERT_EQ(Drive({ 0x20, false, 0x07, SmbusProtocol::ByteData, { 16 } }).status, SMB_STS_INTR);
    EXPECT_EQ(vrm_->Core().outputMv, 600) << "offset not enabled";
    ASSERT_EQ(Drive({ 0x20, false, 0x1E, SmbusProtocol::ByteData, { 0x20 } }).status, SMB_STS_INTR);
    // The 16 offset steps written earlier count once bit 0x20 of register 0x1E is set: 600 + 16 *
    // 5 = 680.
    EXPECT_EQ(vrm_->Core().outputMv, 680);
    EXPECT_EQ(vrm_->Status()["core"]["output_mv"], 680);
    // Registers without a meaning are plain bytes.
    ASSERT_EQ(Drive({ 0x20, false, 0x30, SmbusProtocol::ByteData, { 0x5A } }).status, SMB_STS_INTR);
    EXPECT_EQ(Drive({ 0x20, true, 0x30, SmbusProtocol::ByteData }).data, std::vector<uint8_t> { 0x5A });

    Make(testing::BoardVariant({ "vrm_offset" }));
    EXPECT_FALSE(vrm_->Graphics().manual);
    EXPECT_EQ(vrm_->Graphics().outputMv, 1100) << "what the processor requests";
    ASSERT_EQ(Drive({ 0x20, false, 0x2B, SmbusProtocol::ByteData, { 0xFF } }).status, SMB_STS_INTR);
    ASSERT_EQ(Drive({ 0x20, false, 0x3A, SmbusProtocol::ByteData, { 0x20 } }).status, SMB_STS_INTR);
    // The offset is signed: 0xFF is -1, one 5 mV step below 1100.
    EXPECT_EQ(vrm_->Graphics().outputMv, 1095);

    // Volatile: a power cycle brings back the power-on values.
    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    // The device pointers stay in use across ResetBoard, unlike after Make(), which builds another
    // board.
    EXPECT_EQ(vrm_->Register(VrmRegister::GtOffset), 0);
    EXPECT_EQ(vrm_->Graphics().outputMv, 1100);
}

} // namespace
} // namespace vboard
