/*
 * Checks the request path to the firmware's setup variables: finding the mailbox address in the
 * DSDT's RAMB object, filling the request block there, and raising an SMI through the command port
 * named in the FADT. A fake firmware records each request it receives and can supply the answer,
 * so the tests see both the bytes sent and the value returned. The rest take away one link at a
 * time, such as the name, the port or the mapping, and check which result comes back and that no
 * SMI was raised.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin/core/setup_variables.h"
#include "plugin/hw/mailbox.h"
#include "tests/plugin/hw/setup_board.h"

namespace {

using namespace setup_testing;

const uint8_t* SetupGuid() { return setup_vars::kSetupGuid.bytes; }

using Mailbox = SetupBoard;

// A board change made before the look-up, and the address it then finds.
struct DiscoveryCase {
    const char* what;
    std::function<void()> change;
    uint32_t address;
};

// A match is the four characters, the prefix byte 0x0C and a 4-byte little-endian value, 9 bytes
// in all. The search starts after the 36-byte table header and stops at the table's stated length.
// The first match decides, and a value of 0 counts as no mailbox.
TEST_F(Mailbox, DiscoveryTakesTheFirstRambNameObjectInsideTheTable)
{
    auto const patchValue = [](uint32_t value) {
        uint32_t const at = DsdtOffsetOf("RAMB");
        // The value follows the 4 name characters and the prefix byte, hence the 5.
        ASSERT_TRUE(vboard::WritePhys(kDsdt + at + 5, &value, 4));
    };
    // The DSDT ends length bytes after its RAMB match.
    auto const cutAfterRamb = [](uint32_t length) {
        uint32_t const at = DsdtOffsetOf("RAMB");
        uint32_t const total = at + length;
        // Offset 4 of an ACPI table header holds the table's length. With 9 bytes left the value
        // just fits, with 8 its last byte falls outside, and with 4 even the prefix does.
        ASSERT_TRUE(vboard::WritePhys(kDsdt + 4, &total, 4));
    };
    const DiscoveryCase cases[] = {
        { "the board's own", [] {}, kRamb },
        { "any value", [&] { patchValue(0x7FFFF000); }, 0x7FFFF000 },
        { "the first of two",
            [] {
                // A second RAMB Name object at the start of the AML, ahead of the board's.
                const uint8_t early[] = { 0x08, 'R', 'A', 'M', 'B', 0x0C, 0x00, 0x10, 0xE2, 0x7F };
                // Offset 36 is the first byte after the header. The value bytes 00 10 E2 7F read
                // as 0x7FE21000, which differs from the board's own address and so shows which
                // object was used.
                ASSERT_TRUE(vboard::WritePhys(kDsdt + 36, early, sizeof early));
            },
            0x7FE21000 },
        { "not the characters in the header's OEM ids",
            [] {
                const uint8_t early[] = { 'R', 'A', 'M', 'B', 0x0C, 0x00, 0x10, 0xE2, 0x7F };
                // Offset 10 is the OEM id, and the 9 bytes run on into the OEM table id. Searching
                // from the start of the table would return 0x7FE21000 here.
                ASSERT_TRUE(vboard::WritePhys(kDsdt + 10, early, sizeof early));
            },
            kRamb },
        { "a value ending at the table's end", [&] { cutAfterRamb(9); }, kRamb },
        { "a value past the table's end", [&] { cutAfterRamb(8); }, mailbox::kNoMailbox },
        { "a match without room for its prefix", [&] { cutAfterRamb(4); }, mailbox::kNoMailbox },
        { "a value of 0", [&] { patchValue(0); }, mailbox::kNoMailbox },
        { "no RSDP in the BIOS area: the firmware-table service's FADT", [] { vboard::SetRsdpPresent(false); }, kRamb },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new board, because the changes overwrite table bytes.
        MakeBoard();
        c.change();
        InFreshProcess([&] {
            size_t const mappings = vboard::OpenMappingCount();
            EXPECT_EQ(GetMailboxAddress(), c.address);
            EXPECT_EQ(vboard::OpenMappingCount(), mappings) << "discovery left a mapping open";
        });
    }
}

// The request asks for 1 byte but the answer 0x1234 comes back whole, so a caller that wants only
// the byte has to mask it.
TEST_F(Mailbox, AReadSendsTheRequestAndReturnsTheDataWordUnmasked)
{
    InFreshProcess([] {
        FakeFirmware fake;
        fake.answer = [](auto const&) { return 0x1234u; };
        InstallFakeFirmware(fake);

        uint32_t data = 0;
        EXPECT_EQ(ReadSetupVariable(u"Setup", SetupGuid(), 0x51, 1, &data), MailboxResult::Delivered);
        EXPECT_EQ(data, 0x1234u);
        EXPECT_EQ(GetSetupVariable(u"Setup", SetupGuid(), 0x51, 1), 0x1234u);

        // One request from each of the two reads above; the first is inspected.
        ASSERT_EQ(fake.requests.size(), 2u);
        auto const& seen = fake.requests[0];
        EXPECT_EQ(seen.offset, 0x51u);
        EXPECT_EQ(seen.size, 1u);
        EXPECT_EQ(seen.data, 0u);
        EXPECT_EQ(seen.command, 0x80000006u);
        EXPECT_EQ(std::memcmp(seen.guid, SetupGuid(), 16), 0);
        EXPECT_EQ(NameOf(seen), u"Setup");
        // Everything after the name is zero.
        auto const* bytes = reinterpret_cast<const uint8_t*>(&seen);
        // The name starts at byte 32 and Setup takes 5 two-byte characters, so the zeros start at
        // byte 42.
        for (size_t i = 32 + 2 * 5; i < sizeof seen; ++i)
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
    });
}

TEST_F(Mailbox, AWriteSendsTheValueAndReadsNothingBack)
{
    InFreshProcess([] {
        FakeFirmware fake;
        InstallFakeFirmware(fake);
        EXPECT_EQ(WriteSetupVariable(u"SetupLedData", SetupGuid(), 4, 2, 0xBEEF), MailboxResult::Delivered);
        ASSERT_EQ(fake.requests.size(), 1u);
        EXPECT_EQ(fake.requests[0].command, 0x80000007u);
        EXPECT_EQ(fake.requests[0].offset, 4u);
        EXPECT_EQ(fake.requests[0].size, 2u);
        EXPECT_EQ(fake.requests[0].data, 0xBEEFu);
        EXPECT_EQ(NameOf(fake.requests[0]), u"SetupLedData");
    });
}

// The block is 272 bytes: 32 before the name and 240 for it, room for 120 characters of which the
// last must stay zero.
TEST_F(Mailbox, NamesOfUpTo119CharactersAreSentAndLongerOnesRefused)
{
    InFreshProcess([] {
        FakeFirmware fake;
        InstallFakeFirmware(fake);

        std::u16string const longest(119, u'N');
        EXPECT_EQ(WriteSetupVariable(longest.c_str(), SetupGuid(), 0, 1, 0), MailboxResult::Delivered);
        ASSERT_EQ(fake.requests.size(), 1u);
        EXPECT_EQ(NameOf(fake.requests[0]), longest);
        EXPECT_EQ(fake.requests[0].name[119], 0) << "the last two bytes stay zero";

        // A longer name is refused before the mailbox is touched.
        std::vector<uint8_t> before(272), after(272);
        // The mailbox memory is compared before and after, since counting requests alone would
        // miss a block written without an SMI.
        ASSERT_TRUE(vboard::ReadPhys(kRamb, before.data(), before.size()));
        std::u16string const tooLong(120, u'N');
        uint32_t data = 7;
        EXPECT_EQ(ReadSetupVariable(tooLong.c_str(), SetupGuid(), 0, 1, &data), MailboxResult::BadRequest);
        // The output starts at 7 and must come back as 0: a refused read clears it instead of
        // leaving the caller's old value.
        EXPECT_EQ(data, 0u);
        EXPECT_EQ(WriteSetupVariable(tooLong.c_str(), SetupGuid(), 0, 1, 1), MailboxResult::BadRequest);
        EXPECT_EQ(fake.requests.size(), 1u) << "no SMI for a refused name";
        ASSERT_TRUE(vboard::ReadPhys(kRamb, after.data(), after.size()));
        EXPECT_EQ(before, after);
    });
}

// A failed search is not remembered. That lets a request succeed once the name appears, at the
// price of a new search for each request until then.
TEST_F(Mailbox, WithoutRambEveryRequestSearchesAgainAndRaisesNoSmi)
{
    MakeBoard(R"({"acpi": {"names": {"RAMB": null}}})");
    InFreshProcess([] {
        FakeFirmware fake;
        InstallFakeFirmware(fake);
        EXPECT_EQ(GetSetupVariable(u"Setup", SetupGuid(), 1, 1), 0u);
        SetSetupVariable(u"Setup", SetupGuid(), 1, 1, 1);
        EXPECT_TRUE(fake.requests.empty());

        // The firmware publishes the name after all: the next request finds it.
        uint32_t const at = DsdtOffsetOf("XAMB");
        const uint8_t name[] = { 'R', 'A', 'M', 'B', 0x0C, 0x00, 0x00, 0xE0, 0x7F };
        // Overwrites the entry found under XAMB with a RAMB object whose value bytes 00 00 E0 7F
        // read as 0x7FE00000.
        ASSERT_TRUE(vboard::WritePhys(kDsdt + at, name, sizeof name));
        uint32_t data = 0;
        EXPECT_EQ(ReadSetupVariable(u"Setup", SetupGuid(), 1, 1, &data), MailboxResult::Delivered);
        EXPECT_EQ(fake.requests.size(), 1u);
    });
}

TEST_F(Mailbox, WithoutAnSmiCommandPortTheRequestIsWrittenButNotRaised)
{
    // Offset 48 of the FADT is SMI_CMD, the port that raises an SMI. It is cleared before the
    // first request, so discovery never sees a usable port.
    uint32_t const none = 0;
    ASSERT_TRUE(vboard::WritePhys(kFadt + 48, &none, 4));
    InFreshProcess([] {
        FakeFirmware fake;
        fake.answer = [](auto const&) { return 0x55u; };
        InstallFakeFirmware(fake);
        uint32_t data = 1;
        EXPECT_EQ(ReadSetupVariable(u"Setup", SetupGuid(), 0x51, 1, &data), MailboxResult::NoSmiPort);
        EXPECT_EQ(data, 0u) << "the block comes back as written";
        EXPECT_EQ(WriteSetupVariable(u"Setup", SetupGuid(), 0x51, 1, 1), MailboxResult::NoSmiPort);
        EXPECT_TRUE(fake.requests.empty());
        vboard::MailboxRequestBlock block;
        ASSERT_TRUE(vboard::ReadPhys(kRamb, &block, sizeof block));
        // The write was the last request, and its command stays in the block because no firmware
        // ran to handle it.
        EXPECT_EQ(block.command, 0x80000007u);

        // Discovery runs again while the port is 0.
        uint32_t const port = 0xB2;
        // Restoring the port is enough for the next read to be delivered, so a port of 0 must not
        // be kept as a final answer.
        ASSERT_TRUE(vboard::WritePhys(kFadt + 48, &port, 4));
        EXPECT_EQ(ReadSetupVariable(u"Setup", SetupGuid(), 0x51, 1, &data), MailboxResult::Delivered);
        EXPECT_EQ(data, 0x55u);
    });
}

// The request block is only 272 bytes, yet a fault on the single byte at offset 0xFFFF fails the
// request, so the mapped window reaches at least 64 KiB.
TEST_F(Mailbox, AWindowThatCannotBeMappedFailsTheRequest)
{
    InFreshProcess([] {
        // The address is looked up before the fault is added, so the failure below comes from
        // mapping the window and not from discovery.
        EXPECT_EQ(GetMailboxAddress(), kRamb);
        vboard::AddMapFault(kRamb + 0xFFFF, 1);
        uint32_t data = 1;
        EXPECT_EQ(ReadSetupVariable(u"Setup", SetupGuid(), 0x51, 1, &data), MailboxResult::NoMailbox);
        EXPECT_EQ(data, 0u);
        EXPECT_EQ(vboard::SetupMailboxCounts().smis, 0u);
        EXPECT_EQ(vboard::OpenMappingCount(), 0u);
    });
}

} // namespace
