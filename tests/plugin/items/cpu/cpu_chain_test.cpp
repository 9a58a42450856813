/*
 * Builds the whole CPU group on differently equipped boards and checks which items exist, which
 * are registered with the host, in what order, and with what descriptors. An item can be built and
 * still stay unregistered, so the tests look at the item table, the registrations and the debug
 * trace separately. Board variants and one settings byte decide the outcome before the chain runs;
 * the bodies then only read the result. The id lists follow build order, so reordering the chain
 * means reordering them.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "plugin/items/cpu/cpu_flags.h"
#include "tests/plugin/items/cpu/cpu_group.h"

namespace {

using cpu_testing::SetNvramFields;

class CpuChain : public cpu_testing::CpuGroup {};

constexpr uint32_t RO = ITEM_FLAG_READ_ONLY;
constexpr uint32_t MON = ITEM_FLAG_MONITOR;
constexpr uint32_t RT = ITEM_FLAG_RUNTIME;

// The items whose descriptors their constructors leave as the catalogue gives them.
// clang-format off
const ITEM_DESCRIPTOR kFixedDescriptors[] = {
    { 0x030600A0, nullptr,                        RO,  0,    0,          0,     0     },
    { 0x03010011, "BCLK Frequency",               RO,  6000, 0xFF009C40, 10,    49801 },
    { 0x030600F9, "Default Performance Core Ratio", MON, 0,  8,          1,     76    },
    { 0x030D0012, "CPU Core Voltage(Adaptive)",   RT,  0,    0,          0,     0     },
    { 0x030D0022, "CPU System Agent Voltage(Adaptive)", RT, 0, 0,        0,     0     },
    { 0x030D0023, "CPU L2 Voltage(Adaptive)",     RT,  0,    0,          0,     0     },
    { 0x03020015, "DRAM Voltage",                 RT,  40,   0xFE0186A0, 500,   161   },
    { 0x03020034, "CPU Input Voltage",            RT,  30,   0xFE0249F0, 1000,  61    },
    { 0x03020035, "CPU 1.8V Small Rail",          RT,  0,    0xFE02BF20, 10000, 2     },
    { 0x03020036, "PLL Termination Voltage",      RT,  25,   0xFE013880, 1000,  101   },
    { 0x03020037, "PCH Core Voltage",             RT,  0,    0xFE014050, 10000, 2     },
    { 0x03020038, "PCH 1.05V Primary Voltage",    RT,  0,    0xFE019A28, 10000, 2     },
    { 0x03020039, "PCH 1.8V Primary Voltage",     RT,  0,    0xFE02BF20, 10000, 2     },
};
// clang-format on

// The named items in build order.
const uint32_t kNamedItems[] = {
    0x03010011, 0x03010060, 0x030600F0, 0x030600F5, 0x030600F9, 0x03060013, 0x03060015,
    0x030600FD, 0x03060F0A, 0x030D0012, 0x030D0022, 0x030D0023, 0x03020012, 0x03020015,
    0x03020034, 0x03020035, 0x03020036, 0x03020037, 0x03020038, 0x03020039, 0x03020061,
};

TEST_F(CpuChain, BuildsEveryItemAndRegistersTheSupportedOnesInOrder)
{
    // Core voltage mode 0: the adaptive core voltage, not the external one.
    OnBoard({}, [&] {
        unsigned built = 0;
        // The slot and the item table run in parallel, so the slot's position is also the item's
        // index. The loop has to take slots by reference, as a copy's address would give no
        // position.
        for (auto const& slot : kItemSlots)
            if ((slot.id >> 24) == 0x03 && g_itemTable[&slot - kItemSlots])
                ++built;
        EXPECT_EQ(built, 55u);

        // The first registered item has no name and is therefore not in kNamedItems. With core
        // voltage mode 0 the external core voltage stays out, which leaves 1 + 20 = 21
        // registrations.
        std::vector<uint32_t> expected { 0x030600A0 };
        for (uint32_t id : kNamedItems)
            if (id != 0x03020012)
                expected.push_back(id);
        std::vector<uint32_t> registered;
        for (auto const& r : qelma::Registered()) {
            // Registration hands over a callback, not an id, so the id has to be asked for through
            // a zeroed descriptor.
            ITEM_DESCRIPTOR d = {};
            r.info(&d);
            registered.push_back(d.id);
        }
        // Comparing whole vectors catches a wrong order, a duplicate and an extra item as well as
        // a missing one.
        EXPECT_EQ(registered, expected);

        // Private items are neither traced nor registered; every named item is.
        std::vector<std::string> lines;
        // rfind with position 0 matches only at the start of the line, which makes it a prefix
        // test; other trace output is passed over.
        for (auto const& line : kernel32::DebugOutput())
            if (line.rfind("to initialize item", 0) == 0 || line.rfind("register ", 0) == 0)
                lines.push_back(line);
        std::vector<std::string> want;
        char text[64];
        for (uint32_t id : expected) {
            // The external core voltage is built just before the DRAM voltage, so its two lines go
            // in here. It is traced as internal because it was built but not registered.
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

        for (auto const& want : kFixedDescriptors) {
            SCOPED_TRACE(testing::Message() << std::hex << want.id);
            ITEM_DESCRIPTOR const d = Info(want.id);
            // The nameless item needs its own branch: its name must be a null pointer, not an
            // empty string.
            if (want.name)
                EXPECT_STREQ(d.name, want.name);
            else
                EXPECT_EQ(d.name, nullptr);
            EXPECT_EQ(d.flags, want.flags);
            EXPECT_EQ(d.defaultValue, want.defaultValue);
            EXPECT_EQ(d.rangeStart, want.rangeStart);
            EXPECT_EQ(d.rangeStep, want.rangeStep);
            EXPECT_EQ(d.rangeCount, want.rangeCount);
            EXPECT_EQ(d.optionNames, nullptr);
        }

        // Private items carry their id alone.
        ITEM_DESCRIPTOR d = {};
        Item(0x03FF0090)->GetInfo(&d);
        EXPECT_EQ(d.id, 0x03FF0090u);
        EXPECT_EQ(d.name, nullptr);
        // The OR is zero only if all three fields are zero.
        EXPECT_EQ(d.flags | d.rangeCount | d.rangeStep, 0u);

        EXPECT_EQ(Get(0x030600A0).status, STS_SUCCESS);
        // The item can be read but has no set, which is reported with a status of its own and not
        // as an unsupported value.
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
        // The mode byte is written after the board is made and before the chain runs, because the
        // choice is made while the items are built. Each pass replaces the step stored by the pass
        // before.
        BeforeBuild([&] { SetNvramFields(cpu_testing::kSettings, { { 0x140, uint8_t(c.mode) } }); });
        OnBoard({}, [&] {
            // Mode 7 is the case that shows the two are not strict opposites: both items are
            // registered there.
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
