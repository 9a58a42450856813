// The whole catalogue as a host sees it after loading the built plug-in on a
// board of a kind: every registered item in build order with its descriptor,
// each group opened by its header, and exactly the items that the board's
// processor, graphics and firmware settings leave out.
//
// The plug-in's attach routine runs once per process, so every board is
// loaded in a forked child of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/control.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_records.h"
#include "tests/common/fresh_process.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/plugin/items/expected_catalogue.h"

namespace {

using item_testing::Expected;
using item_testing::ExpectDescriptor;
using item_testing::Hex;
using item_testing::kCatalogue;
using item_testing::RO;
using item_testing::RT;

// The groups in the order their chains run.
const uint8_t kGroups[] = { 0x00, 0x03, 0x04, 0x06, 0x09, 0x0B, 0x0E, 0x10, 0x11, 0x13 };

// The two core voltage items, of which modes 0 to 3 register one: modes 0 and 3 leave out the
// first, modes 1 and 2 the adaptive one. Mode 4 keeps both.
constexpr uint32_t kCoreVoltage = 0x03020012;
constexpr uint32_t kCoreVoltageAdaptive = 0x030D0012;

// Replaces an item's whole flags value on one board instead of adding to it, so a row has to
// repeat the flags that stay.
struct FlagChange {
    uint32_t id;
    uint32_t flags;
};

// One kind of board and how its catalogue differs from the full one. Anything not listed in hidden
// or flags must match kCatalogue exactly, so a new item needs a row there and an entry in hidden
// for each board that leaves it out.
struct BoardCase {
    // Becomes the last part of the test's name, so it must be unique and consist of letters and
    // digits or underscores, as gtest requires of parameter names.
    const char* label;
    // Board variant names, composed into one patch in this order. An empty list leaves the patch
    // an empty object.
    std::vector<const char*> variants;
    std::set<uint32_t> hidden; // built, traced as internal, not registered
    std::vector<FlagChange> flags = {};
};

// Board cases other than the core voltage modes add mode 4, so that only
// their own differences from the full catalogue remain.
const BoardCase kBoards[] = {
    { "DefaultBoard", {}, { kCoreVoltage } },
    { "CoreVoltageMode0", { "core_voltage_mode_0" }, { kCoreVoltage } },
    { "CoreVoltageMode1", { "core_voltage_mode_1" }, { kCoreVoltageAdaptive } },
    { "CoreVoltageMode2", { "core_voltage_mode_2" }, { kCoreVoltageAdaptive } },
    { "CoreVoltageMode3", { "core_voltage_mode_3" }, { kCoreVoltage } },
    { "CoreVoltageMode4", { "core_voltage_mode_4" }, {} },
    // No graphics function: both graphics items of group 0x03, the graphics
    // load-line, and the turbo profile (the graphics ratio stays locked).
    { "NoIgd", { "core_voltage_mode_4", "no_igd" }, { 0x03010060, 0x03020061, 0x0E08002A, 0x0B060024 } },
    // No ratio overclocking anywhere: the cache ratio, the customised ratio
    // (fixed turbo ratio limits) and the turbo profile go; the graphics
    // frequency stays but turns read-only.
    { "Locked", { "core_voltage_mode_4", "locked" }, { 0x030600FD, 0x09060001, 0x0B060024 }, { { 0x03010060, RT | RO } } },
    { "NoEcores", { "core_voltage_mode_4", "no_ecores" }, { 0x030D0023 } },
    // Boards that change how items behave but not which are offered.
    { "Unlocked", { "core_voltage_mode_4", "unlocked" }, {} },
    { "OcLock", { "core_voltage_mode_4", "oc_lock" }, {} },
    { "TurboDisabled", { "core_voltage_mode_4", "turbo_disabled" }, {} },
    { "VrmManual", { "core_voltage_mode_4", "vrm_manual" }, {} },
};


// gtest prints a board case by its label.
void PrintTo(const BoardCase& board, std::ostream* out) { *out << board.label; }


// Runs the same check once for each row of kBoards. TempBoard supplies the directory in which the
// board is created; the parent only composes the patch, and whatever touches the board or the
// plug-in happens in the child.
class Catalogue : public vboard::testing::TempBoard, public ::testing::WithParamInterface<BoardCase> {
protected:
    // In a child: creates the board, loads the plug-in and checks what the
    // host was given.
    void LoadAndCheck(const BoardCase& board)
    {
        // Starts as an empty object so that a board without variants still dumps valid JSON,
        // namely {}.
        nlohmann::json patch = nlohmann::json::object();
        for (const char* name : board.variants)
            vboard::testing::ComposePatch(patch, vboard::testing::BoardVariantJson(name));
        // Capturing by reference works across the fork, because the child has its own copy of this
        // stack frame. A failed assertion inside leaves only the lambda; InFreshProcess then sees
        // the recorded failure and fails the parent's test.
        InFreshProcess([&] {
            std::string error;
            // The board must exist and be in use before the plug-in is loaded, since the attach
            // routine runs inside dlopen and decides there which items to register.
            ASSERT_TRUE(vboard::CreateBoard(Dir().string(), patch.dump(), &error, true)) << error;
            ASSERT_TRUE(vboard::UseBoard(Dir().string(), &error)) << error;
            // Both records are emptied before the load. The load itself fills them, so clearing
            // them any later would erase what is to be checked.
            qelma::ClearRegistrations();
            kernel32::ClearDebugOutput();
            // RTLD_NOW makes an unresolved symbol fail here with a dlerror text instead of at some
            // later call. The handle is not kept and the plug-in is never closed, so the info
            // callbacks used below stay callable until the child exits.
            ASSERT_NE(dlopen(VB_SETUPBRIDGE32_PATH, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();

            std::vector<ITEM_DESCRIPTOR> seen;
            for (auto const& r : qelma::Registered()) {
                // Zeroed for each item, so that a field the callback leaves alone compares as zero
                // and cannot carry over from the item before.
                ITEM_DESCRIPTOR d = {};
                r.info(&d);
                seen.push_back(d);
            }
            // The descriptors are plain copies by now, so Check works on collected data and makes
            // no further calls into the plug-in.
            Check(board, seen, kernel32::DebugOutput());
        });
    }

    // Goes from coarse to fine: first the list of ids, then each descriptor, then the grouping,
    // and last the trace. A wrong id list ends the check at once, because the later steps match
    // items by position.
    static void Check(const BoardCase& board, const std::vector<ITEM_DESCRIPTOR>& seen, const std::vector<std::string>& trace)
    {
        // Pointers into kCatalogue in its own order, without the board's hidden items.
        // DefaultBoard hides one and so expects 93 entries; NoIgd hides four and expects 90.
        std::vector<const Expected*> expected;
        for (auto const& item : kCatalogue)
            if (!board.hidden.count(item.id))
                expected.push_back(&item);

        // Ids in hex, so that a difference reads as ids.
        std::vector<std::string> seenIds, wantIds;
        for (auto const& d : seen)
            seenIds.push_back(Hex(d.id));
        for (auto const* item : expected)
            wantIds.push_back(Hex(item->id));
        // This has to be an assertion: the loop below uses one index for both lists, and with
        // differing lists it would compare unrelated items or read past the end of seen.
        ASSERT_EQ(seenIds, wantIds);

        for (size_t i = 0; i < expected.size(); ++i) {
            uint32_t flags = expected[i]->flags;
            // On the Locked board this turns the RT of item 0x03010060 into RT | RO; an item
            // without an entry keeps the flags of its row.
            for (auto const& change : board.flags)
                if (change.id == expected[i]->id)
                    flags = change.flags;
            ExpectDescriptor(seen[i], *expected[i], flags);
        }

        // The groups in chain order, each opened by its header; group 0x13
        // has none.
        std::vector<uint8_t> groups;
        for (auto const& d : seen) {
            uint8_t const group = d.id >> 24;
            // The low three bytes are the same in each header: 0x030600A0 and 0x110600A0 pass,
            // 0x13060040 does not.
            bool const isHeader = (d.id & 0x00FFFFFFu) == 0x0600A0u;
            // Compared only with the group just before. If a group came back after another one, it
            // would be pushed a second time and the final comparison with kGroups would fail.
            if (groups.empty() || groups.back() != group) {
                groups.push_back(group);
                // Works in both directions: the first item of a group must be a header, while for
                // group 0x13 it must not be one. A board case therefore cannot hide a header.
                EXPECT_EQ(isHeader, group != 0x13) << Hex(d.id) << " opens group " << int(group);
            } else {
                // Catches a second header in a group, and one that comes after other items of its
                // group.
                EXPECT_FALSE(isHeader) << Hex(d.id) << " inside its group";
            }
        }
        // Requires all ten groups on each board, so hiding the last item of a group would also
        // need a change here.
        EXPECT_EQ(groups, std::vector<uint8_t>(std::begin(kGroups), std::end(kGroups)));

        // Every item of the catalogue was built; the hidden ones say so.
        for (auto const& item : kCatalogue) {
            // The two texts differ before the id and whole trace lines are compared, so an
            // internal item is never counted as a registered one.
            const std::string verdict = board.hidden.count(item.id) ? "register internal item " : "register item ";
            // Exactly one line each: 0 means that the item was not built and 2 that it was built
            // twice. The line end is part of the recorded text and must match as well.
            EXPECT_EQ(std::count(trace.begin(), trace.end(), "to initialize item " + Hex(item.id) + "\r\n"), 1) << Hex(item.id);
            EXPECT_EQ(std::count(trace.begin(), trace.end(), verdict + Hex(item.id) + "\r\n"), 1) << Hex(item.id);
        }
    }
};

// The body only passes its row on; the checks live in the fixture, and their failures reach this
// test through the child's exit code.
TEST_P(Catalogue, HostSeesTheBoardsItemsInBuildOrder) { LoadAndCheck(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Boards, Catalogue, ::testing::ValuesIn(kBoards),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.label); });

} // namespace
