// The firmware's power-on work: what the overclocking settings variable
// holds is in the devices after a power cycle, and a field not set leaves the
// device at its power-on value.
#include <gtest/gtest.h>

#include "platform/nexd/devices/cpu_ratios.h"
#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/firmware/nvram.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

class SavedSettingsTest : public testing::TempBoard {
protected:
    void Save(uint32_t offset, uint32_t size, uint32_t value)
    {
        auto* nvram = CurrentBoard()->Find<NvramStore>();
        ASSERT_EQ(nvram->WriteField("VARSTORE_OCMR_SETTINGS_NAME", *ParseGuid("a3a3b874-7636-4182-ba1e-f52c584494e3"),
                      offset, size, value),
            FieldStatus::Ok);
    }
};

TEST_F(SavedSettingsTest, APowerCycleProgramsTheDevicesFromTheSavedFields)
{
    Board& board = MakeBoard();
    auto* rails = board.Find<RailController>();
    const int32_t cpuInput = rails->OutputMv(RailRegister::CpuInput);
    const uint64_t ecores = board.Find<CpuRatios>()->Value(RatioMsr::EcoreTurboRatioLimit);
    Save(0x184, 2, 71); // DRAM index 70: 1350 mV
    Save(0x17C, 2, 31); // PLL termination index 30: 1100 mV
    Save(0x33, 1, 15); // graphics ratio 15
    Save(0x35, 1, 2); // performance-core ratios committed: core 1 at 40
    Save(0x37, 1, 40);
    Save(0x48, 1, 30); // an efficient-core ratio without its mode: not applied
    ASSERT_TRUE(ResetBoard(nullptr));

    EXPECT_EQ(rails->OutputMv(RailRegister::Dram), 1350);
    EXPECT_EQ(rails->OutputMv(RailRegister::PllTermination), 1100);
    EXPECT_EQ(rails->OutputMv(RailRegister::CpuInput), cpuInput) << "not saved: at its power-on value";
    EXPECT_EQ(board.Find<GtRatioRegisters>()->Limit(), 15);
    EXPECT_EQ((board.Find<CpuRatios>()->Value(RatioMsr::TurboRatioLimit) >> 8) & 0xFF, 40u);
    EXPECT_EQ(board.Find<CpuRatios>()->Value(RatioMsr::EcoreTurboRatioLimit), ecores);
}

} // namespace
} // namespace vboard
