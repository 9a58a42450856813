/*
 * Checks that voltage items turn a host's index into the right device state and read the same
 * index back. The tests build a simulated board with OnBoard, drive the items through Info, Get
 * and Set, and then look at the registers of the regulator, the rail controller or a GPIO pad
 * directly. Regulator tests call ExternalCoreVoltage first, because the settings field and any
 * starting register values must be in place before the group is built. Write counters and settings
 * fields show that a refused or unapplied set left nothing behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/nexd/devices/pch_gpio.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

using cpu_testing::kSettings;
using vboard::VrmRegister;

constexpr uint32_t kCoreVoltage = 0x03020012;
constexpr uint32_t kGraphicsVoltage = 0x03020061;
constexpr uint32_t kDramVoltage = 0x03020015;
constexpr uint32_t kCpuInputVoltage = 0x03020034;
constexpr uint32_t kSmallRail = 0x03020035;
constexpr uint32_t kSmallRailPad = 0x08000014;

class ExternalVoltages : public cpu_testing::CpuGroup {
protected:
    vboard::VrmController& Vrm() const { return Device<vboard::VrmController>("vrm"); }
    vboard::RailController& Rails() const { return Device<vboard::RailController>("rails"); }
    vboard::PchGpio& Gpio() const { return Device<vboard::PchGpio>("gpio"); }

    // Core voltage mode 1: the external core voltage is the one the host sees;
    // then step, when given, before the group is built.
    void ExternalCoreVoltage(std::function<void()> step = nullptr)
    {
        // The lambda holds its own copy of step, because it runs when the board is built, after
        // this function has returned. Field 0x140 is 320 in decimal, the field that a later test
        // reads back as 1.
        BeforeBuild([this, step] {
            SetFields(kSettings, { { 0x140, 1 } });
            if (step)
                step();
        });
    }
};

// An index counts 5 mV steps from 600 mV, so 221 values end at 1700 mV. The VID code counts the
// same steps from 245 mV: index 100 is 1100 mV, and (1100 - 245) / 5 = 171. As the VID alone can
// express that voltage, the offset register must keep the value it had.
TEST_F(ExternalVoltages, InManualModeASetWritesTheVidAndSpillsIntoTheOffsets)
{
    ExternalCoreVoltage();
    OnBoard({ "vrm_manual" }, [&] {
        ITEM_DESCRIPTOR const d = Info(kCoreVoltage);
        EXPECT_EQ(d.rangeStart, 600u);
        EXPECT_EQ(d.rangeStep, 5u);
        EXPECT_EQ(d.rangeCount, 221u);
        EXPECT_EQ(d.defaultValue, 0);

        uint8_t const offset = Vrm().Register(VrmRegister::CoreOffset);
        ASSERT_EQ(Set(kCoreVoltage, 100, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Vrm().Register(VrmRegister::CoreVid), 171);
        EXPECT_EQ(Vrm().Register(VrmRegister::CoreOffset), offset);
        EXPECT_TRUE(Vrm().Register(VrmRegister::CoreMode1) & 0x10);
        EXPECT_FALSE(Vrm().Register(VrmRegister::CoreMode2) & 0x20);
        EXPECT_EQ(Get(kCoreVoltage).value, 100);

        // Index 200 asks for 1600 mV, but the top VID code 255 gives 245 + 255 * 5 = 1520 mV. The
        // missing 80 mV become 16 offset steps, written alike to the main and the PS1 to PS3
        // registers, and the enable bit 0x20 has to come on with them.
        ASSERT_EQ(Set(kCoreVoltage, 200, SET_APPLY).status, STS_SUCCESS);
        for (auto reg : { VrmRegister::CoreOffset, VrmRegister::CoreOffsetPs1, VrmRegister::CoreOffsetPs2,
                 VrmRegister::CoreOffsetPs3 })
            EXPECT_EQ(Vrm().Register(reg), 16) << int(reg);
        EXPECT_TRUE(Vrm().Register(VrmRegister::CoreMode2) & 0x20);
        EXPECT_EQ(Vrm().Register(VrmRegister::CoreVid), 255);

        ASSERT_EQ(Set(kGraphicsVoltage, 200, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Vrm().Register(VrmRegister::GtOffset), 16);
        EXPECT_EQ(Vrm().Register(VrmRegister::GtOffsetPs1), 16);
        EXPECT_TRUE(Vrm().Register(VrmRegister::GtMode2) & 0x20);
        EXPECT_EQ(Vrm().Register(VrmRegister::GtVid), 255);
    });
}

TEST_F(ExternalVoltages, InManualModeAnEnabledOffsetAddsToTheVid)
{
    // These values stand in the registers before the group is built, so the read cannot rely on an
    // earlier Set. VID 171 is 1100 mV and 4 steps add 20 mV, which makes 1120 mV, or index 104.
    ExternalCoreVoltage([&] {
        Vrm().SetRegister(VrmRegister::CoreMode2, 0x20);
        Vrm().SetRegister(VrmRegister::CoreVid, 171);
        Vrm().SetRegister(VrmRegister::CoreOffset, 4);
    });
    OnBoard({ "vrm_manual" }, [&] { EXPECT_EQ(Get(kCoreVoltage).value, 104); });
}

TEST_F(ExternalVoltages, AManualSetReadsBackTheSameNowAndAtTheNextLoad)
{
    // The board starts with the offset enabled and 4 steps in it: a set below
    // the top VID code turns it off, one above turns it on again.
    ExternalCoreVoltage([&] {
        for (auto reg : { VrmRegister::CoreMode2, VrmRegister::GtMode2 })
            Vrm().SetRegister(reg, 0x20);
        for (auto reg : { VrmRegister::CoreOffset, VrmRegister::GtOffset })
            Vrm().SetRegister(reg, 4);
    });
    // clang-format off
    struct { int32_t index; bool offsetOn; } const cases[] = {
        { 100, false }, { 200, true }, { 184, false }, { 220, true }, { 0, false }, { 200, true },
    };
    // clang-format on
    OnBoard({ "vrm_manual" }, [&] {
        for (uint32_t id : { kCoreVoltage, kGraphicsVoltage }) {
            VrmRegister const mode2 = id == kCoreVoltage ? VrmRegister::CoreMode2 : VrmRegister::GtMode2;
            // The order matters, as each row has to undo what the one before it left. Index 184 is
            // exactly 1520 mV, VID 255 with no offset; if the 16 steps from index 200 stayed
            // enabled, it would read back as 200. Index 220 needs 36 steps. The final row leaves
            // both items at 200 for the reload.
            for (auto const& c : cases) {
                SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " index " << c.index);
                ASSERT_EQ(Set(id, c.index, SET_APPLY).status, STS_SUCCESS);
                EXPECT_EQ((Vrm().Register(mode2) & 0x20) != 0, c.offsetOn);
                ITEM_STATUS const got = Get(id);
                EXPECT_EQ(got.status, STS_SUCCESS);
                EXPECT_EQ(got.value, c.index);
            }
        }
    });
    // 200 is 1.600 V: VID 255 and 16 steps of offset, enabled.
    Reloaded([&] {
        EXPECT_EQ(Get(kCoreVoltage).value, 200);
        EXPECT_EQ(Get(kGraphicsVoltage).value, 200);
    });
}

// The start 0xFFFD85 is -635 as a 24-bit two's complement number, which is -127 steps of 5 mV. The
// register takes index - 127 as a signed byte: 126 gives -1 or 0xFF, 0 gives -127 or 0x81, and 132
// gives 5.
TEST_F(ExternalVoltages, InOffsetModeTheIndexIsTheSignedStepCountFromZero)
{
    ExternalCoreVoltage();
    OnBoard({ "vrm_offset" }, [&] {
        ITEM_DESCRIPTOR const d = Info(kCoreVoltage);
        EXPECT_EQ(d.rangeStart, 0xFFFD85u);
        EXPECT_EQ(d.rangeCount, 255u);
        EXPECT_EQ(d.defaultValue, 127);

        // clang-format off
        struct { int32_t index; uint8_t reg; } const cases[] = {
            { 127, 0x00 }, { 126, 0xFF }, { 0, 0x81 }, { 254, 0x7F }, { 132, 0x05 },
        };
        // clang-format on
        for (auto const& c : cases) {
            SCOPED_TRACE(c.index);
            ASSERT_EQ(Set(kCoreVoltage, c.index, SET_APPLY).status, STS_SUCCESS);
            for (auto reg : { VrmRegister::CoreOffset, VrmRegister::CoreOffsetPs3 })
                EXPECT_EQ(Vrm().Register(reg), c.reg);
            EXPECT_FALSE(Vrm().Register(VrmRegister::CoreMode1) & 0x10);
            // The offset stays enabled even at index 127, where the offset itself is zero.
            EXPECT_TRUE(Vrm().Register(VrmRegister::CoreMode2) & 0x20);
            EXPECT_EQ(Get(kCoreVoltage).value, c.index);
        }
        // 0x80 is -128, one step below the lowest index, and would come out as index -1. It reads
        // as 127, the zero offset, instead.
        Vrm().SetRegister(VrmRegister::CoreOffset, 0x80);
        EXPECT_EQ(Get(kCoreVoltage).value, 127);

        ASSERT_EQ(Set(kGraphicsVoltage, 126, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Vrm().Register(VrmRegister::GtOffset), 0xFF);
        EXPECT_EQ(Vrm().Register(VrmRegister::GtOffsetPs1), 0xFF);
    });
}

TEST_F(ExternalVoltages, ARegulatorSetOutsideTheRangeOrWithoutApplyProgramsNothing)
{
    ExternalCoreVoltage();
    OnBoard({ "vrm_offset" }, [&] {
        // Index 100 is valid, so the set without SET_APPLY succeeds but must not reach the
        // regulator. Index 255 is one past the last, 254. The counter catches a write even if it
        // stored the value already there.
        uint32_t const writes = Vrm().Writes();
        EXPECT_EQ(Set(kCoreVoltage, 100, SET_SAVE).status, STS_SUCCESS);
        for (int32_t index : { 255, -1, 1000 })
            EXPECT_EQ(Set(kCoreVoltage, index, SET_APPLY).status, STS_NOT_SUPPORT) << index;
        EXPECT_EQ(Vrm().Writes(), writes);
        EXPECT_EQ(Field(kSettings, 320), 1u) << "nothing is saved";
    });
}

TEST_F(ExternalVoltages, ARegulatorThatDoesNotAnswerIsAFailure)
{
    ExternalCoreVoltage();
    OnBoard({}, [&] {
        vboard::SetFault("smbus.fail_address", "32");
        EXPECT_EQ(Get(kCoreVoltage).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kCoreVoltage, 127, SET_APPLY).status, STS_NOT_SUPPORT);
    });

    // The mode cannot be read at load: the item's range and registers are unknown.
    ExternalCoreVoltage([] { vboard::SetFault("smbus.fail_address", "32"); });
    OnBoard({}, [&] {
        // Lifting the fault after the load does not bring the item back, since its mode was not
        // learned while the group was built. A set must still be refused without a register write.
        vboard::SetFault("smbus.fail_address", "null");
        uint32_t const writes = Vrm().Writes();
        EXPECT_EQ(Get(kCoreVoltage).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kCoreVoltage, 127, SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Vrm().Writes(), writes);
    });
}

// The distance is stored as a sign bit and a magnitude, not in two's complement. From base index
// 40, index 30 is -10, stored as 0x80 | 0x0A = 0x8A, and index 0 is -40, stored as 0xA8.
TEST_F(ExternalVoltages, ARailRegisterHoldsTheSignedDistanceFromTheBaseIndex)
{
    OnBoard({}, [&] {
        // clang-format off
        struct { int32_t index; uint8_t reg; } const cases[] = {
            { 40, 0x00 }, { 30, 0x8A }, { 50, 0x0A }, { 0, 0xA8 }, { 160, 0x78 },
        };
        // clang-format on
        for (auto const& c : cases) {
            SCOPED_TRACE(c.index);
            ASSERT_EQ(Set(kDramVoltage, c.index, SET_APPLY).status, STS_SUCCESS);
            EXPECT_EQ(Rails().Register(vboard::RailRegister::Dram), c.reg);
            EXPECT_EQ(Get(kDramVoltage).value, c.index);
        }
        EXPECT_EQ(Field(kSettings, 388, 2), 0u) << "saved only with SET_SAVE";

        // This rail's base index is 30, so index 0 is -30: 0x80 | 0x1E = 0x9E. Adding one to the
        // saved index keeps a saved 0 distinct from a field that still holds zero.
        ASSERT_EQ(Set(kCpuInputVoltage, 0, SET_SAVE | SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Rails().Register(vboard::RailRegister::CpuInput), 0x9E);
        EXPECT_EQ(Field(kSettings, 368, 2), 1u) << "the field holds the index plus one";
    });
}

TEST_F(ExternalVoltages, ARailSetOutsideTheRangeOrToADeadControllerIsRefused)
{
    OnBoard({}, [&] {
        uint32_t const writes = Rails().Writes();
        // Index 161 is one past the last, 160. The refusal has to cover both flags, so neither the
        // rail register nor the settings field may change.
        EXPECT_EQ(Set(kDramVoltage, 161, SET_SAVE | SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kDramVoltage, -1, SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Rails().Writes(), writes);
        EXPECT_EQ(Field(kSettings, 388, 2), 0u);

        vboard::SetFault("smbus.fail_address", "16");
        EXPECT_EQ(Get(kDramVoltage).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kDramVoltage, 41, SET_APPLY).status, STS_NOT_SUPPORT);
    });
}

TEST_F(ExternalVoltages, ATwoLevelRailIsRaisedByDrivingItsPadHigh)
{
    OnBoard({}, [&] {
        EXPECT_EQ(Get(kSmallRail).value, 0);
        ASSERT_EQ(Set(kSmallRail, 1, SET_SAVE | SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSettings, 378, 2), 2u);
        EXPECT_TRUE(Gpio().DrivesHigh(kSmallRailPad));
        EXPECT_EQ(Gpio().RailMv(kSmallRailPad), 1900);
        EXPECT_EQ(Get(kSmallRail).value, 1);

        ASSERT_EQ(Set(kSmallRail, 0, SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(Gpio().Dw0(kSmallRailPad) & 0x300u, 0x200u) << "an input with its output off";
        EXPECT_EQ(Gpio().RailMv(kSmallRailPad), 1800);
        EXPECT_EQ(Get(kSmallRail).value, 0);
        // The last set carried SET_APPLY alone, so the field keeps 2, the saved index 1 plus one,
        // although the pad is back at index 0.
        EXPECT_EQ(Field(kSettings, 378, 2), 2u);

        // Counted after the two accepted sets, so an equal count later shows that the refused ones
        // did not touch the pad.
        uint32_t const writes = Gpio().WriteCount(kSmallRailPad);
        EXPECT_EQ(Set(kSmallRail, 2, SET_APPLY | SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Set(kSmallRail, -1, SET_APPLY).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Gpio().WriteCount(kSmallRailPad), writes);
    });
}

} // namespace
