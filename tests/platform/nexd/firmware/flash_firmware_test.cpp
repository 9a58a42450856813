// The firmware's flash and secure-flash services on the SMI port, driven the
// way a host drives them: request records in board memory and a write of the
// command byte with the record's address in the registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/platform.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware/flash_services.h"
#include "platform/nexd/firmware/secure_flash.h"
#include "platform/nexd/firmware_image.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

namespace fw = vboard::firmware;

// Exercises the flash update path from the host's side. A test puts a packed record and its data
// into board memory, writes a command byte to the SMI port with the record's address in a
// register, and reads the answer back from the same record. The flash tests then compare the
// chip's contents and counters, while the secure-flash tests load a capsule in chunks before
// asking for a verdict. All requests share the same two memory areas, so each must be finished
// before the next is built.
constexpr uint32_t kRecord = 0x10000000; // request records, in board RAM
constexpr uint32_t kData = 0x10010000;   // block data and capsule chunks

// The address goes in the second slot, which is EBX. The write returns after the service has run,
// so callers can read their record straight away.
void Smi(uint8_t command, uint32_t address)
{
    uint32_t regs[7] = {0, address, 0, 0, 0, 0, 0};
    SetPortValReg(0xB2, command, 1, regs);
}

class FlashServicesTest : public vboard::testing::TempBoard {
protected:
    // Every test starts with a new board, so the blocks changed by one are not seen by the next.
    void SetUp() override
    {
        TempBoard::SetUp();
        MakeBoard();
    }

    // Packed so the record is exactly 17 bytes, with the status right after the four words at
    // offset 16. Without it the size would be padded to 20.
    struct [[gnu::packed]] Control {
        uint32_t data, attribute, offset, length;
        uint8_t status;
    };

    // Fills in the record, issues the command and returns the status the service left. The status
    // starts as 0xEE, so a command nobody answered is not mistaken for success, which is 0. The
    // data address is filled in even for commands that send no data.
    static uint8_t Send(uint8_t command, uint32_t offset = 0, uint32_t length = 0)
    {
        const Control record {kData, 0, offset, length, 0xEE};
        vboard::WritePhys(kRecord, &record, sizeof record);
        Smi(command, kRecord);
        uint8_t status = 0xEE;
        vboard::ReadPhys(kRecord + offsetof(Control, status), &status, 1);
        return status;
    }
    // The bytes have to be in place before the command, since the service takes them from kData
    // while it runs. The length is taken from the vector, so a write shorter than a block is
    // possible.
    static uint8_t Write(uint32_t offset, const std::vector<uint8_t>& data)
    {
        vboard::WritePhys(kData, data.data(), uint32_t(data.size()));
        return Send(vboard::FlashServices::kWrite, offset, uint32_t(data.size()));
    }
    // Returns a copy of one 4 KiB block, so a value taken before an update stays as it was. The
    // offset must leave 0x1000 bytes before the end of the flash.
    static std::vector<uint8_t> Block(uint32_t offset)
    {
        auto content = Flash().Content().subspan(offset, 0x1000);
        return {content.begin(), content.end()};
    }
    // Looks the device up on the current board at every call, so it stays right after a Reopen and
    // inside a child process.
    static vboard::SpiFlash& Flash() { return *vboard::CurrentBoard()->Find<vboard::SpiFlash>(); }
    // The counters are running totals, so tests compare differences. A misspelt name throws
    // instead of reading as 0.
    static uint64_t Counter(const char* name) { return Flash().Status().at(name).get<uint64_t>(); }
};

// An erase followed by the block's data, as an update sends every block.
TEST_F(FlashServicesTest, ABlockAlreadyHoldingItsDataIsNeitherErasedNorProgrammed)
{
    constexpr uint32_t at = 0x6D3000;
    struct Case {
        const char* what;
        uint32_t changedByte; // 0x1000: none
        uint64_t erases, programs, busyMs;
    };
    const Case cases[] = {
        {"identical", 0x1000, 0, 0, 0},
        {"one byte differs", 0x7FF, 1, 1, 56}, // 45 ms erase and 16 pages of 0.7 ms
    };
    for (const Case& c : cases) {
        auto data = Block(at);
        // The value 0x1000 is the block's size and so no valid index, which leaves the data as
        // read from the flash. The XOR with a non-zero value is sure to change the byte.
        if (c.changedByte < data.size())
            data[c.changedByte] ^= 0x5A;
        // Taken before the enable and compared after the disable, so work the firmware put off
        // until then is counted too.
        const uint64_t erases = Counter("erases"), programs = Counter("programs"), busy = Counter("busy_ms");
        ASSERT_EQ(Send(vboard::FlashServices::kEnable), 0) << c.what;
        ASSERT_EQ(Send(vboard::FlashServices::kErase, at, 0x1000), 0) << c.what;
        ASSERT_EQ(Write(at, data), 0) << c.what;
        ASSERT_EQ(Send(vboard::FlashServices::kDisable), 0) << c.what;
        EXPECT_EQ(Counter("erases") - erases, c.erases) << c.what;
        // One program is counted for the whole 4 KiB write, not one for each of its 16 pages; the
        // pages show up in the busy time.
        EXPECT_EQ(Counter("programs") - programs, c.programs) << c.what;
        EXPECT_EQ(Counter("busy_ms") - busy, c.busyMs) << c.what;
        EXPECT_TRUE(Block(at) == data) << c.what;
    }
}

TEST_F(FlashServicesTest, AnEraseWithoutDataIsCarriedOutAtTheNextWriteOrWhenTheFlashIsDisabled)
{
    const auto old = Block(0x6D1000);
    ASSERT_EQ(Send(vboard::FlashServices::kEnable), 0);
    ASSERT_EQ(Send(vboard::FlashServices::kErase, 0x6D1000, 0x1000), 0);
    // Two erases are now outstanding. The write below settles the first and the disable settles
    // the second, so both ways out are covered.
    ASSERT_EQ(Send(vboard::FlashServices::kErase, 0x6D2000, 0x1000), 0);
    // A partial write of the first block erases it first, as the host asked.
    ASSERT_EQ(Write(0x6D1000, {0x12, 0x34}), 0);
    auto block = Block(0x6D1000);
    EXPECT_EQ(block[0], 0x12);
    // The two bytes just written are skipped; the rest has to read as erased flash, not as the old
    // contents.
    EXPECT_TRUE(std::all_of(block.begin() + 2, block.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_NE(Block(0x6D1000), old);
    ASSERT_EQ(Send(vboard::FlashServices::kDisable), 0);
    block = Block(0x6D2000);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; }));
    // Refusals still come with the erase itself.
    ASSERT_EQ(Send(vboard::FlashServices::kEnable), 0);
    // The offset is one byte away from a 4 KiB boundary. Although the erase itself is put off, its
    // range is checked at once, so the host gets the error on the request that caused it.
    EXPECT_EQ(Send(vboard::FlashServices::kErase, 0x6D1001, 0x1000), uint8_t(vboard::SpiFlash::Result::OutOfRange));
    // SetFault takes JSON text, so the address needs its own quotes inside the raw string.
    vboard::SetFault("flash.erase_fails", R"("0x6D3000")");
    EXPECT_EQ(Send(vboard::FlashServices::kErase, 0x6D3000, 0x1000), uint8_t(vboard::SpiFlash::Result::Injected));
}

TEST_F(FlashServicesTest, AProcessKilledBetweenEraseAndWriteLeavesTheOldBlock)
{
    const auto old = Block(0xFFD000);
    const int status = vboard::testing::InChildProcess(Dir(), [] {
        // Both commands succeed in the child, so an unchanged block afterwards means the erase was
        // still pending, not that it was refused.
        if (Send(vboard::FlashServices::kEnable) != 0 || Send(vboard::FlashServices::kErase, 0xFFD000, 0x1000) != 0)
            return 1;
        ::_exit(0); // no write, no disable, no destructors: as SIGKILL leaves it
    });
    ASSERT_EQ(status, 0);
    // Opens the board again so that the check reads what the dead process left behind.
    Reopen();
    EXPECT_TRUE(Block(0xFFD000) == old);
}

class SecureFlashTest : public vboard::testing::TempBoard {
protected:
    // The request for one chunk. Packing keeps it at 17 bytes; the 64-bit address would otherwise
    // round it up to 24.
    struct [[gnu::packed]] Load {
        uint64_t chunk;
        uint32_t offset, length;
        uint8_t state;
    };
    // Packing matters for the positions here: constant starts at byte 1, size at 21 and result at
    // 29, in a record of 34 bytes. With normal alignment constant would move to byte 4 and
    // everything after it would shift.
    struct [[gnu::packed]] Verify {
        uint8_t mode;
        uint32_t constant;
        uint8_t zero1[16];
        uint32_t size;
        uint8_t zero2[4];
        uint8_t result;
        uint8_t zero3[4];
    };

    // Loads the capsule chunk by chunk and asks for its verification.
    static bool LoadAndVerify(const std::vector<uint8_t>& capsule)
    {
        for (uint32_t offset = 0; offset < capsule.size(); offset += 0x10000) {
            // The last chunk takes what is left: a capsule of 0x18000 bytes goes as 0x10000 and
            // then 0x8000.
            const uint32_t length = std::min<uint32_t>(0x10000, uint32_t(capsule.size()) - offset);
            vboard::WritePhys(kData, capsule.data() + offset, length);
            // The state is sent as 1 and has to come back as 0; an unanswered request therefore
            // ends the load as a failure.
            const Load request {kData, offset, length, 1};
            vboard::WritePhys(kRecord, &request, sizeof request);
            Smi(vboard::SecureFlash::kLoad, kRecord);
            uint8_t state = 1;
            vboard::ReadPhys(kRecord + offsetof(Load, state), &state, 1);
            if (state != 0)
                return false;
        }
        // Starts from all zeros so the filler fields are clear. The record replaces the last
        // chunk's request at the same address, which is finished by now.
        Verify request {};
        request.mode = 2;
        request.constant = 7;
        request.size = uint32_t(capsule.size());
        // Any non-zero result counts as refused, so a service that never answers cannot pass for a
        // successful verification.
        request.result = 0xEE;
        vboard::WritePhys(kRecord, &request, sizeof request);
        Smi(vboard::SecureFlash::kVerify, kRecord);
        uint8_t result = 0xEE;
        vboard::ReadPhys(kRecord + offsetof(Verify, result), &result, 1);
        return result == 0;
    }
};

TEST_F(SecureFlashTest, OnlyACapsuleWithTheInstalledIdentityVerifies)
{
    struct Case {
        const char* what;
        bool (*installed)(std::vector<uint8_t>&); // null: the default image
        bool (*capsule)(std::vector<uint8_t>&);
        bool verifies;
    };
    const Case cases[] = {
        {"same identity, other content", nullptr, [](auto& i) { return fw::ChangeRegion(i, *fw::FindRegion("dxe"), 3); }, true},
        {"outdated marker only", nullptr, [](auto& i) { return fw::SetOutdated(i, true); }, true},
        {"other customer", nullptr, [](auto& i) { return fw::SetCustomer(i, "XRVO"); }, false},
        {"other project code", nullptr, [](auto& i) { return fw::SetProjectCode(i, "R3072"); }, false},
        {"model continues", nullptr, [](auto& i) { return fw::SetModel(i, std::string(fw::kBoardModel) + "X"); }, false},
        {"no identification block", nullptr, [](auto& i) { return fw::RemoveIdBlock(i); }, false},
        {"installed customer, capsule alike", [](auto& i) { return fw::SetCustomer(i, "ACME"); },
         [](auto& i) { return fw::SetCustomer(i, "ACME"); }, true},
        {"installed customer, capsule the board's", [](auto& i) { return fw::SetCustomer(i, "ACME"); },
         [](auto&) { return true; }, false},
        {"installed block lost, capsule the board's", [](auto& i) { return fw::RemoveIdBlock(i); },
         [](auto&) { return true; }, true},
        {"installed block lost, capsule another's", [](auto& i) { return fw::RemoveIdBlock(i); },
         [](auto& i) { return fw::SetCustomer(i, "XRVO"); }, false},
    };
    MakeBoard();
    auto& flash = *vboard::CurrentBoard()->Find<vboard::SpiFlash>();
    for (const Case& c : cases) {
        auto installed = fw::BuildDefaultImage();
        if (c.installed)
            ASSERT_TRUE(c.installed(installed)) << c.what;
        ASSERT_TRUE(flash.ReplaceAll(installed)) << c.what;
        auto image = fw::BuildDefaultImage();
        ASSERT_TRUE(c.capsule(image)) << c.what;
        EXPECT_EQ(LoadAndVerify(fw::BuildCapsule(image)), c.verifies) << c.what;
    }
}

TEST_F(SecureFlashTest, TheCapabilityAnswerCarriesTheReadBackPolicy)
{
    for (const bool allow : {false, true}) {
        MakeBoard(allow ? R"({"secure_flash": {"allow_read_back": true}})" : "");
        uint8_t answer[4] = {};
        // Clears the answer area first, so the ones read back below come from the service and not
        // from earlier use of that memory.
        vboard::WritePhys(kRecord, answer, sizeof answer);
        Smi(vboard::SecureFlash::kCapability, kRecord);
        vboard::ReadPhys(kRecord, answer, sizeof answer);
        EXPECT_EQ(answer[0], 1);
        EXPECT_EQ(answer[1], 1);
        EXPECT_EQ(answer[vboard::SecureFlash::kCapabilityPolicyByte], allow ? vboard::SecureFlash::kPolicyReadBack : 0);
        EXPECT_EQ(vboard::CurrentBoard()->Find<vboard::SecureFlash>()->ReadBackAllowed(), allow);
        // The next round needs a board with another description, so this one is closed and its
        // directory deleted, in that order.
        vboard::CloseBoard();
        std::filesystem::remove_all(Dir());
    }
}

} // namespace
