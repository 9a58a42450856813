// The firmware's setup-variable mailbox on SMI 0x90 and its side of the ACPI
// global lock, driven the way the plug-in drives them: a request block in
// board memory and a write to the SMI command port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/global_lock_agent.h"
#include "platform/nexd/firmware/setup_mailbox.h"
#include "platform/nexd/firmware_control.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

using vboard::MailboxRefusal;
using vboard::MailboxRequestBlock;

// Checks how the firmware answers setup-variable requests and when it gives up the global lock.
// The mailbox tests build a block with Request and pass it to Send, which copies it to kRamb,
// raises the SMI and returns the data word; they then look at the served and refused counts, the
// recorded refusals and the stored variables. The lock tests step board time by hand, so a release
// can be pinned to an exact millisecond. Tests start with MakeBoard, and the exact counts they
// expect rely on that fresh board.
constexpr uint32_t kRamb = 0x7FE00000;
const vboard::Guid kSetupGuid = *vboard::ParseGuid("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");

MailboxRequestBlock Request(uint32_t command, const std::u16string& name, uint32_t offset, uint32_t size, uint32_t data = 0,
    const vboard::Guid& guid = kSetupGuid)
{
    // Zeroing the whole block first means a short name is already followed by a zero unit, which
    // ends it; the loop copies no terminator of its own.
    MailboxRequestBlock r {};
    r.command = command;
    r.offset = offset;
    r.size = size;
    r.data = data;
    std::memcpy(r.guid, guid.data(), 16);
    for (size_t i = 0; i < name.size() && i < 120; ++i)
        r.name[i] = name[i];
    return r;
}

// Send is static so that the captureless lambda run in a child process can call it.
class SetupMailboxTest : public vboard::testing::TempBoard {
protected:
    // Places the block at RAMB, raises SMI 0x90 through the port, and returns
    // the data word the firmware left.
    static uint32_t Send(const MailboxRequestBlock& request)
    {
        // The block has to be in memory before the port write, because that write raises the SMI.
        // The answer is read with no polling, so the request must be finished when WritePort
        // returns.
        vboard::WritePhys(kRamb, &request, sizeof request);
        vboard::WritePort(0xB2, 0x90, 1);
        uint32_t data = 0;
        vboard::ReadPhys(kRamb + 8, &data, 4);
        return data;
    }

    static std::vector<vboard::NvramVariable> Variables() { return vboard::NvramVariables(); }
};

TEST_F(SetupMailboxTest, ReadsAndWritesLittleEndianFields)
{
    // Little-endian storage puts 44 33 22 11 at 0x20 to 0x23. Two bytes from 0x21 are 33 22, read
    // as 0x2233, and the byte at 0x23 is 0x11.
    MakeBoard(R"({"nvram": {"variables": {"Setup": {"fields": {"0x20": {"size": 4, "value": "0x11223344"}}}}}})");
    EXPECT_EQ(Send(Request(0x80000006, u"Setup", 0x20, 4)), 0x11223344u);
    EXPECT_EQ(Send(Request(0x80000006, u"Setup", 0x21, 2)), 0x2233u);
    EXPECT_EQ(Send(Request(0x80000006, u"Setup", 0x23, 1, 0xFFFFFF00)), 0x11u) << "the answer replaces the data word";

    // The low two bytes of the data, DD CC, replace 44 33, while 22 11 stay, which gives
    // 0x1122CCDD.
    Send(Request(0x80000007, u"Setup", 0x20, 2, 0xAABBCCDD));
    EXPECT_EQ(Send(Request(0x80000006, u"Setup", 0x20, 4)), 0x1122CCDDu) << "only size bytes are written";
    auto const counts = vboard::SetupMailboxCounts();
    EXPECT_EQ(counts.served, 5u);
    EXPECT_EQ(counts.refused, 0u);
}

struct RefusalCase {
    const char* what;
    MailboxRequestBlock request;
    MailboxRefusal reason;
};

TEST_F(SetupMailboxTest, ARequestItCannotServeLeavesDataZeroAndVariablesAlone)
{
    MakeBoard();
    // Request always leaves a short name terminated, so the name is filled by hand until no zero
    // unit remains.
    MailboxRequestBlock unterminated = Request(0x80000007, u"", 0, 1, 1);
    for (auto& unit : unterminated.name)
        unit = u'S';
    vboard::Guid otherGuid = kSetupGuid;
    // One flipped bit keeps the name valid and makes the GUID the sole reason for refusal.
    otherGuid[15] ^= 1;
    // The requests carry non-zero data, so a zero answer shows that the firmware cleared the word.
    // Offset 7 with size 2 needs bytes 7 and 8, one more than the variable holds. Offset
    // 0xFFFFFFFF plus 4 wraps to 3 in 32 bits, so a bounds check on a wrapped sum would wrongly
    // accept it.
    const RefusalCase cases[] = {
        { "unknown command", Request(0x80000005, u"Setup", 1, 1, 7), MailboxRefusal::UnknownCommand },
        { "size 3", Request(0x80000007, u"Setup", 1, 3, 7), MailboxRefusal::BadSize },
        { "size 0 read", Request(0x80000006, u"Setup", 1, 0, 7), MailboxRefusal::BadSize },
        { "unknown name", Request(0x80000007, u"Setupx", 1, 1, 7), MailboxRefusal::UnknownVariable },
        { "name under another GUID", Request(0x80000006, u"Setup", 1, 1, 7, otherGuid), MailboxRefusal::UnknownVariable },
        { "field past the end", Request(0x80000007, u"SetupLedData", 7, 2, 7), MailboxRefusal::BeyondEnd },
        { "offset far past the end", Request(0x80000006, u"SetupLedData", 0xFFFFFFFF, 4, 7), MailboxRefusal::BeyondEnd },
        { "unterminated name", unterminated, MailboxRefusal::UnterminatedName },
    };
    auto const before = Variables();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Send(c.request), 0u);
        auto const refusals = vboard::SetupMailboxRefusals();
        ASSERT_FALSE(refusals.empty());
        EXPECT_EQ(refusals.back().reason, c.reason);
        EXPECT_EQ(refusals.back().command, c.request.command);
        EXPECT_EQ(refusals.back().offset, c.request.offset);
    }
    EXPECT_TRUE(Variables() == before);
    EXPECT_EQ(vboard::SetupMailboxCounts().refused, std::size(cases));
    // Index 3 is the "unknown name" row, so this line depends on the order of the table and on no
    // earlier refusal having been dropped.
    EXPECT_EQ(vboard::SetupMailboxRefusals()[3].name, "Setupx");
}

// A write is served only once the store keeps it: a store that refuses
// writes, or a setup variable cut to another size, is refused like any
// request the firmware cannot serve, and the variable keeps its bytes.
TEST_F(SetupMailboxTest, AWriteTheStoreCannotKeepIsRefused)
{
    struct Case {
        const char* what;
        const char* patch;
        uint32_t keepBytes; // the Setup variable cut to this size first; 0: left whole
        MailboxRefusal reason;
    };
    const Case cases[] = {
        { "store refuses writes", R"({"faults": {"nvram.write_fails": true}})", 0, MailboxRefusal::StoreFailed },
        { "variable truncated", "", 16, MailboxRefusal::DamagedStore },
        { "variable emptied", "", 1, MailboxRefusal::DamagedStore },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeBoard(c.patch);
        if (c.keepBytes) {
            auto const all = Variables();
            auto setup = *std::find_if(all.begin(), all.end(), [](const auto& v) { return v.name == "Setup"; });
            // Since 0 already means "left whole", a keepBytes of 1 stands for an empty variable;
            // 16 is taken literally.
            setup.data.resize(c.keepBytes == 1 ? 0 : c.keepBytes);
            std::string error;
            ASSERT_TRUE(vboard::SetNvramVariable(setup, &error)) << error;
        }
        // Taken after the cut, so the comparison expects the damaged variable itself to survive
        // the refused write.
        auto const before = Variables();
        // Byte 1 still exists in a 16-byte variable, so this read is served and the later write
        // alone is refused. In the emptied variable the read is refused too, hence the expected
        // served count of 0. Flipping bit 0 of the old value makes the write a real change, so one
        // that slipped through would show in the comparison.
        const uint32_t old = Send(Request(0x80000006, u"Setup", 1, 1));
        EXPECT_EQ(Send(Request(0x80000007, u"Setup", 1, 1, old ^ 1)), 0u);
        auto const refusals = vboard::SetupMailboxRefusals();
        ASSERT_FALSE(refusals.empty());
        EXPECT_EQ(refusals.back().reason, c.reason);
        EXPECT_TRUE(Variables() == before);
        EXPECT_EQ(vboard::SetupMailboxCounts().served, c.keepBytes == 1 ? 0u : 1u) << "only the read was served";
    }
}

TEST_F(SetupMailboxTest, WithoutAPublishedMailboxEverySmiIsRefused)
{
    MakeBoard(R"({"acpi": {"names": {"RAMB": null}}})");
    // The port is written directly, without Send, as there is no published block address to fill.
    vboard::WritePort(0xB2, 0x90, 1);
    auto const refusals = vboard::SetupMailboxRefusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].reason, MailboxRefusal::NoMailbox);
}

TEST_F(SetupMailboxTest, RefusalsAreSeenByEveryProcessAndTheLatestKept)
{
    MakeBoard();
    ASSERT_EQ(vboard::testing::InChildProcess(Dir(),
                  [] {
                      for (uint32_t i = 0; i < 20; ++i)
                          Send(Request(0x80000006, u"Missing", i, 1));
                      return 0;
                  }),
        0);
    auto const refusals = vboard::SetupMailboxRefusals();
    ASSERT_EQ(refusals.size(), vboard::SetupMailbox::kKept);
    // The child sent offsets 0 to 19 in order, so once the older records are dropped the first one
    // left is 20 - kKept. The refused count is not limited in this way and still reaches 20.
    EXPECT_EQ(refusals.front().offset, 20u - vboard::SetupMailbox::kKept);
    EXPECT_EQ(refusals.back().offset, 19u);
    EXPECT_EQ(refusals.back().name, "Missing");
    EXPECT_EQ(vboard::SetupMailboxCounts().refused, 20u);

    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_TRUE(vboard::SetupMailboxRefusals().empty()) << "records are volatile";
}

// ---- The firmware's side of the global lock ----

using Event = vboard::GlobalLockEvent;

TEST_F(SetupMailboxTest, TheDescriptionLetsTheFirmwareHoldTheLockFromPowerOn)
{
    // In the lock word, bit 1 means owned and bit 0 means a waiter is pending, so 2 is held with
    // nobody waiting and 0 is free. With a 50 ms hold the word is still 2 at 49 ms and drops to 0
    // at 50.
    MakeBoard(R"({"global_lock": {"firmware_hold_ms": 50}})");
    EXPECT_EQ(vboard::GlobalLockWord(), 2u);
    vboard::AdvanceBoardTime(49);
    EXPECT_EQ(vboard::GlobalLockWord(), 2u);
    vboard::AdvanceBoardTime(1);
    EXPECT_EQ(vboard::GlobalLockWord(), 0u);

    // A power cycle starts the hold again; a process opening the board later
    // than the hold's end finds the lock free.
    std::string error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    EXPECT_EQ(vboard::GlobalLockWord(), 2u);
    vboard::AdvanceBoardTime(60);
    Reopen();
    EXPECT_EQ(vboard::GlobalLockWord(), 0u);

    MakeBoard(R"({"global_lock": {"firmware_hold_ms": "forever"}})");
    vboard::AdvanceBoardTime(1000000);
    EXPECT_EQ(vboard::GlobalLockWord(), 2u);
}

TEST_F(SetupMailboxTest, TheFirmwareSignalsAWaiterWhenItReleases)
{
    MakeBoard();
    auto* pm = vboard::CurrentBoard()->Find<vboard::AcpiPm>();
    vboard::FirmwareHoldGlobalLock(5);
    // 3 is the owned bit plus the pending bit. It must be set while the firmware still holds the
    // lock, because the release looks at the pending bit to decide whether to signal.
    vboard::SetGlobalLockWord(3); // the operating system is waiting
    vboard::AdvanceBoardTime(5);
    EXPECT_EQ(vboard::GlobalLockWord(), 0u);
    EXPECT_EQ(pm->GlobalReleaseCount(), 1u) << "GBL_RLS raised";
    auto const events = vboard::FirmwareGlobalLockEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Event::Released);
    EXPECT_TRUE(events[1].signalled);
    EXPECT_EQ(events[1].boardTimeMs, 5u);

    // Without a waiter the release is quiet.
    vboard::FirmwareHoldGlobalLock(1);
    vboard::AdvanceBoardTime(1);
    // The count accumulates, so staying at 1 means the second release added nothing.
    EXPECT_EQ(pm->GlobalReleaseCount(), 1u);
}

} // namespace
