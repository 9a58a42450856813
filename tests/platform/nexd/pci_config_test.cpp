// PCI configuration space and the graphics ratio bytes, through mappings.
#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/pci_config.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/platform/nexd/device_access.h"

namespace vboard {
namespace {

using testing::Phys;
using testing::SetPhys;

// The device starts at bit 15 and the function at bit 12, so Cfg(31, 4, 0x40) is 0xC00FC040. The
// register must stay below 0x1000, or it would be ORed into the function number.
constexpr uint64_t Cfg(uint8_t device, uint8_t function, uint16_t reg) { return 0xC0000000 | device << 15 | function << 12 | reg; }

class PciConfigTest : public testing::TempBoard { };

TEST_F(PciConfigTest, FunctionsAnswerAndMissingOnesReadAllOnes)
{
    MakeBoard();
    // A missing function answers all ones in the width read, so the expected value is 0xFFFF for
    // two bytes and 0xFFFFFFFF for four.
    struct Case {
        uint64_t address;
        unsigned size;
        uint32_t value;
    } cases[] = {
        { Cfg(0, 0, 0x00), 2, 0x8086 },
        { Cfg(0, 0, 0x50), 4, 0x000000C1 },     // GGC: VGA enabled
        { Cfg(0, 0, 0x54), 4, 0x00000019 },     // DEVEN: device 2 enabled
        { Cfg(2, 0, 0x00), 2, 0x8086 },
        { Cfg(2, 0, 0x0A), 2, 0x0300 },         // display controller
        { Cfg(31, 4, 0x00), 4, 0x7AA38086 },
        { Cfg(31, 4, 0x20), 4, 0x0000EFA1 },    // SMBus I/O base, I/O space indicator
        { Cfg(31, 4, 0x40), 1, 0x01 },          // host enable
        { Cfg(1, 0, 0x00), 4, 0xFFFFFFFF },
        { Cfg(31, 3, 0x00), 2, 0xFFFF },
        { Cfg(31, 5, 0x20), 4, 0xFFFFFFFF },
    };
    for (const Case& c : cases) {
        uint32_t v = 0xDEADBEEF;
        ASSERT_TRUE(testing::PhysRead(c.address, &v, c.size)) << std::hex << c.address;
        // The mask limits the comparison to the bytes asked for; the rest of v may still hold the
        // 0xDEADBEEF pattern set before the read.
        EXPECT_EQ(v & SizeMask(c.size), c.value) << std::hex << c.address;
    }
    // The published base is where the controller answers (not the open bus).
    EXPECT_EQ(testing::InByte(0xEFA0), 0x00);
}

TEST_F(PciConfigTest, WritesKeepReadOnlyBitsAndTakeEffectAtUnmap)
{
    PciConfigSpace& pci = *MakeBoard().Find<PciConfigSpace>();
    void* handle = nullptr;
    // Mapping the function's whole 4 KiB lets three registers change in one mapping, all released
    // by the same unmap.
    auto* page = static_cast<uint8_t*>(MapPhysToLin(uintptr_t(Cfg(31, 4, 0)), 4096, &handle));
    ASSERT_NE(page, nullptr);
    page[0x40] = 0xFF;            // HOSTC: bits 0-4 writable
    page[0x00] = 0x00;            // vendor: read-only
    page[0x20] = 0x00;            // SMBus base: fixed
    // This reads the device's own state and not the mapped bytes, so it still shows the old value
    // until the unmap hands the page over.
    EXPECT_EQ(pci.Read(0, 31, 4, 0x40, 1), 0x01u) << "not yet released";
    UnmapPhysicalMemory(handle, page);
    // Of the 0xFF written, only bits 0-4 are kept, which gives 0x1F.
    EXPECT_EQ(pci.Read(0, 31, 4, 0x40, 1), 0x1Fu);
    EXPECT_EQ(Phys<uint32_t>(Cfg(31, 4, 0x00)), 0x7AA38086u);
    EXPECT_EQ(Phys<uint32_t>(Cfg(31, 4, 0x20)), 0xEFA1u);

    // GGC and DEVEN are locked; a missing function ignores writes.
    EXPECT_TRUE(SetPhys<uint32_t>(Cfg(0, 0, 0x54), 0));
    EXPECT_EQ(Phys<uint32_t>(Cfg(0, 0, 0x54)), 0x19u);
    // SetPhys reports whether the access went through, not whether the value stuck, so it succeeds
    // even here.
    EXPECT_TRUE(SetPhys<uint32_t>(Cfg(1, 0, 0x04), 0x0007));
    EXPECT_EQ(Phys<uint32_t>(Cfg(1, 0, 0x04)), 0xFFFFFFFFu);

    // The registers belong to the board, not the process; a power cycle resets them.
    EXPECT_EQ(testing::InChildProcess(Dir(), [] { return Phys<uint8_t>(Cfg(31, 4, 0x40)) == 0x1F ? 0 : 1; }), 0);
    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    EXPECT_EQ(Phys<uint8_t>(Cfg(31, 4, 0x40)), 0x01);
}

TEST_F(PciConfigTest, WithoutIntegratedGraphicsDevice2IsGone)
{
    Board& board = MakeBoard(testing::BoardVariant({ "no_igd" }));
    EXPECT_EQ(Phys<uint16_t>(Cfg(2, 0, 0)), 0xFFFF);
    // Removing the graphics must show in three places at once: the function vanishes, GGC_IVD is
    // set, and the device 2 enable bit is clear.
    EXPECT_EQ(Phys<uint32_t>(Cfg(0, 0, 0x50)) & GGC_IVD, GGC_IVD);
    EXPECT_EQ(Phys<uint32_t>(Cfg(0, 0, 0x54)) & DEVEN_D2EN, 0u);
    EXPECT_EQ(board.Find<PciConfigSpace>()->Status()["integrated_graphics"], false);
}

TEST_F(PciConfigTest, GraphicsRatioLimitIsWritableAndTheCapabilityIsNot)
{
    GtRatioRegisters& gt = *MakeBoard().Find<GtRatioRegisters>();
    // The limit powers on at 0xFF and the capability is 22. The effective ratio is the lower of
    // the two: 22 at first, then 18 once the limit is written.
    EXPECT_EQ(Phys<uint8_t>(0xFEDC5994), 0xFF);
    EXPECT_EQ(Phys<uint8_t>(0xFEDC5998), 22);
    EXPECT_EQ(gt.EffectiveRatio(), 22);

    EXPECT_TRUE(SetPhys<uint8_t>(0xFEDC5994, 18));
    // The capability and the byte at 0xFEDC5000 accept the access but keep their values, as the
    // reads below confirm.
    EXPECT_TRUE(SetPhys<uint8_t>(0xFEDC5998, 40));
    EXPECT_TRUE(SetPhys<uint8_t>(0xFEDC5000, 1));
    EXPECT_EQ(gt.Limit(), 18);
    EXPECT_EQ(gt.EffectiveRatio(), 18);
    EXPECT_EQ(Phys<uint8_t>(0xFEDC5998), 22);
    EXPECT_EQ(Phys<uint8_t>(0xFEDC5000), 0);

    std::string error;
    ASSERT_TRUE(ResetBoard(&error)) << error;
    // The limit of 18 is volatile and returns to 0xFF with the power cycle.
    EXPECT_EQ(Phys<uint8_t>(0xFEDC5994), 0xFF);
}

} // namespace
} // namespace vboard
