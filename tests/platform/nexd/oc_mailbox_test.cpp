// The processor's overclocking mailbox: command timing, the commands per
// domain, refusals, and the busy and other-agent faults.
#include "platform/nexd/devices/oc_mailbox.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/platform/nexd/device_access.h"

namespace vboard {
namespace {

using testing::ReadMsr;
using testing::WriteMsr;

constexpr uint32_t kMailbox = 0x150;
// Set in a write, this bit starts a command. It reads back as set while the command runs and is
// clear in the reply.
constexpr uint64_t kRun = uint64_t(1) << 63;

// Packs data into bits 0-31, command into 32-39, domain into 40-47 and sub-index into 48-55.
// Request(0x01, 2, 0) gives 0x8000020100000000. The casts to 64 bits are needed because shifting a
// promoted int by 32 or more is undefined.
uint64_t Request(uint8_t command, uint8_t domain, uint32_t data, uint8_t subIndex = 0)
{
    return data | uint64_t(command) << 32 | uint64_t(domain) << 40 | uint64_t(subIndex) << 48 | kRun;
}

// The reply carries its completion code in the byte where the request had its command; 0 means
// success.
uint8_t Completion(uint64_t reply) { return uint8_t(reply >> 32); }

// VF data word: ratio, target and offset in mailbox units, mode.
uint32_t VfWord(uint8_t ratio, uint16_t target, bool mode, int16_t offset)
{
    // The offset is an 11-bit two's complement field in bits 21-31: -5 becomes 0x7FB. The mask
    // keeps its sign bits from being relied on beyond that width. The target must stay below
    // 0x1000, or it would spill into the mode bit at 20.
    return ratio | uint32_t(target) << 8 | uint32_t(mode) << 20 | (uint32_t(offset) & 0x7FF) << 21;
}

class OcMailboxTest : public testing::TempBoard {
protected:
    OcMailbox& Make(const std::string& patch = "")
    {
        // Throws when the device is missing, because the fatal ASSERT macros only work in
        // functions that return void.
        OcMailbox* m = MakeBoard(patch).Find<OcMailbox>();
        if (!m)
            throw std::runtime_error("no mailbox");
        return *m;
    }

    // Writes the request, lets the default latency pass and reads the reply.
    static uint64_t Command(uint8_t command, uint8_t domain, uint32_t data, uint8_t subIndex = 0)
    {
        WriteMsr(kMailbox, Request(command, domain, data, subIndex));
        // Tests that configure a longer latency can't use this helper, since the reply would not
        // be ready yet; they write, advance and read by themselves.
        AdvanceBoardTime(2);
        return ReadMsr(kMailbox);
    }
};

TEST_F(OcMailboxTest, ACommandRunsAfterItsLatencyAndWritesMeanwhileAreDropped)
{
    OcMailbox& m = Make(R"({"cpu": {"overclocking": {"latency_ms": 5}}})");

    // Without the run bit a write only latches.
    WriteMsr(kMailbox, 0x0000000100000000ull);
    EXPECT_EQ(ReadMsr(kMailbox), 0x0000000100000000ull);
    EXPECT_EQ(m.CommandCount(), 0u);

    const uint64_t request = Request(0x01, 0, 0);
    WriteMsr(kMailbox, request);
    // While the command runs, the register reads back the whole request, run bit included.
    EXPECT_EQ(ReadMsr(kMailbox), request);
    AdvanceBoardTime(4);
    EXPECT_EQ(ReadMsr(kMailbox), request) << "still running";
    // This asks for another domain on purpose. Had it replaced the running command, the reply
    // below would carry domain 2 and that domain's ratio limit instead of 65.
    WriteMsr(kMailbox, Request(0x01, 2, 0));
    EXPECT_EQ(m.DroppedWrites(), 1u);

    // 4 + 1 ms reaches the configured 5 ms exactly, so a command is finished once its full latency
    // has passed.
    AdvanceBoardTime(1);
    // Core capability: max ratio 65, ratio, override and offset supported.
    EXPECT_EQ(ReadMsr(kMailbox), 0x0000000000000700ull | 65);
    EXPECT_EQ(m.CommandCount(), 1u);
    ASSERT_EQ(m.Log().size(), 1u);
    // The log keeps the request as written, with the run bit, and the dropped write does not
    // appear in it.
    EXPECT_EQ(m.Log()[0].request, request);
}

TEST_F(OcMailboxTest, CommandsReadAndWriteTheDomainsState)
{
    OcMailbox& m = Make();
    // 1250 mV is 1280 units, -50 mV is -51 units (field 0x7CD).
    const uint32_t vf = VfWord(57, 1280, true, -51);
    ASSERT_EQ(vf >> 21, 0x7CDu);
    // The rows run in order on one mailbox, and later rows depend on earlier writes, so they can't
    // be reordered freely. Command 0x1A both reads and writes: data 0 leaves the AVX word alone,
    // while other data sets the offset from bit 5 up. The last row writes bit 0 as 0 and the high
    // bits as 1, yet reads back 0xE1.
    struct Case {
        const char* what;
        uint8_t command, domain;
        uint32_t data;
        uint32_t reply;
    } cases[] = {
        { "capability core", 0x01, 0, 0, 0x700 | 65 },
        { "capability gt", 0x01, 1, 0, 0x700 | 30 },
        { "capability ring", 0x01, 2, 0, 0x700 | 50 },
        { "capability sa", 0x01, 4, 0, 0x600 },
        { "capability l2", 0x01, 5, 0, 0x600 },
        { "power-on core settings", 0x10, 0, 0, 58 },
        { "power-on ring settings", 0x10, 2, 0, 47 },
        { "write core settings", 0x11, 0, vf, 0 },
        { "read them back", 0x10, 0, 0, vf },
        { "other domains untouched", 0x10, 2, 0, 47 },
        { "sa accepts its own ratio unchanged", 0x11, 4, VfWord(0, 1024, false, 25), 0 },
        { "global config", 0x15, 0, 0x0C, 0 },
        { "global config back", 0x14, 0, 0, 0x0C },
        { "AVX word: present, offset 0", 0x1A, 0, 0, 0x01 },
        { "AVX offset 3", 0x1A, 0, 0x61, 0x61 },
        { "AVX word back", 0x1A, 0, 0, 0x61 },
        { "AVX keeps the processor's bits", 0x1A, 0, 0xFFFFFC00 | (7 << 5), 0x01 | (7 << 5) },
    };
    for (const Case& c : cases) {
        const uint64_t reply = Command(c.command, c.domain, c.data);
        // Comparing all 64 bits also proves that the completion code is 0 and the run bit is
        // clear. The ring capability, for instance, must be exactly 0x0000020000000732.
        EXPECT_EQ(reply, c.reply | uint64_t(c.domain) << 40) << c.what;
    }
    const OcMailbox::VfSettings core = m.Vf(OcDomain::Core);
    EXPECT_EQ(core.maxRatio, 57);
    // 1024 units make 1000 mV, rounded to the nearest: 1280 units are 1250 mV, -51 units are -49.8
    // and read as -50, and the system agent's 25 units are 24.4 and read as 24.
    EXPECT_EQ(OcMailbox::UnitsToMv(core.target), 1250);
    EXPECT_EQ(OcMailbox::UnitsToMv(core.offset), -50);
    EXPECT_EQ(m.Status()["domains"]["sa"]["offset_mv"], 24);
    EXPECT_EQ(m.AvxOffset(), 7);
    EXPECT_EQ(m.RefusedCount(), 0u);

    // A power cycle brings back the power-on settings.
    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(Command(0x10, 0, 0), 58u);
    EXPECT_EQ(Command(0x1A, 0, 0), 0x01u);
}

TEST_F(OcMailboxTest, RefusedCommandsAnswerACompletionCodeAndChangeNothing)
{
    struct Case {
        const char* what;
        std::string board;
        uint8_t command, domain, subIndex;
        uint32_t data;
        OcCompletion completion;
    };
    // The AVX limit is set to 20 so that the row writing 21 is just past it.
    const std::string unlocked = testing::BoardVariant({ "unlocked" }, { { "cpu", { { "overclocking", { { "avx", { { "max_offset", 20 } } } } } } } });
    const std::string locked = testing::BoardVariant({ "locked" });
    const std::string ocLock = testing::BoardVariant({ "oc_lock" });
    // Limit rows sit just past the border: ratio 66 against 65, 1721 mV against 1720, and -1024
    // units, which is -1000 mV, against 999. The rows for a locked part each change a single thing
    // from the power-on settings, such as ratio 56 instead of 58, so that the refusal can be
    // traced to it.
    const Case cases[] = {
        { "domain 3 does not exist", unlocked, 0x01, 3, 0, 0, OcCompletion::InvalidDomain },
        { "sub-index 1", unlocked, 0x10, 0, 1, 0, OcCompletion::InvalidSubIndex },
        { "ratio above 65", unlocked, 0x11, 0, 0, VfWord(66, 0, false, 0), OcCompletion::MaxRatioExceeded },
        { "target above 1720 mV", unlocked, 0x11, 0, 0, VfWord(58, OcMailbox::MvToUnits(1721), true, 0), OcCompletion::MaxVoltageExceeded },
        { "offset beyond 999 mV", unlocked, 0x11, 0, 0, VfWord(58, 0, false, -1024), OcCompletion::MaxVoltageExceeded },
        { "no ratio overclocking in sa", unlocked, 0x11, 4, 0, VfWord(5, 0, false, 0), OcCompletion::NotSupported },
        { "global config of domain 1", unlocked, 0x14, 1, 0, 0, OcCompletion::InvalidDomain },
        { "AVX offset above 20", unlocked, 0x1A, 0, 0, 21 << 5 | 1, OcCompletion::MaxRatioExceeded },
        { "unknown command", unlocked, 0x99, 0, 0, 0, OcCompletion::UnknownCommand },
        { "locked part: no ratio change", locked, 0x11, 0, 0, VfWord(56, 0, false, 0), OcCompletion::NotSupported },
        { "locked part: no override", locked, 0x11, 0, 0, VfWord(58, 1024, true, 0), OcCompletion::NotSupported },
        { "locked part: no offset", locked, 0x11, 2, 0, VfWord(47, 0, false, -5), OcCompletion::NotSupported },
        { "oc lock: settings", ocLock, 0x11, 0, 0, VfWord(58, 0, false, 0), OcCompletion::Locked },
        { "oc lock: global config", ocLock, 0x15, 0, 0, 0x04, OcCompletion::Locked },
        { "oc lock: AVX write", ocLock, 0x1A, 0, 0, 3 << 5 | 1, OcCompletion::Locked },
    };
    for (const Case& c : cases) {
        // A new board for each row keeps the refusal count at 1 and the state at its power-on
        // values, which the checks below rely on.
        OcMailbox& m = Make(c.board);
        const uint64_t reply = Command(c.command, c.domain, c.data, c.subIndex);
        EXPECT_EQ(Completion(reply), uint8_t(c.completion)) << c.what;
        EXPECT_EQ(uint32_t(reply), 0u) << c.what << ": a refusal answers no data";
        // The shift removes data and completion code, leaving the domain in the low byte and the
        // sub-index above it: 0x100 for the sub-index row. A run bit left set would fail here too.
        EXPECT_EQ(reply >> 40, uint64_t(c.subIndex) << 8 | c.domain) << c.what;
        EXPECT_EQ(m.Vf(OcDomain::Core).maxRatio, 58) << c.what;
        EXPECT_EQ(m.Vf(OcDomain::SystemAgent).maxRatio, 0) << c.what;
        EXPECT_EQ(m.GlobalConfig(), 0u) << c.what;
        EXPECT_EQ(m.AvxOffset(), 0) << c.what;
        EXPECT_EQ(m.RefusedCount(), 1u) << c.what;
    }

    // What a locked part and the lock still allow.
    Make(locked);
    // The locked part still reports its maximum ratio, but the 0x700 support bits seen on the
    // default board are gone.
    EXPECT_EQ(Command(0x01, 0, 0), 65u) << "capability without support bits";
    EXPECT_EQ(Command(0x11, 0, VfWord(58, 0, false, 0)), 0u) << "settings written back unchanged";
    Make(ocLock);
    // With data 0 this command only reads, so the lock that refuses the AVX write above lets it
    // through.
    EXPECT_EQ(Command(0x1A, 0, 0), 0x01u) << "AVX read";
    EXPECT_EQ(Command(0x10, 0, 0), 58u);
}

TEST_F(OcMailboxTest, AMailboxHeldBusyRunsNothingUntilReleased)
{
    OcMailbox& m = Make();
    SetFault("oc_mailbox.busy", "true");
    EXPECT_TRUE(ReadMsr(kMailbox) & kRun) << "busy although idle";
    WriteMsr(kMailbox, Request(0x01, 0, 0));
    // Far more than the latency passes, to show that the write was discarded and not merely
    // delayed.
    AdvanceBoardTime(2000);
    EXPECT_TRUE(ReadMsr(kMailbox) & kRun);
    EXPECT_EQ(m.DroppedWrites(), 1u);
    EXPECT_EQ(m.CommandCount(), 0u);

    SetFault("oc_mailbox.busy", "null");
    EXPECT_EQ(ReadMsr(kMailbox), 0u) << "the dropped command left no trace";
    EXPECT_EQ(Command(0x01, 2, 0), 0x0000020000000700ull | 50);

    // A command that runs when the mailbox is held completes after release.
    WriteMsr(kMailbox, Request(0x10, 0, 0));
    // The order matters: the request was accepted before the hold began, so it is kept, unlike the
    // one written during the hold above.
    SetFault("oc_mailbox.busy", "true");
    AdvanceBoardTime(10);
    EXPECT_TRUE(ReadMsr(kMailbox) & kRun);
    SetFault("oc_mailbox.busy", "false");
    EXPECT_EQ(ReadMsr(kMailbox), 58u);
}

TEST_F(OcMailboxTest, AnotherAgentChangesBothHalvesAfterACommand)
{
    Make();
    // The reply must still be intact at 2 ms and be overwritten by 12 ms. A caller that reads late
    // therefore gets a register with a clear run bit that doesn't hold its answer.
    SetFault("oc_mailbox.other_agent", "5");
    WriteMsr(kMailbox, Request(0x01, 0, 0));
    AdvanceBoardTime(2);
    const uint64_t first = ReadMsr(kMailbox);
    EXPECT_EQ(first, 0x700u | 65);
    AdvanceBoardTime(10);
    const uint64_t second = ReadMsr(kMailbox);
    EXPECT_NE(uint32_t(second), uint32_t(first));
    EXPECT_NE(second >> 32, first >> 32);
    EXPECT_FALSE(second & kRun);
}

TEST_F(OcMailboxTest, TheMailboxIsOneRegisterForEveryProcess)
{
    // The latency keeps the parent's command pending until the child has looked at it; board time
    // moves only when it is advanced.
    Make(R"({"cpu": {"overclocking": {"latency_ms": 3}}})");
    WriteMsr(kMailbox, Request(0x11, 0, VfWord(50, 0, false, 0)));
    // The child returns 1 if it does not see the command running and 2 if the reply is not a plain
    // success. Advancing the time in the child completes the parent's command.
    const int child = testing::InChildProcess(Dir(), [] {
        if (!(ReadMsr(kMailbox) & kRun))
            return 1;
        AdvanceBoardTime(3);
        return ReadMsr(kMailbox) == 0 ? 0 : 2;
    });
    EXPECT_EQ(child, 0);
    WriteMsr(kMailbox, Request(0x10, 0, 0));
    AdvanceBoardTime(3);
    // Reading ratio 50 in the parent shows that the write completed in the child took effect on
    // the shared board.
    EXPECT_EQ(ReadMsr(kMailbox), 50u);
}

} // namespace
} // namespace vboard
