// The CPU tuning group as a user drives it: the built boardctl with the
// build's plug-in, on a board of its own; the board's registers show what the
// writes did.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/firmware_control.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "platform/nexd/devices/rail_controller.h"
#include "tests/common/tool_run.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/device_access.h"
#include "tests/plugin/items/cpu/test_processor.h"

namespace {

using ::testing::HasSubstr;
using tool_testing::Outcome;

// Two processes share one board: boardctl runs as a separate tool on the board's directory, and
// the test process then reads the devices and the settings store itself. State carries over from
// one run to the next within a test, so later checks build on earlier writes.
class CpuEndToEnd : public vboard::testing::TempBoard {
protected:
    void SetUp() override
    {
        TempBoard::SetUp();
        // The board has to exist before the first Boardctl call, which is given its directory. It
        // is the plain test processor without any variant.
        MakeBoard(cpu_testing::TestProcessor().dump());
    }

    Outcome Boardctl(std::vector<std::string> args)
    {
        // The test's arguments follow the board option, so a test may put --json before or after
        // the verb. The exit code is not checked here, which is what the refusal tests need.
        std::vector<std::string> argv = { BOARDCTL_BINARY, "--board", Dir().string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_testing::RunTool(argv, Root());
    }

    // Runs boardctl and fails the test unless it succeeded.
    Outcome Ok(std::vector<std::string> args)
    {
        Outcome run = Boardctl(args);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The test goes on after a failure, with the output as it came.
        EXPECT_EQ(run.exit, 0) << run.err;
        return run;
    }

    template <class T>
    [[nodiscard]] static T& Device(const char* name)
    {
        // The cast checks nothing, so the caller must pair the name with the right device type.
        return *static_cast<T*>(vboard::CurrentBoard()->FindDevice(name));
    }

    // A byte of the overclocking settings variable as the store holds it.
    [[nodiscard]] static uint32_t SettingsByte(uint32_t offset)
    {
        auto guid = vboard::ParseGuid("a3a3b874-7636-4182-ba1e-f52c584494e3");
        auto v = vboard::GetNvramVariable("VARSTORE_OCMR_SETTINGS_NAME", *guid);
        // A missing variable or a short one is recorded as a failure before 0 is returned;
        // otherwise a check that expects 0 would pass on it.
        if (!v || v->data.size() <= offset) {
            ADD_FAILURE() << "no settings byte " << offset;
            return 0;
        }
        return v->data[offset];
    }
};

// Returns a pointer into the caller's array, so that array must outlive it; null when no item has
// the name.
const nlohmann::json* FindItem(const nlohmann::json& items, const char* name)
{
    for (auto const& item : items)
        if (item["name"] == name)
            return &item;
    return nullptr;
}

// The expected texts follow from the descriptors. The DRAM voltage starts at 100000 and has 161
// values 500 apart, so it ends at 100000 + 160 * 500 = 180000; shown in volts that is 1.000 V to
// 1.800 V.
TEST_F(CpuEndToEnd, ListShowsTheGroupInRealUnitsAndTheAdaptiveVoltagesAsSubItems)
{
    Outcome run = Ok({ "list", "--json" });
    // This copies the array out of the parsed document, which is a temporary and gone after this
    // line.
    auto const items = nlohmann::json::parse(run.out)["items"];

    // clang-format off
    struct { const char* name; const char* min; const char* max; } const ranges[] = {
        { "DRAM Voltage",              "1.000 V",  "1.800 V" },
        { "CPU Input Voltage",         "1.50 V",   "2.10 V" },
        { "PLL Termination Voltage",   "0.80 V",   "1.80 V" },
        { "CPU 1.8V Small Rail",       "1.8 V",    "1.9 V" },
        { "CPU Graphics Voltage",      "-0.635 V", "0.635 V" },
        { "CPU Graphics Frequency",    "100 MHz",  "3000 MHz" },
    };
    // clang-format on
    for (auto const& want : ranges) {
        SCOPED_TRACE(want.name);
        const nlohmann::json* item = FindItem(items, want.name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ((*item)["range"]["min"], want.min);
        EXPECT_EQ((*item)["range"]["max"], want.max);
    }

    for (const char* name : { "CPU Core Voltage(Adaptive)", "CPU System Agent Voltage(Adaptive)", "CPU L2 Voltage(Adaptive)" }) {
        SCOPED_TRACE(name);
        const nlohmann::json* item = FindItem(items, name);
        ASSERT_NE(item, nullptr);
        auto const& subs = (*item)["answer"]["subItems"];
        // Stops the test if the count is wrong, because the loop below indexes three entries.
        ASSERT_EQ(subs.size(), 3u);
        for (int key = 0; key < 3; ++key)
            EXPECT_EQ(subs[key]["key"], key);
    }

    Outcome text = Ok({ "get", "CPU Core Voltage(Adaptive)" });
    EXPECT_THAT(text.out, HasSubstr("key 1:"));
}

TEST_F(CpuEndToEnd, CacheRatioExternalVoltageAndAvxOffsetReachTheBoard)
{
    Ok({ "set", "CPU Cache Ratio", "38", "--apply" }); // a ratio, as list shows it
    // The ratio must be in both seven-bit fields of the register, bits 0 to 6 and bits 8 to 14: 38
    // | 38 << 8 = 0x2626. The mask leaves out the bits around them.
    EXPECT_EQ(vboard::testing::ReadMsr(0x620) & 0x7F7F, 38u | (38u << 8));
    EXPECT_EQ(Device<vboard::OcMailbox>("oc_mailbox").Vf(vboard::OcDomain::Ring).maxRatio, 38);

    // 1.35 V is (135000 - 100000) / 500 = index 70. The rail register holds the distance from the
    // base index 40, hence 30 below.
    Outcome dram = Ok({ "set", "0x03020015", "1.35V", "--apply", "--save" });
    EXPECT_THAT(dram.out, HasSubstr("1.350 V"));
    EXPECT_EQ(Device<vboard::RailController>("rails").Register(vboard::RailRegister::Dram), 30);

    Ok({ "set", "AVX Offset", "3", "--apply" });
    EXPECT_EQ(Device<vboard::OcMailbox>("oc_mailbox").AvxOffset(), 3);
    Outcome avx = Ok({ "--json", "get", "AVX Offset" });
    EXPECT_EQ(nlohmann::json::parse(avx.out)["item"]["answer"]["value"], 3);

    // A value outside the regulator's range never reaches the plug-in.
    Outcome refused = Boardctl({ "set", "0x03020015", "1.9V", "--apply" });
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(Device<vboard::RailController>("rails").Register(vboard::RailRegister::Dram), 30);
}

// Each entry takes one byte, lowest first: entry 3 is the value shifted right by 24. The entry
// must be 0 to 7, as a shift by 64 or more is undefined.
[[nodiscard]] uint8_t RatioAt(uint64_t limits, unsigned entry) { return uint8_t(limits >> (8 * entry)); }

TEST_F(CpuEndToEnd, TurboRatiosPerEntryAreSelectedBufferedAndCommittedInOneRun)
{
    // Settings: 53 the performance ratio mode, 54 + entry its saved ratios;
    // 71 and 72 + entry the same for the efficient cores.
    uint64_t const before = vboard::testing::ReadMsr(0x1AD);
    Outcome applied = Ok({ "set", "Performance Core Ratio", "3=58,5=56", "--apply", "--force" });
    EXPECT_THAT(applied.out, HasSubstr("entry 3: 58\n"));
    EXPECT_THAT(applied.out, HasSubstr("entry 5: 56\n"));
    uint64_t const after = vboard::testing::ReadMsr(0x1AD);
    // All eight bytes are compared, so that an entry that was not named in the command and changed
    // anyway is found.
    for (unsigned entry = 0; entry < 8; ++entry) {
        uint8_t const want = entry == 3 ? 58 : entry == 5 ? 56 : RatioAt(before, entry);
        EXPECT_EQ(RatioAt(after, entry), want) << "entry " << entry;
    }
    EXPECT_EQ(SettingsByte(53), 0u) << "an apply saves nothing";
    EXPECT_EQ(SettingsByte(54 + 3), 0u);

    // A save alone goes to the settings, and the processor keeps its ratios.
    Ok({ "set", "Performance Core Ratio", "2=50", "--save", "--force" });
    // The settings hold the ratio itself at 54 + 2 = byte 56. The mode byte turns to 2 with it,
    // although the command named only the ratio.
    EXPECT_EQ(SettingsByte(54 + 2), 50u);
    EXPECT_EQ(SettingsByte(53), 2u) << "per-entry ratios";
    // The applied 58 and 56 are still in force, and the 50 that was only saved has not reached the
    // register.
    EXPECT_EQ(vboard::testing::ReadMsr(0x1AD), after);

    // Both flags: saved and applied.
    uint64_t const efficientBefore = vboard::testing::ReadMsr(0x650);
    Outcome both = Ok({ "set", "Efficient Core Ratio", "1=41", "--save", "--apply", "--force" });
    EXPECT_THAT(both.out, HasSubstr("entry 1: 41\n"));
    EXPECT_EQ(RatioAt(vboard::testing::ReadMsr(0x650), 1), 41);
    // The neighbouring entry shows that the write merged one byte into the register.
    EXPECT_EQ(RatioAt(vboard::testing::ReadMsr(0x650), 0), RatioAt(efficientBefore, 0));
    EXPECT_EQ(SettingsByte(72 + 1), 41u);
    EXPECT_EQ(SettingsByte(71), 2u);

    // Refused before anything is written: a ratio outside the range, an entry
    // the registers do not have, no flag to commit with.
    for (auto const& args : std::vector<std::vector<std::string>> {
             { "set", "Performance Core Ratio", "3=99", "--apply", "--force" },
             { "set", "Performance Core Ratio", "8=50", "--apply", "--force" },
             { "set", "Performance Core Ratio", "3=50", "--force" },
         }) {
        SCOPED_TRACE(args[2]);
        Outcome refused = Boardctl(args);
        EXPECT_EQ(refused.exit, 2) << refused.err;
        // Exit code 2 alone does not say whether part of the command was carried out; the message
        // and the register check after the loop do.
        EXPECT_THAT(refused.err, HasSubstr("nothing was written"));
    }
    EXPECT_EQ(vboard::testing::ReadMsr(0x1AD), after);
}

TEST_F(CpuEndToEnd, AnAdaptiveVoltageTakesItsSubItemsByKeyOrName)
{
    // The reference stays in use across several boardctl runs, while Vf results are kept by value
    // so that earlier and later states can be compared.
    auto& mailbox = Device<vboard::OcMailbox>("oc_mailbox");
    // One command mixes names and keys, in an order that is not the key order: offset is key 0,
    // target is key 1, and key 2 is given by number.
    Outcome run = Ok({ "set", "CPU Core Voltage(Adaptive)", "target=1200mV,2=1,offset=-50mV", "--apply" });
    EXPECT_THAT(run.out, HasSubstr("key 0: -50 (index 949)"));
    EXPECT_THAT(run.out, HasSubstr("key 1: 1200 (index 950)"));
    EXPECT_THAT(run.out, HasSubstr("key 2: 1 (index 1)"));
    auto const vf = mailbox.Vf(vboard::OcDomain::Core);
    EXPECT_EQ(vf.mode, 1);
    // The mailbox counts in 1/1024 V, so 1200 mV is 1228.8 and the integer expression gives 1228.
    // The tolerance of 1 allows for either way of rounding; the offset, -51.2, needs it too.
    EXPECT_NEAR(vf.target, 1200 * 1024 / 1000, 1) << "1/1024 V";
    EXPECT_NEAR(vf.offset, -50 * 1024 / 1000, 1);

    // Outside a sub-item's range, or no such sub-item: refused, nothing sent.
    for (const char* value : { "target=2V", "1=1671", "mode=2", "volts=1" }) {
        // The cases cover a value with a unit, a bare number by key, a bad value by name and an
        // unknown name.
        SCOPED_TRACE(value);
        Outcome refused = Boardctl({ "set", "CPU Core Voltage(Adaptive)", value, "--apply" });
        EXPECT_EQ(refused.exit, 2) << refused.err;
    }
    auto const unchanged = mailbox.Vf(vboard::OcDomain::Core);
    EXPECT_EQ(unchanged.target, vf.target);
    EXPECT_EQ(unchanged.mode, vf.mode);

    Outcome json = Ok({ "--json", "set", "CPU System Agent Voltage(Adaptive)", "1=900mV", "--apply" });
    auto const answer = nlohmann::json::parse(json.out);
    // Only the pair named in the command is sent, so it is at position 0, while the read-back
    // lists all the sub-items and has it at position 1. Both carry the index 200, not the 900 mV.
    EXPECT_EQ(answer["sent"]["pairs"][0]["value"], 200);
    EXPECT_EQ(answer["readBack"]["subItems"][1]["value"], 200);
}

} // namespace
