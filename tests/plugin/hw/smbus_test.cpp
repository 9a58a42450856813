/*
 * Runs the SMBus transfer functions against the board's simulated host controller and checks a
 * transfer from several sides: the returned status or data, the registers of the device at the far
 * end, and the port writes the host logged. The fixture empties that log before each test, so it
 * holds only what the test itself caused. Expected writes are built by wrapping a test's own
 * programming in the claim, start and release writes shared by the byte transfers. The last test
 * claims scripted ports at another base and passes that base to the transfer directly, because it
 * needs a block count beyond what the buffer holds.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "platform/nexd/port_bus.h"
#include "plugin/hw/access_result.h"
#include "plugin/hw/smbus.h"
#include "tests/plugin/hw/hw_board.h"

namespace {

using PortWrite = std::pair<uint8_t, uint8_t>; // offset from the base, value

class Smbus : public hw_testing::HwBoard {
protected:
    void SetUp() override
    {
        // The base class goes first because Host() looks the device up on the board it makes; the
        // clear then drops whatever was logged while that board was being built.
        HwBoard::SetUp();
        Host().ClearLogs();
    }

    vboard::SmbusHost& Host() const { return Device<vboard::SmbusHost>("smbus"); }
    vboard::VrmController& Vrm() const { return Device<vboard::VrmController>("vrm"); }
    vboard::RailController& Rails() const { return Device<vboard::RailController>("rails"); }

    // Keeps the order of the log but drops the reads, so the expected lists do not depend on how
    // often the status is polled.
    std::vector<PortWrite> Writes() const
    {
        std::vector<PortWrite> writes;
        for (auto const& access : Host().PortLog())
            if (access.write)
                writes.emplace_back(access.offset, access.value);
        return writes;
    }
};

// Claimed, started, finished and released: the writes every byte transfer makes
// around its own.
std::vector<PortWrite> Transaction(std::vector<PortWrite> programming)
{
    // 0xBF is every bit except 0x40, and writing 0x40 to offset 0 is what frees the semaphore.
    // Both status clears therefore leave the claim in place, and only the last write of the list
    // gives it up.
    std::vector<PortWrite> writes { { 0, 0xBF } };
    writes.insert(writes.end(), programming.begin(), programming.end());
    writes.insert(writes.end(), { { 0, 0xBF }, { 13, 0x00 }, { 0, 0x40 } });
    return writes;
}

TEST_F(Smbus, ReadByteProgramsAByteDataReadAndReturnsData0)
{
    Vrm().SetRegister(vboard::VrmRegister::CoreMode1, 0x5C);
    EXPECT_EQ(SmbusReadByte(0x20, 0x1D), 0x5C);
    // Offset 4 takes the 7-bit address shifted left by one with the read bit at the bottom: 0x20
    // becomes 0x40, and the read makes it 0x41. Offset 2 is written twice, first with the command
    // 0x08 alone and then with the start bit 0x40 added, after everything else is in place.
    EXPECT_EQ(Writes(), Transaction({ { 3, 0x1D }, { 4, 0x41 }, { 2, 0x08 }, { 2, 0x48 } }));
    EXPECT_FALSE(Host().Busy());
}

TEST_F(Smbus, WriteByteSendsTheValueInData0)
{
    EXPECT_EQ(SmbusWriteByte(0x10, 0x03, 0x85), ACCESS_SUCCESS);
    // The address 0x10 shifts to 0x20 and the read bit stays clear. The value has to be in offset
    // 5 before the start bit goes out.
    EXPECT_EQ(Writes(), Transaction({ { 3, 0x03 }, { 4, 0x20 }, { 5, 0x85 }, { 2, 0x08 }, { 2, 0x48 } }));
    EXPECT_EQ(Rails().Register(vboard::RailRegister::Dram), 0x85);
}

TEST_F(Smbus, WordOperationsCarryData0InTheLowByte)
{
    // The low byte 0x01 goes to register 0x07 and the high byte 0x02 to the register after it; the
    // word read must put them back together in the same order.
    EXPECT_EQ(SmbusWriteWord(0x20, 0x07, 0x0201), ACCESS_SUCCESS);
    EXPECT_EQ(Vrm().Register(vboard::VrmRegister::CoreOffset), 0x01);
    EXPECT_EQ(Vrm().Register(vboard::VrmRegister::CoreOffsetPs1), 0x02);
    EXPECT_EQ(SmbusReadWord(0x20, 0x07), 0x0201);
}

TEST_F(Smbus, ADeviceErrorFailsTheTransferAndReleasesTheController)
{
    // The fault takes the address in decimal: 32 is the 0x20 used below.
    vboard::SetFault("smbus.fail_address", "32");
    uint8_t value = 0x77;
    EXPECT_EQ(SmbusReadByteChecked(0x20, 0x1D, &value), ACCESS_DEVICE_ERROR);
    // The caller's byte is written only on success. SmbusReadByte has no status to return, so its
    // 0 on failure looks the same as a register that holds 0.
    EXPECT_EQ(value, 0x77);
    EXPECT_EQ(SmbusReadByte(0x20, 0x1D), 0);
    EXPECT_EQ(SmbusWriteByte(0x20, 0x07, 1), ACCESS_DEVICE_ERROR);
    ASSERT_FALSE(Writes().empty());
    EXPECT_EQ(Writes().back(), PortWrite(0, 0x40)) << "the semaphore is freed";

    // With the fault lifted the next read works without any reset, which shows that the failed
    // transfers did not leave the controller claimed.
    vboard::SetFault("smbus.fail_address", "null");
    Vrm().SetRegister(vboard::VrmRegister::CoreMode1, 0x40);
    EXPECT_EQ(SmbusReadByteChecked(0x20, 0x1D, &value), ACCESS_SUCCESS);
    EXPECT_EQ(value, 0x40);
}

TEST_F(Smbus, AControllerHeldByAnotherOwnerIsLeftAlone)
{
    vboard::SetFault("smbus.in_use_held", "true");
    uint32_t const starts = Host().StartCount();
    uint64_t const start = vboard::BoardTimeMs();

    EXPECT_EQ(SmbusWriteByte(0x10, 0x03, 0x85), ACCESS_DEVICE_ERROR);
    // Measured on the board's clock, which must advance by at least 1000 ms over the failed claim.
    EXPECT_GE(vboard::BoardTimeMs() - start, 1000u) << "the claim waits its 1000 tries";
    // Writing 0x40 here would free a semaphore that belongs to someone else, so a failed claim has
    // to return without the usual release.
    EXPECT_TRUE(Writes().empty()) << "neither driven nor its semaphore freed";
    EXPECT_EQ(Host().StartCount(), starts);
    EXPECT_EQ(Host().IntrusionCount(), 0u);
    EXPECT_EQ(Rails().Register(vboard::RailRegister::Dram), 0x00);
}

TEST_F(Smbus, BlockTransfersMoveEveryByte)
{
    uint16_t const base = SmbusGetBase();
    ASSERT_EQ(base, Host().IoBase());

    uint8_t out[4] = { 0x11, 0x22, 0x33, 0x44 };
    uint32_t count = 4;
    // The four bytes fill consecutive registers from 0x07 on, so checking the first (0x11) and the
    // last (0x44) shows that the whole block arrived in order.
    ASSERT_EQ(SmbusTransfer(base, 0x20, 0x07, SMBUS_BLOCK_WRITE, false, &count, out), ACCESS_SUCCESS);
    EXPECT_EQ(Vrm().Register(vboard::VrmRegister::CoreOffset), 0x11);
    EXPECT_EQ(Vrm().Register(vboard::VrmRegister::CoreOffsetPs3), 0x44);

    std::vector<uint8_t> expected;
    // The expected bytes come straight from the device model, not through the controller, so the
    // two paths check each other.
    ASSERT_TRUE(Vrm().BlockRead(0x99, &expected));
    uint8_t in[kSmbusMaxBlock] = {};
    count = 40; // taken as 32
    ASSERT_EQ(SmbusTransfer(base, 0x20, 0x99, SMBUS_BLOCK_READ, false, &count, in), ACCESS_SUCCESS);
    // The count goes in as the room in the buffer and comes back as the length the device gave.
    ASSERT_EQ(count, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(in, in + count), expected);
    EXPECT_FALSE(Host().Busy());
}

TEST_F(Smbus, BadArgumentsTouchNoPort)
{
    uint8_t data[2] = {};
    uint32_t count = 0;
    EXPECT_EQ(SmbusTransfer(SmbusGetBase(), 0x20, 0x07, SMBUS_READ_BYTE_DATA, false, &count, data),
        ACCESS_INVALID_PARAMETER);
    count = 1;
    EXPECT_EQ(SmbusTransfer(SmbusGetBase(), 0x20, 0x07, 2, false, &count, data), 1u);
    // A word moves two bytes: a one-byte buffer cannot take them.
    for (uint32_t kind : { SMBUS_READ_WORD_DATA, SMBUS_WRITE_WORD_DATA }) {
        uint8_t one[1] = { 0x5A };
        count = 1;
        EXPECT_EQ(SmbusTransfer(SmbusGetBase(), 0x20, 0x07, kind, false, &count, one), ACCESS_INVALID_PARAMETER) << kind;
        EXPECT_EQ(one[0], 0x5A);
    }
    // Nothing clears the log between the calls above, so this one check covers them all, and it
    // includes reads: even a status poll would show up.
    EXPECT_TRUE(Host().PortLog().empty());
}

// A controller that answers a block count beyond 32 (its status always
// "done, byte done"): the count handed back is the number of bytes moved,
// which is all the caller's 32-byte buffer holds.
TEST_F(Smbus, ABlockCountBeyondTheBufferIsCutToTheBytesMoved)
{
    constexpr uint16_t kScriptedBase = 0xE800;
    // The range must be free, or another device could answer in place of the script.
    ASSERT_EQ(Board().Ports().Owner(kScriptedBase), nullptr);
    // Serves as both the data and the number of data reads: byte i has the value i, so in[31] is
    // 31 and next ends at 32 exactly when 32 bytes were read. The read handler holds a reference
    // to it, so these ports must not be read after the test returns.
    uint8_t next = 0;
    vboard::PortOps ops;
    ops.read = [&next](uint16_t offset, unsigned) -> uint32_t {
        switch (offset) {
        case 0: return 0x82;
        case 5: return 40;
        case 7: return next++;
        default: return 0;
        }
    };
    // Writes are dropped, so clearing the status has no effect and the transfer finds every step
    // already finished.
    ops.write = [](uint16_t, uint32_t, unsigned) {};
    Board().Ports().Claim("scripted_smbus", kScriptedBase, 16, ops);

    uint8_t in[kSmbusMaxBlock] = {};
    uint32_t count = kSmbusMaxBlock;
    ASSERT_EQ(SmbusTransfer(kScriptedBase, 0x20, 0x99, SMBUS_BLOCK_READ, false, &count, in), ACCESS_SUCCESS);
    EXPECT_EQ(count, kSmbusMaxBlock);
    EXPECT_EQ(in[kSmbusMaxBlock - 1], kSmbusMaxBlock - 1);
    EXPECT_EQ(next, kSmbusMaxBlock) << "no byte read beyond the buffer";

    uint8_t out[3] = { 1, 2, 3 };
    count = 3;
    ASSERT_EQ(SmbusTransfer(kScriptedBase, 0x20, 0x07, SMBUS_BLOCK_WRITE, false, &count, out), ACCESS_SUCCESS);
    // On a write the count stays the caller's own; the 40 that offset 5 answers is taken as a
    // length only when reading.
    EXPECT_EQ(count, 3u);
}

} // namespace
