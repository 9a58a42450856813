// Groups 0x10 and 0x13 as the host sees them: the chains' items in order,
// their descriptors, and their answers on the board's firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/qelma/qelma_host.h"
#include "tests/plugin/items/expected_catalogue.h"
#include "tests/plugin/items/item_fixture.h"

namespace {

using item_testing::kLedData;
using item_testing::kOsIndications;
using item_testing::kSetup;

constexpr uint32_t kEnterBiosSetting = 0x10070002;
constexpr uint32_t kFastBoot = 0x10080003;
constexpr uint32_t kAfterG3 = 0x10080004;
constexpr uint32_t kLedS0 = 0x13060040;
constexpr uint32_t kLedS5 = 0x13060044;

// The mailbox window, which a map fault cuts off.
constexpr uint64_t kRamb = 0x7FE00000;

class BootItems : public item_testing::ItemGroupTest {
protected:
    BootItems()
        : ItemGroupTest({ kBootChain, kLedChain })
    {
    }

    // A variable's bytes as the store holds them.
    [[nodiscard]] static std::vector<uint8_t> Bytes(const item_testing::Variable& variable)
    {
        auto v = vboard::GetNvramVariable(variable.name, *vboard::ParseGuid(variable.guid));
        return v ? v->data : std::vector<uint8_t>();
    }
};

TEST_F(BootItems, TheChainsBuildAndRegisterTheirItemsInOrder)
{
    OnBoard([&] {
        auto const registered = qelma::Registered();
        std::vector<const item_testing::Expected*> all = item_testing::CatalogueOfGroup(0x10);
        for (const item_testing::Expected* led : item_testing::CatalogueOfGroup(0x13))
            all.push_back(led);
        ASSERT_EQ(registered.size(), all.size());

        std::vector<std::string> expectedTrace;
        for (size_t i = 0; i < all.size(); ++i) {
            auto const& want = *all[i];
            char line[64];
            std::snprintf(line, sizeof line, "to initialize item %08X\r\n", want.id);
            expectedTrace.push_back(line);
            std::snprintf(line, sizeof line, "register item %08X\r\n", want.id);
            expectedTrace.push_back(line);

            ITEM_DESCRIPTOR d = {};
            registered[i].info(&d);
            EXPECT_EQ(d.id, want.id);
            item_testing::ExpectDescriptor(d, want);
        }
        EXPECT_EQ(kernel32::DebugOutput(), expectedTrace);
    });
}

TEST_F(BootItems, FastBootOptionsAreFieldsOfSetup)
{
    OnBoard([&] {
        ITEM_STATUS const fastBoot = Get(kFastBoot);
        EXPECT_EQ(fastBoot.status, STS_SUCCESS | STS_IS_DEFAULT);
        EXPECT_EQ(fastBoot.value, 0);

        EXPECT_EQ(Set(kFastBoot, 1, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Set(kAfterG3, 1, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Field(kSetup, 0x01), 1u);
        EXPECT_EQ(Field(kSetup, 0xCFA), 1u);
        ITEM_STATUS const afterG3 = Get(kAfterG3);
        EXPECT_EQ(afterG3.status, STS_SUCCESS);
        EXPECT_EQ(afterG3.value, 1);
    });
}

TEST_F(BootItems, EnterBiosSettingSetsBitZeroAndKeepsTheOthers)
{
    BeforeBuild([] { SetFields(kOsIndications, { { 0, 0xA4 }, { 1, 0x77 } }); });
    OnBoard([&] {
        EXPECT_EQ(Get(kEnterBiosSetting).status, STS_NOT_IMPLEMENTED);
        for (int32_t value : { 0, 1, 0x100 }) {
            SCOPED_TRACE(value);
            EXPECT_EQ(Set(kEnterBiosSetting, value, 0).status, STS_SUCCESS) << "any value, any flags";
            EXPECT_EQ(Bytes(kOsIndications), (std::vector<uint8_t> { 0xA5, 0x77, 0, 0, 0, 0, 0, 0 }));
        }
    });
}

TEST_F(BootItems, EnterBiosSettingWithoutAMailboxFailsAndChangesNothing)
{
    OnBoard([&] {
        vboard::AddMapFault(kRamb, 1);
        EXPECT_EQ(Set(kEnterBiosSetting, 1, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Field(kOsIndications, 0), 0u);
    });
}

TEST_F(BootItems, TheLedSwitchesReadTheirFieldOnceAtConstruction)
{
    BeforeBuild([] { SetFields(kLedData, { { 3, 2 }, { 4, 1 } }); });
    OnBoard([&] {
        uint32_t const reads = vboard::SetupMailboxCounts().served;
        EXPECT_EQ(Get(kLedS0).value, 1) << "code 2";
        EXPECT_EQ(Get(kLedS5).value, 0) << "code 1";
        EXPECT_EQ(vboard::SetupMailboxCounts().served, reads);

        EXPECT_EQ(Set(kLedS0, 0).status, STS_SUCCESS);
        EXPECT_EQ(Field(kLedData, 3), 1u);
    });
}

TEST_F(BootItems, ALedSetWithoutTheLockFailsThroughTheCallback)
{
    OnBoard([&] {
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        EXPECT_EQ(Set(kLedS0, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(Field(kLedData, 3), 0u);
        auto const trace = kernel32::DebugOutput();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "item 13060040 gave no status\r\n");
    });
}

} // namespace
