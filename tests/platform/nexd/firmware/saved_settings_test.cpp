// The firmware's power-on work: what the overclocking settings variable and
// the fan setup records hold is in the devices after a power cycle, and a field not set leaves the
// device at its power-on value.
#include <gtest/gtest.h>

#include "platform/nexd/devices/cpu_ratios.h"
#include "platform/nexd/devices/fan_headers.h"
#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/vrm_controller.h"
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

TEST_F(SavedSettingsTest, APowerCycleProgramsTheRegulatorOptions)
{
    Board& board = MakeBoard();
    auto* vrm = board.Find<VrmController>();
    const uint8_t gtLoadLine = vrm->Register(VrmRegister::GtLoadLine);
    const uint8_t phase5 = vrm->Register(VrmRegister::Phase5);
    Save(1167, 1, 2); // core load-line Level 2
    Save(1176, 1, 2); // power phase Extreme
    Save(1180, 1, 9); // beyond the load-line levels: left alone
    ASSERT_TRUE(ResetBoard(nullptr));

    EXPECT_EQ(vrm->Register(VrmRegister::CoreLoadLine), 0xCC);
    EXPECT_EQ(vrm->Register(VrmRegister::CoreLoadLine2), 0xCC);
    EXPECT_EQ(vrm->Register(VrmRegister::GtLoadLine), gtLoadLine);
    EXPECT_EQ(vrm->Register(VrmRegister::CoreMode1) & 0x20, 0x20);
    EXPECT_EQ(vrm->Register(VrmRegister::CoreMode2) & 0x10, 0x10);
    EXPECT_EQ(vrm->Register(VrmRegister::Phase1), 0x33);
    EXPECT_EQ(vrm->Register(VrmRegister::Phase3), 0x19);
    EXPECT_EQ(vrm->Register(VrmRegister::Phase5), phase5 & 0x8F) << "only bits 6-4 are the mode's";
    EXPECT_EQ(vrm->Register(VrmRegister::Phase8), 0x33);

    Save(1176, 1, 1); // back to Standard
    ASSERT_TRUE(ResetBoard(nullptr));
    EXPECT_EQ(vrm->Register(VrmRegister::CoreMode1) & 0x20, 0);
    EXPECT_EQ(vrm->Register(VrmRegister::Phase1), 0x00);
}

TEST_F(SavedSettingsTest, APowerCycleDrivesTheFanModesTheSetupFixes)
{
    // The control byte of each header's fan setup record: 1 fixes PWM, 2 DC,
    // 0 follows the fan the header has (its own power-on mode).
    Board& board = MakeBoard();
    auto* fans = board.Find<FanHeaders>();
    auto* nvram = board.Find<NvramStore>();
    auto control = [&](size_t header, uint32_t value) {
        ASSERT_EQ(nvram->WriteField("OrvoVentoSetupData", *ParseGuid("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"),
                      uint32_t(24 * header), 1, value),
            FieldStatus::Ok);
    };
    struct Case {
        const char* header;
        uint32_t control;
        bool pwm; // after the power cycle
    };
    const Case cases[] = {
        { "Chassis Fan 1", 1, true },  // DC at power-on, fixed to PWM
        { "Chassis Fan 2", 0, false }, // follows its fan: DC
        { "Chassis Fan 3", 7, false }, // no mode the firmware defines: left alone
        { "AIO Pump", 2, false },      // a level line only: fixed to DC
        { "CPU Fan", 2, true },        // no lines to drive
    };
    for (const Case& c : cases)
        control(size_t(fans->Find(c.header)), c.control);
    ASSERT_TRUE(ResetBoard(nullptr));
    for (const Case& c : cases)
        EXPECT_EQ(fans->Pwm(size_t(fans->Find(c.header))), c.pwm) << c.header;

    control(size_t(fans->Find("Chassis Fan 1")), 0);
    ASSERT_TRUE(ResetBoard(nullptr));
    EXPECT_FALSE(fans->Pwm(size_t(fans->Find("Chassis Fan 1")))) << "back to the mode of its fan";
}

} // namespace
} // namespace vboard
