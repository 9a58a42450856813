// Processes that share one board: item sets from several processes at once,
// a holder of a device that is named and then killed, and settings one
// process saved that a process after a power cycle reads back. A process
// killed inside a device's protocol is a row of the fault matrix.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/firmware/nvram.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tools/boardctl/host.h"

namespace {

namespace fs = std::filesystem;
using vboard::testing::TempBoard;

// "DRAM Voltage" also names a monitor reading: the setting is named by its id.
constexpr const char* kDram = "0x03020015"; // DRAM Voltage: SMBus, the rail controller
constexpr const char* kAvx = "AVX Offset"; // the overclocking mailbox
constexpr const char* kFastBoot = "Fast Boot"; // a setup variable
constexpr const char* kGraphics = "CPU Graphics Frequency"; // mailbox and graphics registers

// Where the item keeps its value: only the firmware applies setup variables.
uint32_t FlagsFor(const std::string& name) { return name == kFastBoot ? SET_SAVE : SET_SAVE | SET_APPLY; }

// Opens the plug-in on the board in this process; null (with a failure) when
// it does not attach or has no such item.
struct PluginSession {
    std::unique_ptr<boardctl::Session> session;
    const boardctl::Item* Item(const std::string& name)
    {
        std::string error;
        const boardctl::Item* item = session->catalogue().Find(name, boardctl::Purpose::Write, &error);
        EXPECT_NE(item, nullptr) << name << ": " << error;
        return item;
    }
};

PluginSession Attach(const fs::path& board)
{
    std::string error;
    PluginSession s { boardctl::Session::Open({ board.string(), VB_SETUPBRIDGE32_PATH, false }, &error) };
    EXPECT_NE(s.session, nullptr) << error;
    return s;
}

// A second value for an item: the index next to the one it reads.
int32_t OtherIndex(int32_t index) { return index > 0 ? index - 1 : index + 1; }

// Runs body in a forked child; returns the child's pid without waiting.
pid_t Spawn(const fs::path& board, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        vboard::CloseBoard();
        std::string error;
        if (!vboard::UseBoard(board.string(), &error))
            ::_exit(100);
        ::_exit(body());
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Sets the item to its second value and back, in a fresh process; 0 when
// both sets succeeded and read back.
int SetAndReadBack(const fs::path& board, const std::string& name)
{
    return Wait(Spawn(board, [&] {
        PluginSession s = Attach(board);
        const boardctl::Item* item = s.session ? s.Item(name) : nullptr;
        if (!item)
            return 2;
        const int32_t first = boardctl::Get(*item).value;
        for (int32_t v : { OtherIndex(first), first }) {
            const boardctl::Answer set = boardctl::Set(*item, v, FlagsFor(name));
            const boardctl::Answer got = boardctl::Get(*item);
            if (!set.Ok() || !got.Ok() || got.value != v) {
                std::fprintf(stderr, "%s: set %d answered %#x, reads %d\n", name.c_str(), v, unsigned(set.status), got.value);
                return 3;
            }
        }
        return 0;
    }));
}

class SharedBoard : public TempBoard {
protected:
    void SetUp() override
    {
        TempBoard::SetUp();
        MakeBoard();
        vboard::CloseBoard();
    }
};

TEST_F(SharedBoard, FourProcessesSettingAtOnceLoseNoWrite)
{
    constexpr int kSets = 200;
    const std::vector<std::string> items { kDram, kAvx, kFastBoot, kGraphics };
    std::vector<pid_t> loops;
    std::vector<int32_t> last(items.size());
    // Each loop's two values, read before the loops start.
    std::vector<std::pair<int32_t, int32_t>> values(items.size());
    ASSERT_EQ(Wait(Spawn(Dir(), [&] {
        PluginSession s = Attach(Dir());
        std::FILE* out = std::fopen((Root() / "values").c_str(), "w");
        for (const auto& name : items) {
            const boardctl::Item* item = s.session ? s.Item(name) : nullptr;
            if (!item)
                return 2;
            std::fprintf(out, "%d\n", boardctl::Get(*item).value);
        }
        std::fclose(out);
        return 0;
    })), 0);
    {
        std::FILE* in = std::fopen((Root() / "values").c_str(), "r");
        for (auto& [a, b] : values) {
            ASSERT_EQ(std::fscanf(in, "%d", &a), 1);
            b = OtherIndex(a);
        }
        std::fclose(in);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        last[i] = (kSets - 1) % 2 ? values[i].second : values[i].first;
        loops.push_back(Spawn(Dir(), [&, i] {
            PluginSession s = Attach(Dir());
            const boardctl::Item* item = s.session ? s.Item(items[i]) : nullptr;
            if (!item)
                return 2;
            int failures = 0;
            for (int n = 0; n < kSets; ++n) {
                const int32_t v = n % 2 ? values[i].second : values[i].first;
                const boardctl::Answer set = boardctl::Set(*item, v, FlagsFor(items[i]));
                const boardctl::Answer got = boardctl::Get(*item);
                if (!set.Ok() || !got.Ok() || got.value != v) {
                    if (failures++ < 3)
                        std::fprintf(stderr, "%s set %d: %#x, reads %d\n", items[i].c_str(), n, unsigned(set.status), got.value);
                }
            }
            return failures ? 1 : 0;
        }));
    }
    for (size_t i = 0; i < loops.size(); ++i)
        EXPECT_EQ(Wait(loops[i]), 0) << items[i] << " failed under contention";

    // What every loop wrote last is what a new process reads.
    EXPECT_EQ(Wait(Spawn(Dir(), [&] {
        PluginSession s = Attach(Dir());
        int lost = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const boardctl::Item* item = s.session ? s.Item(items[i]) : nullptr;
            if (!item || boardctl::Get(*item).value != last[i]) {
                std::fprintf(stderr, "%s lost its last write\n", items[i].c_str());
                ++lost;
            }
        }
        return lost;
    })), 0);
}

TEST_F(SharedBoard, ShowNamesTheProcessHoldingTheSemaphore)
{
    const pid_t child = Spawn(Dir(), [] {
        const uint16_t base = vboard::CurrentBoard()->Find<vboard::SmbusHost>()->IoBase();
        uint32_t status = 0;
        GetPortVal(base, &status, 1);
        ::pause();
        return 0;
    });
    ASSERT_TRUE(vboard::UseBoard(Dir().string(), nullptr));
    auto* smbus = vboard::CurrentBoard()->Find<vboard::SmbusHost>();
    for (int i = 0; i < 2000 && !smbus->InUse().Held(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto held = smbus->Status().at("held");
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held.at("pid"), child);
    EXPECT_EQ(held.at("what"), "in-use semaphore");
    EXPECT_EQ(held.at("alive"), true);
    ::kill(child, SIGKILL);
    Wait(child);
    EXPECT_EQ(smbus->Status().at("held").at("alive"), false);
    vboard::CloseBoard();
    EXPECT_EQ(SetAndReadBack(Dir(), kDram), 0);
}

// ---- Saved settings at power-on ----

TEST_F(SharedBoard, SavedSettingsReadBackAfterAPowerCycle)
{
    // One item of each class the firmware programs at power-on (rails on the
    // SMBus rail controller, the graphics ratio), and a setup variable.
    const std::vector<std::string> items { kDram, "CPU Input Voltage", "PLL Termination Voltage", kGraphics, kFastBoot };
    const fs::path saved = Root() / "saved";
    ASSERT_EQ(Wait(Spawn(Dir(), [&] {
        PluginSession s = Attach(Dir());
        std::FILE* out = std::fopen(saved.c_str(), "w");
        for (const auto& name : items) {
            const boardctl::Item* item = s.session ? s.Item(name) : nullptr;
            if (!item)
                return 2;
            const int32_t v = OtherIndex(boardctl::Get(*item).value);
            if (!boardctl::Set(*item, v, FlagsFor(name)).Ok())
                return 3;
            std::fprintf(out, "%d\n", v);
        }
        std::fclose(out);
        return 0;
    })), 0);
    std::string error;
    ASSERT_TRUE(vboard::UseBoard(Dir().string(), &error)) << error;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    vboard::CloseBoard();

    std::vector<int32_t> expected(items.size());
    std::FILE* in = std::fopen(saved.c_str(), "r");
    for (auto& v : expected)
        ASSERT_EQ(std::fscanf(in, "%d", &v), 1);
    std::fclose(in);
    const fs::path read = Root() / "read";
    ASSERT_EQ(Wait(Spawn(Dir(), [&] {
        PluginSession s = Attach(Dir());
        std::FILE* out = std::fopen(read.c_str(), "w");
        for (const auto& name : items) {
            const boardctl::Item* item = s.session ? s.Item(name) : nullptr;
            std::fprintf(out, "%d\n", item ? boardctl::Get(*item).value : -1000);
        }
        std::fclose(out);
        return 0;
    })), 0);
    in = std::fopen(read.c_str(), "r");
    for (size_t i = 0; i < items.size(); ++i) {
        int32_t v = 0;
        ASSERT_EQ(std::fscanf(in, "%d", &v), 1);
        EXPECT_EQ(v, expected[i]) << items[i] << " after the power cycle";
    }
    std::fclose(in);
}

TEST_F(SharedBoard, SavedRegulatorOptionsReadBackAfterAPowerCycle)
{
    // The plug-in sets the regulator options on the controller only; their
    // stored home is the firmware's own setting byte (the option + 1), which
    // the firmware programs at power-on and the items read back from the
    // controller.
    struct Case {
        const char* name;
        uint32_t offset;
        int32_t option;
    };
    const Case cases[] = {
        { "CPU Load-line Calibration", 1167, 1 },
        { "CPU Graphics Load-line Calibration", 1180, 5 },
        { "CPU Power Phase Control", 1176, 1 },
    };
    std::string error;
    ASSERT_TRUE(vboard::UseBoard(Dir().string(), &error)) << error;
    auto* nvram = vboard::CurrentBoard(&error)->Find<vboard::NvramStore>();
    ASSERT_NE(nvram, nullptr) << error;
    for (const Case& c : cases)
        ASSERT_EQ(nvram->WriteField("VARSTORE_OCMR_SETTINGS_NAME", *vboard::ParseGuid("a3a3b874-7636-4182-ba1e-f52c584494e3"),
                      c.offset, 1, uint32_t(c.option + 1)),
            vboard::FieldStatus::Ok)
            << c.name;
    ASSERT_TRUE(vboard::ResetBoard(&error)) << error;
    vboard::CloseBoard();

    const fs::path read = Root() / "read";
    ASSERT_EQ(Wait(Spawn(Dir(), [&] {
        PluginSession s = Attach(Dir());
        std::FILE* out = std::fopen(read.c_str(), "w");
        for (const Case& c : cases) {
            const boardctl::Item* item = s.session ? s.Item(c.name) : nullptr;
            std::fprintf(out, "%d\n", item ? boardctl::Get(*item).value : -1000);
        }
        std::fclose(out);
        return 0;
    })), 0);
    std::FILE* in = std::fopen(read.c_str(), "r");
    for (const Case& c : cases) {
        int32_t v = 0;
        ASSERT_EQ(std::fscanf(in, "%d", &v), 1);
        EXPECT_EQ(v, c.option) << c.name << " after the power cycle";
    }
    std::fclose(in);
}

} // namespace
