// Groups 0x10 and 0x13 as the host sees them: the chains' items in order,
// their descriptors, and their answers on the board's firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_chains.h"
#include "tests/plugin/hw/setup_board.h"

namespace {

using namespace setup_testing;

// One row is what an item's descriptor must say. An item with a null name is expected to show
// none, and an empty options list means that the descriptor offers no option names, even where its
// range has two steps.
struct Expected {
    uint32_t id;
    const char* name;
    uint32_t flags;
    int32_t defaultValue;
    uint32_t rangeStep;
    uint32_t rangeCount;
    std::vector<std::string> options;
};

// clang-format off
const Expected kBootItems[] = {
    { 0x100600A0, nullptr,              ITEM_FLAG_READ_ONLY, 0, 0, 0, {} },
    { 0x10070002, "Enter Bios Setting", 0,                   0, 1, 2, {} },
    { 0x10080003, "Fast Boot",          0,                   0, 0, 2, { "Disabled", "Auto" } },
    { 0x10080004, "Boot mode afer G3",  0,                   0, 0, 2, { "Normal Boot", "Fast Boot" } },
};
const Expected kLedItems[] = {
    { 0x13060040, "RGB LED S0 Switch",  0,                   1, 1, 2, {} },
    { 0x13060044, "RGB LED S5 Switch",  0,                   1, 1, 2, {} },
};
// clang-format on

ITEM_STATUS Call(ItemGetCallback callback, int32_t value = 0, uint32_t setFlags = 0)
{
    // Everything except the value and the flags starts at zero, and the callback answers in the
    // same structure, so the copy returned holds its status and value.
    ITEM_STATUS status = {};
    status.value = value;
    status.setFlags = setFlags;
    callback(&status);
    return status;
}

// Runs the two chains on the test's board; the host's view comes back.
std::vector<qelma::Registration> BuildChains()
{
    qelma::ClearRegistrations();
    kernel32::ClearDebugOutput();
    // The order fixes the indexes used by the tests: 0 is the header, 1 Enter Bios Setting, 2 Fast
    // Boot, 3 the mode after G3, and 4 and 5 the S0 and S5 LED switches. A new item in the boot
    // chain shifts those behind it.
    RunItemChain(kBootChain);
    RunItemChain(kLedChain);
    return qelma::Registered();
}

class BootItems : public SetupBoard {};

TEST_F(BootItems, TheChainsBuildAndRegisterTheirItemsInOrder)
{
    InFreshProcess([] {
        auto const registered = BuildChains();
        std::vector<Expected> all(std::begin(kBootItems), std::end(kBootItems));
        all.insert(all.end(), std::begin(kLedItems), std::end(kLedItems));
        // Fatal, because the loop below indexes the registrations by the rows of the expected
        // list.
        ASSERT_EQ(registered.size(), all.size());

        std::vector<std::string> expectedTrace;
        for (size_t i = 0; i < all.size(); ++i) {
            auto const& want = all[i];
            SCOPED_TRACE(want.id);
            char line[64];
            // Each item is initialized and registered before the next one starts, so the two lines
            // alternate instead of forming two blocks.
            std::snprintf(line, sizeof line, "to initialize item %08X\r\n", want.id);
            expectedTrace.push_back(line);
            std::snprintf(line, sizeof line, "register item %08X\r\n", want.id);
            expectedTrace.push_back(line);

            ITEM_DESCRIPTOR d = {};
            registered[i].info(&d);
            EXPECT_EQ(d.id, want.id);
            // A null name and an empty one count as equal here; EXPECT_STREQ alone would tell them
            // apart.
            EXPECT_STREQ(d.name ? d.name : "", want.name ? want.name : "");
            EXPECT_EQ(d.flags, want.flags);
            EXPECT_EQ(d.defaultValue, want.defaultValue);
            EXPECT_EQ(d.rangeStart, 0u);
            EXPECT_EQ(d.rangeStep, want.rangeStep);
            EXPECT_EQ(d.rangeCount, want.rangeCount);
            std::vector<std::string> options;
            // The pointer is tested as well as the count, since the range items have a rangeCount
            // of 2 but no option names to index.
            for (uint32_t k = 0; d.optionNames && k < d.rangeCount; ++k)
                options.push_back(d.optionNames[k]);
            EXPECT_EQ(options, want.options);
        }
        EXPECT_EQ(kernel32::DebugOutput(), expectedTrace);
    });
}

TEST_F(BootItems, FastBootOptionsAreFieldsOfSetup)
{
    InFreshProcess([] {
        auto const r = BuildChains();
        ITEM_STATUS const fastBoot = Call(r[2].get);
        // Byte 1 of Setup is 0 on a new board, which is also the item's default, so the default
        // flag is set; after a set to 1 the status further down is plain success.
        EXPECT_EQ(fastBoot.status, STS_SUCCESS | STS_IS_DEFAULT);
        EXPECT_EQ(fastBoot.value, 0);

        EXPECT_EQ(Call(r[2].set, 1, SET_SAVE).status, STS_SUCCESS);
        EXPECT_EQ(Call(r[3].set, 1, SET_SAVE).status, STS_SUCCESS);
        // Read after both sets: the two items share one variable, so the second write must not
        // bring back the old value of byte 0x01.
        auto const setup = VariableData("Setup", kSetupGuidText);
        EXPECT_EQ(setup.at(0x01), 1);
        EXPECT_EQ(setup.at(0xCFA), 1);
        ITEM_STATUS const afterG3 = Call(r[3].get);
        EXPECT_EQ(afterG3.status, STS_SUCCESS);
        EXPECT_EQ(afterG3.value, 1);
    });
}

TEST_F(BootItems, EnterBiosSettingSetsBitZeroAndKeepsTheOthers)
{
    // 0xA4 leaves bit 0 clear and sets others, and the second byte is not zero either, so a write
    // that replaces the value instead of adding the bit fails the comparison.
    SetVariableByte("OsIndications", kGlobalGuidText, 0, 0xA4);
    SetVariableByte("OsIndications", kGlobalGuidText, 1, 0x77);
    InFreshProcess([] {
        auto const r = BuildChains();
        EXPECT_EQ(Call(r[1].get).status, STS_NOT_IMPLEMENTED);
        // 0xA4 becomes 0xA5 on the first pass. The later passes start with the bit already set and
        // must leave it so; 0x100 adds a value whose low byte is 0.
        for (int32_t value : { 0, 1, 0x100 }) {
            SCOPED_TRACE(value);
            EXPECT_EQ(Call(r[1].set, value, 0).status, STS_SUCCESS) << "any value, any flags";
            auto const indications = VariableData("OsIndications", kGlobalGuidText);
            EXPECT_EQ(indications, (std::vector<uint8_t> { 0xA5, 0x77, 0, 0, 0, 0, 0, 0 }));
        }
    });
}

TEST_F(BootItems, EnterBiosSettingWithoutAMailboxFailsAndChangesNothing)
{
    InFreshProcess([] {
        auto const r = BuildChains();
        // Added once the chains are built, so only the set meets the missing mailbox. The check
        // after it looks at the board's variable directly and does not need the mailbox.
        vboard::AddMapFault(kRamb, 1);
        EXPECT_EQ(Call(r[1].set, 1, SET_SAVE).status, STS_NOT_SUPPORT);
        EXPECT_EQ(VariableData("OsIndications", kGlobalGuidText).at(0), 0);
    });
}

TEST_F(BootItems, TheLedSwitchesReadTheirFieldOnceAtConstruction)
{
    // Byte 3 belongs to the S0 switch and byte 4 to the S5 switch. They are written before the
    // chains are built because the items take their values at that moment.
    SetVariableByte("SetupLedData", kSetupGuidText, 3, 2);
    SetVariableByte("SetupLedData", kSetupGuidText, 4, 1);
    InFreshProcess([] {
        auto const r = BuildChains();
        // Taken after construction, so the equality below shows that neither get made a mailbox
        // request.
        uint32_t const reads = vboard::SetupMailboxCounts().served;
        EXPECT_EQ(Call(r[4].get).value, 1) << "code 2";
        EXPECT_EQ(Call(r[5].get).value, 0) << "code 1";
        EXPECT_EQ(vboard::SetupMailboxCounts().served, reads);

        EXPECT_EQ(Call(r[4].set, 0).status, STS_SUCCESS);
        // The stored code is one more than the item's value: setting 0 stores 1, just as code 2
        // was read as 1 above.
        EXPECT_EQ(VariableData("SetupLedData", kSetupGuidText).at(3), 1);
    });
}

TEST_F(BootItems, ALedSetWithoutTheLockFailsThroughTheCallback)
{
    InFreshProcess([] {
        auto const r = BuildChains();
        // The lock is held only after the chains are built, so that construction is over and the
        // set alone has to do without it.
        vboard::FirmwareHoldGlobalLock(std::nullopt);
        EXPECT_EQ(Call(r[4].set, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(VariableData("SetupLedData", kSetupGuidText).at(3), 0);
        auto const trace = kernel32::DebugOutput();
        ASSERT_FALSE(trace.empty());
        // The item itself left no status; the callback traced that and answered STS_NOT_SUPPORT
        // for it, so the host still gets a failure.
        EXPECT_EQ(trace.back(), "item 13060040 gave no status\r\n");
    });
}

} // namespace
