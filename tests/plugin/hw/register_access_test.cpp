/*
 * Checks the plug-in's physical-memory and PCI configuration accessors against the devices that
 * answer at those addresses, and its delay against board time. Each access returns a status and
 * delivers its value through a pointer, so the tests check both, and the error cases preload the
 * output to see that it is left alone. Mappings are counted after successful accesses, since each
 * must close what it opened.
 */
#include <gtest/gtest.h>

#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/pci_config.h"
#include "plugin/hw/register_access.h"
#include "tests/plugin/hw/hw_board.h"

namespace {

using RegisterAccess = hw_testing::HwBoard;

TEST_F(RegisterAccess, PciOperationsReachTheFunctionAtItsConfigurationAddress)
{
    auto& pci = Device<vboard::PciConfigSpace>("pci");

    uint32_t ggc = 0;
    ASSERT_EQ(PciReadDword(0, 0, 0, 0x50, &ggc), ACCESS_SUCCESS);
    EXPECT_EQ(ggc, pci.Read(0, 0, 0, 0x50, 4));

    uint16_t vendor = 0;
    ASSERT_EQ(PciReadWord(0, 2, 0, 0, &vendor), ACCESS_SUCCESS);
    // Device 2 shifted left by 15 is 0x10000, added to the configuration base 0xC0000000.
    EXPECT_EQ(vendor, 0x8086) << "the graphics function answers at 0xC0010000";

    uint16_t smbusBase = 0;
    ASSERT_EQ(PciReadWord(0, 31, 4, 0x20, &smbusBase), ACCESS_SUCCESS);
    EXPECT_EQ(smbusBase, pci.Read(0, 31, 4, 0x20, 2));

    // A function that does not exist reads as the hardware answers.
    uint32_t missing = 0;
    // The access itself succeeds, so ACCESS_SUCCESS does not prove that a function is present;
    // callers have to look for all ones.
    ASSERT_EQ(PciReadDword(0, 5, 0, 0, &missing), ACCESS_SUCCESS);
    EXPECT_EQ(missing, 0xFFFFFFFFu);
    EXPECT_EQ(vboard::OpenMappingCount(), 0u);
}

TEST_F(RegisterAccess, ByteWritesReachTheDeviceBehindThePage)
{
    auto& gt = Device<vboard::GtRatioRegisters>("gt_ratio");
    ASSERT_EQ(PhysWriteByte(0xFEDC5994, 17), ACCESS_SUCCESS);
    EXPECT_EQ(gt.Limit(), 17);

    uint8_t maximum = 0;
    ASSERT_EQ(PhysReadByte(0xFEDC5998, &maximum), ACCESS_SUCCESS);
    EXPECT_EQ(maximum, gt.MaxRatio());
    EXPECT_EQ(vboard::OpenMappingCount(), 0u);
}

TEST_F(RegisterAccess, AFailedMappingLeavesTheOutputAsItWas)
{
    vboard::AddMapFault(0xFEDC5000, 0x1000);
    // This page is the configuration space of bus 0, device 0, function 0, which the PCI read
    // below needs.
    vboard::AddMapFault(0xC0000000, 0x1000);

    uint8_t byte = 0x5A;
    EXPECT_EQ(PhysReadByte(0xFEDC5994, &byte), ACCESS_INVALID_PARAMETER);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(PhysWriteByte(0xFEDC5994, 3), ACCESS_INVALID_PARAMETER);

    uint32_t dword = 0xDEADBEEF;
    EXPECT_EQ(PciReadDword(0, 0, 0, 0x50, &dword), ACCESS_INVALID_PARAMETER);
    EXPECT_EQ(dword, 0xDEADBEEFu);
}

// An access must end within the 4 KiB page it starts in. Four bytes from 0xFFD would end at 0x1001
// and are refused, while four from 0xFFC end exactly at 0x1000 and pass.
TEST_F(RegisterAccess, AnAccessRunningPastItsPageIsRefused)
{
    uint16_t word = 0x1234;
    EXPECT_EQ(PhysReadWord(0xFEDC5FFF, &word), ACCESS_INVALID_PARAMETER);
    EXPECT_EQ(word, 0x1234);
    uint32_t dword = 0;
    EXPECT_EQ(PhysReadDword(0xFEDC5FFD, &dword), ACCESS_INVALID_PARAMETER);
    EXPECT_EQ(PhysReadDword(0xFEDC5FFC, &dword), ACCESS_SUCCESS);
}

TEST_F(RegisterAccess, DelayWaitsAtLeastTheGivenBoardTime)
{
    for (uint32_t ms : { 0u, 1u, 10u, 250u }) {
        uint64_t const start = vboard::BoardTimeMs();
        DelayMs(ms);
        uint64_t const waited = vboard::BoardTimeMs() - start;
        // The lower bound is the promise callers rely on. The upper one only catches a delay that
        // overshoots, with 3 ms allowed for tick rounding.
        EXPECT_GE(waited, ms);
        EXPECT_LE(waited, ms + 3) << "a busy wait ends within a tick or two";
    }
}

} // namespace
