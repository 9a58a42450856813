// Fans, sensors and the watchdog end to end, as a user runs them: boardctl
// (the host with the built plug-in) and vboard on a board of their own, each
// command a new process.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/common/tool_run.h"
#include "tests/platform/nexd/board_fixture.h"

namespace {

using tool_testing::Outcome;

// Commands share state only through the board directory that Run hands to both tools: what one
// process changes, the next one finds there. A test sets something with boardctl, then checks it
// with another boardctl run or with vboard's view of the devices. Derived fixtures change the
// board by overriding Patch.
class FanEndToEnd : public vboard::testing::TempBoard {
protected:
    void SetUp() override
    {
        // The base set-up runs first, then the board is made from Patch(). The call reaches a
        // derived override because gtest runs SetUp after construction; from a constructor it
        // would get this class's version.
        TempBoard::SetUp();
        MakeBoard(Patch());
        // The test process lets go of the board before a tool runs, since the tools are to open it
        // in processes of their own.
        vboard::CloseBoard();
    }
    // Override this to hand MakeBoard a JSON patch, such as a fault that must be there before the
    // first command runs.
    [[nodiscard]] virtual std::string Patch() const { return ""; }

    Outcome Boardctl(std::vector<std::string> args) { return Run(BOARDCTL_BINARY, std::move(args)); }
    // A --json run: the answer on stdout, its stderr lines in *err.
    nlohmann::json BoardctlJson(std::vector<std::string> args, std::string* err)
    {
        // The option goes in front of the command, so { "get", "CPU" } runs as --board <dir>
        // --json get CPU.
        args.insert(args.begin(), "--json");
        Outcome run = Boardctl(std::move(args));
        *err = run.err;
        // A run that ends with another exit code fails the test here, so commands expected to fail
        // go through Boardctl instead. EXPECT is used because gtest's ASSERT macros cannot return
        // from a function that has a result.
        EXPECT_EQ(run.exit, 0) << run.out << run.err;
        return nlohmann::json::parse(run.out);
    }
    Outcome Vboard(std::vector<std::string> args) { return Run(VBOARD_BINARY, std::move(args)); }

    Outcome Run(const char* tool, std::vector<std::string> args)
    {
        // The board option is put before the caller's arguments, so both tools see it ahead of
        // their command.
        std::vector<std::string> argv = { tool, "--board", Dir().string() };
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_testing::RunTool(std::move(argv), Root());
    }

    // Asks vboard for the state of the emulated devices, independently of what boardctl reports.
    // The result is a snapshot: call it again after each change.
    nlohmann::json Devices()
    {
        Outcome show = Vboard({ "show", "--json" });
        EXPECT_EQ(show.exit, 0) << show.out << show.err;
        return nlohmann::json::parse(show.out)["devices"];
    }
    nlohmann::json Sensor(const nlohmann::json& sensors, const std::string& label)
    {
        for (const auto& s : sensors["sensors"]) {
            if (s["label"] == label)
                return s;
        }
        // The failure is not fatal and the caller gets a JSON null, so a mistyped label shows up
        // as this message first.
        ADD_FAILURE() << "no sensor " << label;
        return {};
    }
};

TEST_F(FanEndToEnd, SensorsPrintsEveryReadingWithItsLimits)
{
    Outcome run = Boardctl({ "sensors" });
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    // The readings move, so the patterns leave their digits open and fix the label, the unit and
    // the limits. The leading \n ties a label to the start of its line: "CPU: " cannot match
    // inside a longer name.
    const std::regex lines[] = {
        std::regex(R"(^hwmon-isa-0a00\nAdapter: ISA adapter\n)"),
        std::regex(R"(\nCPU: +\+[34]\d\.0°C  \(low = \+35\.0°C, high = \+105\.0°C\)\n)"),
        std::regex(R"(\nCPU Package: +\+\d+\.0°C  \(low = \+35\.0°C, high = \+180\.0°C\)\n)"),
        std::regex(R"(\nCPU Fan: +\d{3,4} RPM  \(min = 300 RPM, max = 7300 RPM\)\n)"),
        std::regex(R"(\nAIO Pump: +\d{4} RPM  \(min = 600 RPM, max = 7800 RPM\)\n)"),
        std::regex(R"(\n\+12V: +\+12\.\d\d V  \(min = \+10\.80 V, max = \+13\.20 V\)\n)"),
        std::regex(R"(\nDRAM Voltage: +\+1\.\d\d V  \(min = \+1\.00 V, max = \+2\.00 V\)\n)"),
    };
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
    // Two heading lines, fourteen sensors and one more line end make 17. The JSON test below
    // counts the same fourteen sensors, so a new sensor changes both numbers.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2 + 14 + 1);
}

TEST_F(FanEndToEnd, SensorsJsonAndWatchShowTheBoardMoving)
{
    // With --json and --watch the tool prints one document per line, which is why the output is
    // read line by line below.
    Outcome run = Boardctl({ "--json", "sensors", "--watch", "--count", "3", "--interval", "0.05" });
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    std::istringstream docs(run.out);
    std::string line;
    std::vector<nlohmann::json> refreshes;
    while (std::getline(docs, line))
        refreshes.push_back(nlohmann::json::parse(line));
    // Fatal, because the checks below index the first and the third refresh.
    ASSERT_EQ(refreshes.size(), 3u);
    // Three refreshes have two intervals of 50 ms between the first and the last, so the board's
    // clock must have moved by at least 100 ms.
    EXPECT_GE(refreshes[2]["boardTimeMs"].get<uint64_t>(), refreshes[0]["boardTimeMs"].get<uint64_t>() + 100);
    const auto cpu = Sensor(refreshes[0], "CPU");
    EXPECT_EQ(cpu["kind"], "temperature");
    EXPECT_EQ(cpu["unit"], "°C");
    EXPECT_EQ(cpu["low"], 35.0);
    EXPECT_EQ(cpu["high"], 105.0);
    EXPECT_EQ(cpu["alarm"], false);
    EXPECT_EQ(Sensor(refreshes[0], "+12V")["high"], 13.2);
    EXPECT_EQ(refreshes[0]["sensors"].size(), 14u);
}

TEST_F(FanEndToEnd, TheLowSpeedSwitchMovesTheHeaderAndItsFan)
{
    // Chassis Fan 1 carries a 3-pin fan: on a header in PWM mode it cannot be slowed.
    Outcome before = Boardctl({ "--json", "sensors" });
    ASSERT_EQ(before.exit, 0) << before.out << before.err;
    // In DC mode the header can slow this fan, so it starts below 1000 RPM. After the change to
    // PWM it must pass 1300, and the gap between the two bounds leaves room for readings that
    // vary.
    const int slow = Sensor(nlohmann::json::parse(before.out), "Chassis Fan 1")["raw"];
    EXPECT_LT(slow, 1000);

    Outcome set = Boardctl({ "set", "SYS Fan Low Speed Control Switch", "pwm" });
    ASSERT_EQ(set.exit, 0) << set.out << set.err;
    EXPECT_NE(set.out.find("set switch 0, mode 1: STS_SUCCESS"), std::string::npos) << set.out;
    // The value after the set is the read-back: 1 is PWM, 0 is DC.
    EXPECT_NE(set.out.find("\"SYS Fan Low Speed Control Switch\" = 1"), std::string::npos) << set.out;

    Outcome get = Boardctl({ "--json", "get", "SYS Fan Low Speed Control Switch" });
    ASSERT_EQ(get.exit, 0) << get.out << get.err;
    EXPECT_EQ(nlohmann::json::parse(get.out)["item"]["answer"]["value"], 1);
    Outcome after = Boardctl({ "--json", "sensors" });
    EXPECT_GT(Sensor(nlohmann::json::parse(after.out), "Chassis Fan 1")["raw"].get<int>(), 1300);
    // The snapshot is kept in a variable because Devices()[...] gives a reference into a
    // temporary. Before C++23 that temporary would be gone before the loop used it.
    nlohmann::json const devices = Devices();
    for (const auto& header : devices["fan_headers"]["headers"]) {
        if (header["name"] == "Chassis Fan 1")
            EXPECT_EQ(header["mode"], "pwm");
    }

    EXPECT_EQ((set.out + set.err).find("warning"), std::string::npos) << "the header switched:\n" << set.out << set.err;
    // A mode word that is not known ends with exit 2, as other refused requests in these tests do;
    // sensors that cannot be read end with 1.
    EXPECT_EQ(Boardctl({ "set", "SYS Fan Low Speed Control Switch", "sideways" }).exit, 2);
}

// A source list that reaches the chip sets quietly; one for a fan the item
// leaves alone or one without a header is warned about.
struct SourceListCase {
    // What follows the item's name on the command line: a fan by name or number, a colon, then the
    // sources separated by commas.
    const char* request;
    const char* warning; // nullptr: none
};

TEST_F(FanEndToEnd, AMultiSourceListThatDoesNotReachTheChipIsWarnedAbout)
{
    // "CPU" and "0" name the same fan and must give the same warning. Fans 5 and 15 are valid
    // numbers without a header; for 15 only the start of the text is compared.
    const SourceListCase cases[] = {
        { "SYS: CPU Package", nullptr },
        { "CPU: CPU Package", "CPU (fan 0) takes no source list" },
        { "0: CPU Package", "CPU (fan 0) takes no source list" },
        { "5: CPU Package", "fan 5 has no header: its list is kept only while the plug-in is loaded" },
        { "15: CPU Package, GPU Temperature", "fan 15 has no header" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string err;
        const auto json = BoardctlJson({ "set", "VENTO Multi Source Switch", c.request }, &err);
        // The item answers success in every case, so the warning is the one sign that a list did
        // not reach the chip.
        EXPECT_EQ(json["answer"]["statusName"], "STS_SUCCESS");
        if (!c.warning) {
            // A quiet set has to be quiet in both places, the JSON array and stderr.
            EXPECT_EQ(json["warnings"], nlohmann::json::array());
            EXPECT_EQ(err, "");
            continue;
        }
        // Fatal, since the next check reads the first element.
        ASSERT_EQ(json["warnings"].size(), 1u) << json.dump();
        EXPECT_NE(json["warnings"][0].get<std::string>().find(c.warning), std::string::npos) << json["warnings"][0];
        EXPECT_NE(err.find(std::string("boardctl: warning: ") + c.warning), std::string::npos) << err;
    }
}

// Chassis Fan 1 is made to keep its mode whatever is asked. The plug-in still accepts the request,
// so boardctl can notice the trouble only by reading the header back.
class FanEndToEndStuckHeader : public FanEndToEnd {
    [[nodiscard]] std::string Patch() const override { return R"({"faults": {"fan_headers.stuck": "Chassis Fan 1"}})"; }
};

TEST_F(FanEndToEndStuckHeader, ALowSpeedSwitchWhoseHeaderKeepsItsModeIsWarnedAbout)
{
    std::string err;
    const auto json = BoardctlJson({ "set", "SYS Fan Low Speed Control Switch", "pwm" }, &err);
    EXPECT_EQ(json["answer"]["statusName"], "STS_SUCCESS");
    // PWM was asked, which would read 1, but the header still reads 0 for DC. The warning comes
    // from this difference and not from the status, which is a success.
    EXPECT_EQ(json["readBack"]["value"], 0);
    EXPECT_EQ(json["warnings"], nlohmann::json::array({ "the header reads DC mode after PWM was asked: it did not switch" }));
    EXPECT_NE(err.find("boardctl: warning: the header reads DC mode after PWM was asked"), std::string::npos) << err;

    // A request that asks for no mode has nothing to compare.
    EXPECT_EQ(BoardctlJson({ "set", "SYS Fan Low Speed Control Switch", "on" }, &err)["warnings"], nlohmann::json::array());
    EXPECT_EQ(BoardctlJson({ "set", "SYS Fan Low Speed Control Switch", "dc" }, &err)["warnings"], nlohmann::json::array())
        << "the header is in DC mode already";
}

TEST_F(FanEndToEnd, TheMultiSourceSwitchTakesAFanAndItsSourcesByName)
{
    Outcome set = Boardctl({ "--json", "set", "VENTO Multi Source Switch", "AUX1: CPU Package, GPU Temperature" });
    ASSERT_EQ(set.exit, 0) << set.out << set.err;
    const auto json = nlohmann::json::parse(set.out);
    // AUX1 is fan 2, and the monitor chip lists the same fan as Chassis Fan 2 below.
    EXPECT_EQ(json["sent"]["fan"], 2);
    EXPECT_EQ(json["sent"]["sources"][0]["id"], "0x06030015");
    EXPECT_EQ(json["sent"]["sources"][1]["name"], "GPU Temperature");
    // The chip keeps the selection after the process is gone.
    const auto sources = Devices()["hw_monitor"]["fan_control"]["Chassis Fan 2"]["sources"];
    // These are the chip's selectors: 0x10 for CPU Package, 0x0b for GPU Temperature and 0x1f for
    // the third place, which has no source.
    EXPECT_EQ(sources, nlohmann::json({ "0x10", "0x0b", "0x1f" }));

    // A source can also be given by its id: 0x06030012 is shown as CPU further down. The request
    // for fan 7 exits with 0 too, although no chip keeps its list.
    EXPECT_EQ(Boardctl({ "set", "VENTO Multi Source Switch", "SYS: 0x06030012" }).exit, 0);
    EXPECT_EQ(Boardctl({ "set", "VENTO Multi Source Switch", "7: CPU" }).exit, 0);
    // A new process loads the plug-in without the lists: boardctl shows what
    // it programmed into the chip, fan by fan; fan 7 has no chip to keep it.
    Outcome get = Boardctl({ "get", "VENTO Multi Source Switch" });
    ASSERT_EQ(get.exit, 0) << get.out;
    EXPECT_NE(get.out.find("SYS (fan 1): CPU (set by boardctl)"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("AUX1 (fan 2): CPU Package, GPU Temperature (set by boardctl)"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("AUX2 (fan 3): none"), std::string::npos) << get.out;
    EXPECT_EQ(get.out.find("fan 7"), std::string::npos) << get.out;
    std::string err;
    const auto fans = BoardctlJson({ "get", "VENTO Multi Source Switch" }, &err)["fans"];
    // The array is indexed by fan number. Fan 1 was set by boardctl, so its list comes from the
    // record; fan 3 was never set, so its answer is the plug-in's own.
    EXPECT_EQ(fans[1]["sources"][0]["id"], "0x06030012");
    EXPECT_EQ(fans[1]["from"], "record");
    EXPECT_EQ(fans[3]["from"], "plug-in");
    // A power cycle puts the chip back to its own selection: the lists set
    // before it are no longer what runs.
    ASSERT_EQ(Vboard({ "reset" }).exit, 0);
    get = Boardctl({ "get", "VENTO Multi Source Switch" });
    EXPECT_NE(get.out.find("SYS (fan 1): none"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("AUX1 (fan 2): none"), std::string::npos) << get.out;
    EXPECT_EQ(Boardctl({ "set", "VENTO Multi Source Switch", "AUX3: MotherBoard" }).exit, 0);
    get = Boardctl({ "get", "VENTO Multi Source Switch" });
    // Setting AUX3 after the power cycle must not bring the older entries back: SYS stays at none
    // although a list was recorded for it before the reset.
    EXPECT_NE(get.out.find("SYS (fan 1): none"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("AUX3 (fan 4): MotherBoard (set by boardctl)"), std::string::npos) << get.out;
    // A damaged record is said to be one and not used.
    std::ofstream(Dir() / "boardctl-fan-sources.json") << "{\"power";
    // The temporary stream closes at the end of its statement, so the broken text is on disk
    // before boardctl starts.
    get = Boardctl({ "get", "VENTO Multi Source Switch" });
    EXPECT_EQ(get.exit, 0) << get.out;
    EXPECT_NE(get.err.find("is not a record of source lists"), std::string::npos) << get.err;
    // AUX3 was shown as set a moment ago, so "none" proves that the damaged record is ignored,
    // while the command itself still succeeds.
    EXPECT_NE(get.out.find("AUX3 (fan 4): none"), std::string::npos) << get.out;
    // In turn: no fan and colon, an unknown source, a fan number beyond 15, and a fan without
    // sources.
    for (const char* bad : { "CPU Package", "SYS: Nowhere", "17: CPU", "SYS:" })
        EXPECT_EQ(Boardctl({ "set", "VENTO Multi Source Switch", bad }).exit, 2) << bad;
}

TEST_F(FanEndToEnd, AFanModeSavedInTheSetupIsDrivenAtPowerOn)
{
    // "SYS Fan" 1 fixes Chassis Fan 1 to PWM; the firmware drives its lines
    // at the next power-on, and its low-speed switch senses PWM from then on.
    Outcome save = Boardctl({ "set", "SYS Fan", "1", "--save" });
    ASSERT_EQ(save.exit, 0) << save.out;
    // Saving changes the setup, not the header: the switch still senses 0 for DC until the reset.
    EXPECT_NE(Boardctl({ "get", "SYS Fan Low Speed Control Switch" }).out.find("= 0"), std::string::npos)
        << "DC until the next power-on";
    ASSERT_EQ(Vboard({ "reset" }).exit, 0);
    Outcome get = Boardctl({ "--json", "get", "SYS Fan Low Speed Control Switch" });
    ASSERT_EQ(get.exit, 0) << get.out;
    EXPECT_EQ(nlohmann::json::parse(get.out)["item"]["answer"]["value"], 1) << get.out;
    // Read from the emulated header itself, so the check does not rest on the plug-in's sensing
    // alone.
    EXPECT_EQ(Devices()["fan_headers"]["headers"][1]["mode"], "pwm");
}

TEST_F(FanEndToEnd, TheWatchdogAndTheGraphicsTemperatureWorkFromBoardctl)
{
    Outcome set = Boardctl({ "set", "Watch Dog Timer", "30" });
    ASSERT_EQ(set.exit, 0) << set.out << set.err;
    EXPECT_EQ((set.out + set.err).find("reading"), std::string::npos) << "a write-only item is not read back:\n"
                                                                       << set.out << set.err;
    // The item cannot be read back, so vboard's view of the chip is what shows that the count
    // arrived.
    const auto watchdog = Devices()["super_io"]["watchdog"];
    EXPECT_EQ(watchdog["running"], true);
    EXPECT_EQ(watchdog["count"], 30);
    // A count the watchdog's byte cannot hold is refused, not cut to its low byte.
    Outcome tooLong = Boardctl({ "set", "Watch Dog Timer", "300" });
    EXPECT_EQ(tooLong.exit, 2) << tooLong.out << tooLong.err;
    EXPECT_NE(tooLong.err.find("can hold: 0 .. 255"), std::string::npos) << tooLong.err;
    // 300 is 0x12C, whose low byte is 0x2C or 44. The count is still 30, so neither a cut value
    // nor a stop was written.
    EXPECT_EQ(Devices()["super_io"]["watchdog"]["count"], 30) << "nothing was written";
    // 255 is the largest count that is accepted, the upper edge of the range in the message above.
    EXPECT_EQ(Boardctl({ "set", "Watch Dog Timer", "255" }).exit, 0);
    EXPECT_EQ(Devices()["super_io"]["watchdog"]["count"], 255);
    EXPECT_EQ(Boardctl({ "set", "Watch Dog Timer", "0" }).exit, 0);
    // A count of 0 stops the watchdog.
    EXPECT_EQ(Devices()["super_io"]["watchdog"]["running"], false);

    ASSERT_EQ(Boardctl({ "set", "GPU Temperature", "71" }).exit, 0);
    EXPECT_EQ(Devices()["hw_monitor"]["gpu_celsius"], 71);
}

// A monitor chip that is absent: its ports answer
// something, but nothing it answers is a reading.
struct MissingChip {
    // Becomes the suffix of the test's name, so it must keep to letters and digits.
    const char* name;
    const char* patch;
    const char* problem; // on stderr, and in --json's "monitor"
    // What the ports answered when the id was read, reported even though it identifies no chip.
    const char* chipId;  // as --json reports it
};

// Runs the test below on one board per kind of absence. Patch may call GetParam because gtest sets
// the parameter before SetUp runs.
class FanEndToEndWithoutMonitor : public FanEndToEnd, public ::testing::WithParamInterface<MissingChip> {
    [[nodiscard]] std::string Patch() const override { return GetParam().patch; }
};

TEST_P(FanEndToEndWithoutMonitor, EveryReadingIsNotAvailable)
{
    Outcome run = Boardctl({ "sensors" });
    // The command fails but still prints the list, with N/A in place of the values.
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_NE(run.err.find(GetParam().problem), std::string::npos) << run.err;
    // "+" is an operator in a regex, so it is escaped first: +12V becomes \+12V. The pattern then
    // wants nothing but N/A after the label.
    for (const std::string label : { "CPU", "CPU Fan", "+12V" })
        EXPECT_TRUE(std::regex_search(run.out, std::regex("\n" + std::regex_replace(label, std::regex("[+]"), "\\+") + ": +N/A\n")))
            << label << "\n" << run.out;
    // Whatever the ports answer must not be compared with the limits, or an absent chip would
    // raise alarms.
    EXPECT_EQ(run.out.find("ALARM"), std::string::npos) << run.out;

    // Boardctl is called directly because BoardctlJson expects exit 0, and the sensors run above
    // ended with 1.
    const auto doc = nlohmann::json::parse(Boardctl({ "--json", "sensors" }).out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["monitor"]["identified"], false);
    EXPECT_EQ(doc["monitor"]["chipId"], GetParam().chipId);
    EXPECT_NE(doc["monitor"]["problem"].get<std::string>().find(GetParam().problem), std::string::npos);
    for (const auto& sensor : doc["sensors"]) {
        EXPECT_TRUE(sensor["value"].is_null()) << sensor;
        EXPECT_EQ(sensor["status"], "NO_MONITOR_CHIP") << sensor;
    }
    // The items themselves answer what the ports read, as the plug-in does.
    EXPECT_EQ(Boardctl({ "get", "CPU" }).exit, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Chips, FanEndToEndWithoutMonitor, ::testing::Values(
    MissingChip { "MonitorAbsent", R"({"faults": {"hw_monitor.absent": true}})",
                  "the hardware monitor does not answer at port 0x295", "0x4B52" },
    MissingChip { "SuperIoAbsent", R"({"faults": {"super_io.absent": true}})",
                  "no Super I/O chip answers at port 0x2e (chip id 0xffff)", "0xFFFF" }),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class FanEndToEndLockHeld : public FanEndToEnd {
    // The firmware takes the global lock and never gives it back, so no command on this board can
    // get it.
    [[nodiscard]] std::string Patch() const override { return R"({"global_lock": {"firmware_hold_ms": "forever"}})"; }
};

TEST_F(FanEndToEndLockHeld, ReadingsWithoutTheGlobalLockAreNotAvailable)
{
    Outcome run = Boardctl({ "sensors" });
    // The command has to end by itself with exit 1 instead of waiting for a lock that never comes
    // free.
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\nCPU: +N/A\n)"))) << run.out;
}

} // namespace
