// The controller base is cached for the life of the library once it is
// known, so this runs in a process whose library has not asked for it yet.
#include <gtest/gtest.h>

#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "plugin/hw/access_result.h"
#include "plugin/hw/smbus.h"
#include "tests/plugin/hw/hw_board.h"

namespace {

using SmbusWithoutBase = hw_testing::HwBoard;

TEST_F(SmbusWithoutBase, NothingIsDrivenAndTheBaseIsAskedForAgain)
{
    auto& host = Device<vboard::SmbusHost>("smbus");
    auto& vrm = Device<vboard::VrmController>("vrm");
    host.ClearLogs();
    vboard::AddMapFault(0xC00FC000, 0x1000);
    uint64_t const strays = Board().Ports().OpenBusAccesses();
    EXPECT_EQ(SmbusGetBase(), 0);
    uint8_t value = 0x77;
    EXPECT_EQ(SmbusReadByteChecked(0x20, 0x1D, &value), ACCESS_DEVICE_ERROR);
    EXPECT_EQ(value, 0x77);
    EXPECT_EQ(SmbusReadByte(0x20, 0x1D), 0);
    EXPECT_EQ(SmbusWriteByte(0x10, 0x03, 0x85), ACCESS_DEVICE_ERROR);
    EXPECT_EQ(Board().Ports().OpenBusAccesses(), strays) << "ports 0 to 13 were driven";
    EXPECT_TRUE(host.PortLog().empty());

    vboard::ClearFaults();
    vrm.SetRegister(vboard::VrmRegister::CoreMode1, 0x40);
    EXPECT_EQ(SmbusReadByte(0x20, 0x1D), 0x40);
    EXPECT_EQ(SmbusGetBase(), host.IoBase());
}

} // namespace
