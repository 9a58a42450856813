// Device states owned by one process at a time: another process waits for
// the owner, and an owner that died is found and cleared at the next access.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/platform.h"
#include "platform/nexd/devices/hw_monitor.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/super_io.h"
#include "tests/platform/nexd/board_fixture.h"

namespace vboard {
namespace {

using testing::TempBoard;

// Checks that a device hold taken through port traffic excludes other processes and does not
// outlive its owner. In the parameterised test a forked child takes a hold and is killed, then the
// parent reads the device's status and makes the next access. In the other test the child is
// alive, and the parent's access has to wait until the child leaves configuration mode. Both
// children open the board again from its directory, so they count as separate owners.
uint8_t In(uint16_t port)
{
    uint32_t value = 0;
    GetPortVal(port, &value, 1);
    return uint8_t(value);
}
void Out(uint16_t port, uint8_t value) { SetPortVal(port, value, 1); }

struct HeldDevice {
    const char* device;
    std::function<void(Board&)> take; // the port traffic that takes the hold
    std::function<void(Board&)> next; // another process's next access
};

const HeldDevice kHeld[] = {
    { "smbus", [](Board& b) { (void)In(b.Find<SmbusHost>()->IoBase()); },
        [](Board& b) { (void)In(b.Find<SmbusHost>()->IoBase()); } },
    { "super_io", [](Board&) { Out(0x2E, 0x87); Out(0x2E, 0x87); }, [](Board&) { Out(0x2E, 0x87); } },
    { "hw_monitor", [](Board&) { Out(0x295, 0x4E); }, [](Board&) { Out(0x295, 0x40); } },
};

// GoogleTest finds this by argument lookup and prints the device name for a failing row instead of
// raw bytes.
void PrintTo(const HeldDevice& row, std::ostream* out) { *out << row.device; }

class HeldByADeadProcess : public TempBoard, public ::testing::WithParamInterface<HeldDevice> { };

TEST_P(HeldByADeadProcess, IsNamedThenClearedAtTheNextAccess)
{
    const HeldDevice& row = GetParam();
    Board& board = MakeBoard();
    const pid_t child = ::fork();
    if (child == 0) {
        // The board inherited through fork belongs to the parent, so the child closes its copy and
        // opens its own before touching a port.
        CloseBoard();
        if (!UseBoard(Dir().string(), nullptr))
            ::_exit(100);
        row.take(*CurrentBoard());
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal shows the child got as far as taking the hold; a failed UseBoard would have
    // exited with 100.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Status has to be read before the next access, since that access clears the dead owner's
    // record.
    const auto held = board.FindDevice(row.device)->Status().at("held");
    ASSERT_TRUE(held.is_object()) << row.device;
    EXPECT_EQ(held.at("pid"), child);
    EXPECT_EQ(held.at("alive"), false);

    row.next(board);
    const auto after = board.FindDevice(row.device)->Status().at("held");
    // Null fits an access that keeps no hold, and this process's pid fits one that takes the hold
    // over.
    EXPECT_TRUE(after.is_null() || after.at("pid") == ::getpid()) << after.dump();
}

INSTANTIATE_TEST_SUITE_P(Devices, HeldByADeadProcess, ::testing::ValuesIn(kHeld),
    [](const auto& info) { return std::string(info.param.device); });

TEST_F(TempBoard, AnotherProcessWaitsForConfigurationModeToBeLeft)
{
    Board& board = MakeBoard();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        CloseBoard();
        if (!UseBoard(Dir().string(), nullptr))
            ::_exit(100);
        Out(0x2E, 0x87);
        Out(0x2E, 0x87);
        (void)::write(ready[1], "x", 1);
        ::usleep(100 * 1000);
        Out(0x2E, 0xAA);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has sent both key bytes, so the writes below start while it is still
    // in configuration mode.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Inside the child's configuration mode these would select register
    // 0x87; after its exit they are this process's own key.
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
    auto* sio = board.Find<SuperIo>();
    EXPECT_TRUE(sio->InConfigMode());
    EXPECT_TRUE(sio->ConfigModeHold().HeldByThisAgent());
    // 0xAA leaves configuration mode, which also gives up the hold.
    Out(0x2E, 0xAA);
    EXPECT_FALSE(sio->ConfigModeHold().Held());
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
} // namespace vboard
