// setupbridge32.dll in a 32-bit host under Wine, on a fresh virtual board: the
// attach trace lines as they reach the debugger output, the registered items,
// a firmware-variable item read and written through its callbacks, and the
// items that take the ACPI global lock, which Wine keeps from them.
//
// Wine's kernel32 offers GetSystemFirmwareTable but answers 0 for ACPI
// tables, so ReadAcpiTable fails, the FADT's PM1a port and FACS stay unknown
// and no global lock can be taken. Everything else reaches the board through
// NEXD.dll as on Linux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "platform/nexd/board.h"
#include "platform/nexd/clock.h"
#include "platform/nexd/control.h"
#include "plugin/core/item_records.h"
#include "tests/plugin/items/expected_catalogue.h"
#include "tests/windows/wine/wine_support.h"
#include "tools/boardctl/host.h"
#include "tools/winhost/support.h"

namespace {

using boardctl::Item;

constexpr uint32_t kFastBoot = 0x10080003;

// The items whose get takes the global lock: the fan detect and EQ reads,
// every hardware-monitor reading and the regulator options read over SMBus.
constexpr uint32_t kGetTakesGlobalLock[] = {
    0x04060018, 0x04070048, 0x04070058, 0x04070068, 0x04070078, // fan detect and EQ
    0x06020011, 0x06020061, 0x06020062, 0x06020063, 0x06020064, // temperatures
    0x06030012, 0x06030014, 0x06030015, // fan speeds
    0x06040013, 0x06040023, 0x06040073, 0x06040083, 0x06040093, 0x060400A3, // voltages
    0x0E080020, 0x0E08002A, // regulator options
};

bool TakesGlobalLock(uint32_t id)
{
    return std::find(std::begin(kGetTakesGlobalLock), std::end(kGetTakesGlobalLock), id) != std::end(kGetTakesGlobalLock);
}

std::string Hex8(uint32_t id)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

// The board and the plug-in, loaded once for the suite as a host loads it.
class PluginOnWine : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<winetest::ScratchDir>("plugin-wine");
        std::string error;
        if (!vboard::CreateBoard(dir_->Board(), "", &error, true)) {
            openError_ = "cannot create the board: " + error;
            return;
        }
        Open();
    }

    static void TearDownTestSuite()
    {
        session_.reset();
        vboard::CloseBoard();
        dir_.reset();
    }

    // Loads the plug-in (again); its attach routine's traces are kept.
    static void Open()
    {
        session_.reset();
        winhost::DebugOutput::Start(false);
        winhost::DebugOutput::Clear();
        boardctl::SessionOptions options;
        options.boardDir = dir_->Board();
        session_ = boardctl::Session::Open(options, &openError_);
        attachTraces_ = winhost::DebugOutput::Texts();
    }

    void SetUp() override { ASSERT_TRUE(session_) << openError_; }

    static const std::vector<Item>& Items() { return session_->catalogue().Items(); }
    static const Item* FindItem(uint32_t id)
    {
        for (const auto& item : Items()) {
            if (item.id == id)
                return &item;
        }
        return nullptr;
    }

    static inline std::unique_ptr<winetest::ScratchDir> dir_;
    static inline std::unique_ptr<boardctl::Session> session_;
    static inline std::string openError_;
    static inline std::vector<std::string> attachTraces_;
};

TEST_F(PluginOnWine, WineAnswersNoAcpiTable)
{
    // What the rest of the suite is built on.
    void* kernel32 = LoadLibraryA("kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    auto firmwareTable = reinterpret_cast<GetSystemFirmwareTableFn>(GetProcAddress(kernel32, "GetSystemFirmwareTable"));
    ASSERT_NE(firmwareTable, nullptr);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(firmwareTable(0x41435049 /* "ACPI" */, 0x50434146 /* "FACP" */, buffer.data(), uint32_t(buffer.size())), 0u);
}

TEST_F(PluginOnWine, AttachTracesReachTheDebuggerOutputForEveryBuiltItem)
{
    static const std::regex line(R"((to initialize item|register item|register internal item) ([0-9A-F]{8})\r\n)");
    std::vector<uint32_t> registered;
    std::set<uint32_t> initialized, internal;
    std::optional<uint32_t> lastInitialized;
    for (const auto& text : attachTraces_) {
        SCOPED_TRACE(text);
        // One line per call, with the line end the formatter writes.
        EXPECT_LT(text.size(), 128u);
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue; // traces of the constructors' own probes
        const uint32_t id = uint32_t(std::stoul(m[2], nullptr, 16));
        if (m[1] == "to initialize item") {
            initialized.insert(id);
            lastInitialized = id;
            continue;
        }
        // Registration follows the item's own construction.
        EXPECT_EQ(lastInitialized, id);
        if (m[1] == "register item")
            registered.push_back(id);
        else
            internal.insert(id);
    }
    std::vector<uint32_t> catalogue;
    for (const auto& item : Items())
        catalogue.push_back(item.id);
    EXPECT_EQ(registered, catalogue) << "the host's list is the plug-in's registrations, in order";
    for (uint32_t id : internal)
        EXPECT_EQ(FindItem(id), nullptr) << Hex8(id) << " was traced as internal but registered";
    EXPECT_EQ(initialized.size(), registered.size() + internal.size());

    // The system group comes first, whole.
    std::vector<uint32_t> systemItems;
    for (const item_testing::Expected* want : item_testing::CatalogueOfGroup(0x00))
        systemItems.push_back(want->id);
    ASSERT_GE(registered.size(), systemItems.size());
    EXPECT_EQ(std::vector<uint32_t>(registered.begin(), registered.begin() + systemItems.size()), systemItems);
}

TEST_F(PluginOnWine, EveryItemAnswersAStatusAndTheLockTakersReportFailure)
{
    winhost::DebugOutput::Clear();
    size_t lockTakers = 0;
    for (const auto& item : Items()) {
        SCOPED_TRACE(item.Title());
        const boardctl::Answer answer = boardctl::Get(item);
        EXPECT_NE(answer.status, STS_UNSET);
        if (!TakesGlobalLock(item.id))
            continue;
        ++lockTakers;
        // The item left its status unset without the lock; the callback says
        // so instead of handing the sentinel on.
        EXPECT_EQ(answer.status, STS_NOT_SUPPORT);
        const auto traces = winhost::DebugOutput::Texts();
        EXPECT_NE(std::find(traces.begin(), traces.end(), "item " + Hex8(item.id) + " gave no status\r\n"), traces.end());
    }
    EXPECT_EQ(lockTakers, std::size(kGetTakesGlobalLock)) << "the default board registers every one of them";
}

TEST_F(PluginOnWine, SystemItemsAnswerTheirFixedValuesAndRefuseWrites)
{
    // What the system items answer; their descriptors are the catalogue's.
    using Case = item_testing::SystemItemValue;
    const auto& cases = item_testing::kSystemItemValues;
    const auto catalogue = item_testing::CatalogueOfGroup(0x00);
    ASSERT_EQ(catalogue.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(Hex8(c.id));
        ASSERT_EQ(catalogue[i]->id, c.id);
        const Item* item = FindItem(c.id);
        ASSERT_NE(item, nullptr);
        ITEM_DESCRIPTOR descriptor = {};
        item->callbacks.info(&descriptor);
        item_testing::ExpectDescriptor(descriptor, *catalogue[i]);
        const auto got = boardctl::Get(*item);
        EXPECT_EQ(got.status, STS_SUCCESS);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(boardctl::Set(*item, 1, SET_SAVE | SET_APPLY).status, STS_NOT_IMPLEMENTED);
    }
}

TEST_F(PluginOnWine, FastBootIsReadAndWrittenThroughTheFirmwareMailbox)
{
    const Item* fastBoot = FindItem(kFastBoot);
    ASSERT_NE(fastBoot, nullptr) << "no Fast Boot item";
    const auto before = boardctl::Get(*fastBoot);
    ASSERT_TRUE(before.Ok()) << boardctl::StatusName(before.status);
    const int32_t changed = before.value == 0 ? 1 : 0;
    ASSERT_TRUE(boardctl::Set(*fastBoot, changed, SET_SAVE).Ok());
    EXPECT_EQ(boardctl::Get(*fastBoot).value, changed);

    // A fresh load has an empty cache: the value comes from the firmware's store.
    Open();
    ASSERT_TRUE(session_) << openError_;
    const auto reloaded = boardctl::Get(*FindItem(kFastBoot));
    EXPECT_TRUE(reloaded.Ok());
    EXPECT_EQ(reloaded.value, changed);

    // And another host process on the same board sees it too.
    const auto run = winetest::RunProgram("boardctl.exe", { "--board", dir_->Board(), "--json", "get", "0x10080003" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output).at("item").at("answer").at("value"), changed) << run.output;
}

TEST_F(PluginOnWine, BoardctlExeListsTheRegisteredItems)
{
    const auto run = winetest::RunProgram("boardctl.exe", { "--board", dir_->Board(), "--json", "list" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto json = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << run.output;
    std::vector<uint32_t> listed, expected;
    for (const auto& item : json.at("items"))
        listed.push_back(uint32_t(std::stoul(item.at("id").get<std::string>(), nullptr, 16)));
    for (const auto& item : Items())
        expected.push_back(item.id);
    EXPECT_EQ(listed, expected);
}

TEST_F(PluginOnWine, TheDllWaitsInBoardTime)
{
    // The plug-in's waits count the system's GetTickCount, which the board
    // binds to board time in the DLL, as the board's own kernel32 gives it on
    // Linux: with a tick step of a second, the overclocking mailbox's settle
    // delay of 10 ms moves board time on by two ticks at least. On the wall
    // clock it would move by about 10 ms. This runs after a reload of the DLL
    // (FastBootIsReadAndWrittenThroughTheFirmwareMailbox), which is bound anew.
    const Item* avx = FindItem(0x03060F0A);
    ASSERT_NE(avx, nullptr);
    vboard::Board* board = vboard::CurrentBoard();
    ASSERT_NE(board, nullptr);
    const uint32_t step = board->Clock().TickStep();
    board->Clock().SetTickStep(1000);
    const uint64_t before = vboard::BoardTimeMs();
    const boardctl::Answer answer = boardctl::Get(*avx);
    const uint64_t after = vboard::BoardTimeMs();
    board->Clock().SetTickStep(step);
    EXPECT_EQ(answer.status, STS_SUCCESS);
    EXPECT_GE(after - before, 2000u);
}

} // namespace
