// Group 0x11 on the board: "Watch Dog Timer" switches the Super I/O
// watchdog at once and reports no failure.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/nexd/devices/super_io.h"
#include "tests/plugin/items/expected_catalogue.h"
#include "tests/plugin/items/item_fixture.h"

namespace {

constexpr uint32_t kHeader = 0x110600A0;
constexpr uint32_t kWatchdog = 0x11060007;

using Access = std::tuple<char, uint8_t, uint8_t, uint8_t>; // 'R'/'W', device, register, value

class WatchdogGroup : public item_testing::ItemGroupTest {
protected:
    WatchdogGroup()
        : ItemGroupTest({ kWatchdogChain })
    {
    }

    vboard::SuperIo& Sio() const { return Device<vboard::SuperIo>("super_io"); }

    // Each entry includes the value, so the lists below show what was read and what was written
    // back. Selections of a logical device (register 0x07) are left out, as the entry already
    // names its device.
    std::vector<Access> Accesses() const
    {
        std::vector<Access> out;
        for (const auto& a : Sio().Log()) {
            if (a.reg != 0x07)
                out.emplace_back(a.write ? 'W' : 'R', a.ldn, a.reg, a.value);
        }
        return out;
    }
};

TEST_F(WatchdogGroup, TheGroupIsItsHeaderAndTheTimer)
{
    OnBoard([&] {
        ASSERT_EQ(RegisteredIds(), (std::vector<uint32_t> { kHeader, kWatchdog }));
        for (const item_testing::Expected* want : item_testing::CatalogueOfGroup(0x11))
            item_testing::ExpectDescriptor(Info(want->id), *want);
        EXPECT_EQ(Get(kHeader).status, STS_SUCCESS);
        EXPECT_EQ(Get(kWatchdog).status, STS_NOT_IMPLEMENTED);
    });
}

TEST_F(WatchdogGroup, ASetSwitchesTheWatchdogWithTheLowByte)
{
    OnBoard([&] {
        vboard::SuperIo& chip = Sio();
        chip.SetReg(0x0D, 0xF0, 0xFF);
        chip.SetReg(0x08, 0x30, 0x82);
        chip.ClearLog();

        EXPECT_EQ(Set(kWatchdog, 0x105).status, STS_SUCCESS);
        // Five configuration sequences, each entered and left by itself.
        const std::vector<Access> on = { { 'R', 0x0D, 0xF0, 0xFF }, { 'W', 0x0D, 0xF0, 0xEF }, { 'R', 0x08, 0x30, 0x82 },
            { 'W', 0x08, 0x30, 0x92 }, { 'W', 0x08, 0xF9, 0x05 } };
        EXPECT_EQ(Accesses(), on);
        EXPECT_FALSE(chip.InConfigMode());
        EXPECT_TRUE(chip.WatchdogRunning());
        EXPECT_EQ(chip.WatchdogCount(), 5);

        // 0x100 has a low byte of 0: off, other bits kept.
        chip.ClearLog();
        EXPECT_EQ(Set(kWatchdog, 0x100, SET_SAVE).status, STS_SUCCESS);
        const std::vector<Access> off = { { 'R', 0x0D, 0xF0, 0xEF }, { 'W', 0x0D, 0xF0, 0xE7 }, { 'R', 0x08, 0x30, 0x92 },
            { 'W', 0x08, 0x30, 0x82 }, { 'W', 0x08, 0xF9, 0x00 } };
        EXPECT_EQ(Accesses(), off);
        EXPECT_FALSE(chip.WatchdogRunning());
    });
}

TEST_F(WatchdogGroup, AChipThatDoesNotAnswerIsNotNoticed)
{
    OnBoard([&] {
        vboard::SetFault("super_io.absent", "true");
        EXPECT_EQ(Set(kWatchdog, 30).status, STS_SUCCESS);
        vboard::SetFault("super_io.absent", "null");
        EXPECT_FALSE(Sio().WatchdogRunning());
    });
}

} // namespace
