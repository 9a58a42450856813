#include <gtest/gtest.h>

#include <cstdio>

#include "plugin/items/cpu/cpu_flags.h"
#include "tests/plugin/items/cpu/cpu_group.h"
#include "tests/plugin/items/expected_catalogue.h"

namespace {

class CpuChain : public cpu_testing::CpuGroup {};

TEST_F(CpuChain, BuildsEveryItemAndRegistersTheSupportedOnesInOrder)
{
    // Core voltage mode 0: the adaptive core voltage, not the external one.
    OnBoard({}, [&] {
        unsigned built = 0;
        for (auto const& slot : kItemSlots)
            if ((slot.id >> 24) == 0x03 && g_itemTable[&slot - kItemSlots])
                ++built;
        EXPECT_EQ(built, 55u);

        std::vector<const item_testing::Expected*> const catalogue = item_testing::CatalogueOfGroup(0x03);
        std::vector<uint32_t> expected;
        for (auto const* item : catalogue)
            if (item->id != 0x03020012)
                expected.push_back(item->id);
        std::vector<uint32_t> registered;
        for (auto const& r : qelma::Registered()) {
            ITEM_DESCRIPTOR d = {};
            r.info(&d);
            registered.push_back(d.id);
        }
        EXPECT_EQ(registered, expected);

        // Private items are neither traced nor registered; every named item is.
        std::vector<std::string> lines;
        for (auto const& line : kernel32::DebugOutput())
            if (line.rfind("to initialize item", 0) == 0 || line.rfind("register ", 0) == 0)
                lines.push_back(line);
        std::vector<std::string> want;
        char text[64];
        for (uint32_t id : expected) {
            if (id == 0x03020015) {
                std::snprintf(text, sizeof text, "to initialize item %08X\r\n", 0x03020012);
                want.push_back(text);
                std::snprintf(text, sizeof text, "register internal item %08X\r\n", 0x03020012);
                want.push_back(text);
            }
            std::snprintf(text, sizeof text, "to initialize item %08X\r\n", id);
            want.push_back(text);
            std::snprintf(text, sizeof text, "register item %08X\r\n", id);
            want.push_back(text);
        }
        EXPECT_EQ(lines, want);

        for (auto const* want : catalogue)
            if (want->id != 0x03020012)
                item_testing::ExpectDescriptor(Info(want->id), *want);

        // Private items carry their id alone.
        ITEM_DESCRIPTOR d = {};
        Item(0x03FF0090)->GetInfo(&d);
        EXPECT_EQ(d.id, 0x03FF0090u);
        EXPECT_EQ(d.name, nullptr);
        EXPECT_EQ(d.flags | d.rangeCount | d.rangeStep, 0u);

        EXPECT_EQ(Get(0x030600A0).status, STS_SUCCESS);
        EXPECT_EQ(Set(0x030600A0, 1, SET_SAVE).status, STS_NOT_IMPLEMENTED);
    });
}

TEST_F(CpuChain, TheCoreVoltageModeChoosesBetweenTheAdaptiveAndTheExternalItem)
{
    // clang-format off
    struct { uint32_t mode; bool adaptive; bool external; } const cases[] = {
        { 0, true,  false },
        { 1, false, true  },
        { 2, false, true  },
        { 3, true,  false },
        { 7, true,  true  },
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        BeforeBuild([&] { SetFields(cpu_testing::kSettings, { { 0x140, c.mode } }); });
        OnBoard({}, [&] {
            EXPECT_EQ(Registered(0x030D0012), c.adaptive);
            EXPECT_EQ(Registered(0x03020012), c.external);
            // Either way the external item knows the regulator's range.
            EXPECT_EQ(Info(0x03020012).rangeCount, 255u);
        });
    }
}

TEST_F(CpuChain, WithoutIntegratedGraphicsNeitherGraphicsItemIsRegistered)
{
    OnBoard({ "no_igd" }, [&] {
        EXPECT_FALSE(Registered(0x03010060));
        EXPECT_FALSE(Registered(0x03020061));
        // Without integrated graphics the ratio counts as locked too, so a value of 1 here does
        // not by itself mean a locked processor.
        EXPECT_EQ(GtRatioLocked, 1);
        EXPECT_EQ(IGD_OR_OGD, 0);
        // An item built after the missing graphics frequency is still there, so one unsupported
        // item does not end the chain.
        EXPECT_TRUE(Registered(0x03020015));
    });
}

TEST_F(CpuChain, IntegratedGraphicsWithRatioOverclockingIsPublishedUnlocked)
{
    OnBoard({ "unlocked" }, [&] {
        EXPECT_TRUE(Registered(0x03010060));
        EXPECT_TRUE(Registered(0x03020061));
        EXPECT_EQ(GtRatioLocked, 0);
        EXPECT_EQ(IGD_OR_OGD, 1);
    });
}

TEST_F(CpuChain, ALockedProcessorHidesTheCacheRatioAndLocksTheGraphicsRatio)
{
    OnBoard({ "locked" }, [&] {
        // The two ratios react differently to a lock: the cache ratio disappears from the host's
        // view, while the graphics ratio stays visible and becomes read-only.
        EXPECT_FALSE(Registered(0x030600FD));
        EXPECT_TRUE(Registered(0x03010060));
        EXPECT_TRUE(Info(0x03010060).flags & ITEM_FLAG_READ_ONLY);
        EXPECT_EQ(GtRatioLocked, 1);
    });
}

TEST_F(CpuChain, WithoutEfficientCoresTheL2VoltageIsNotRegistered)
{
    OnBoard({ "no_ecores" }, [&] {
        EXPECT_FALSE(Registered(0x030D0023));
        // Only the L2 voltage drops out. The item 0x030600F5 stays registered with an empty range,
        // so code that walks the items must cope with a range count of 0.
        EXPECT_TRUE(Registered(0x030600F5));
        EXPECT_EQ(Info(0x030600F5).rangeCount, 0u);
        EXPECT_EQ(Info(0x030600F0).rangeCount, 8u);
    });
}

} // namespace
