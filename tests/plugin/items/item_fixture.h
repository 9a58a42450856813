// The fixture of the item tests: a board of the test's own, described by the
// variants of platform/nexd/boards/variants and a patch, and on it the
// group's chains built in a fresh process, as in a newly loaded plug-in
// (items keep state for the life of the library). The test reaches the items
// by id through the host's callback steps, the firmware variables through
// the board's store and the board's chips by name.
//
//   class FanGroup : public item_testing::ItemGroupTest {
//   protected:
//       FanGroup() : ItemGroupTest({ kFanChain }) {}
//   };
//   TEST_F(FanGroup, ...)
//   {
//       BeforeBuild([] { SetField(item_testing::kVentoSetup, 48, 1); });
//       OnBoard({ "no_igd" }, [&] { EXPECT_EQ(Get(0x04070060).value, 1); });
//   }
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/firmware_control.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_builder.h"
#include "plugin/core/item_chains.h"
#include "plugin/core/item_table.h"
#include "tests/common/fresh_process.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"

namespace item_testing {

// A firmware variable as the tests name it: its name and vendor GUID, kept
// apart from the plug-in's own table so that the tests check that table.
struct Variable {
    const char* name;
    const char* guid;
};

inline constexpr const char* kSetupGuid = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
inline constexpr const char* kOcmrGuid = "a3a3b874-7636-4182-ba1e-f52c584494e3";

inline constexpr Variable kSetup = { "Setup", kSetupGuid };
inline constexpr Variable kVentoSetup = { "OrvoVentoSetupData", kSetupGuid };
inline constexpr Variable kFanFeatures = { "OrvoFanSetupFeatures", kSetupGuid };
inline constexpr Variable kLedData = { "SetupLedData", kSetupGuid };
inline constexpr Variable kSettings = { "VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid };
inline constexpr Variable kApData = { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", kOcmrGuid };
inline constexpr Variable kCpuSetup = { "CpuSetup", "b08f97ff-e6e8-4193-a997-5e9e9b0adb32" };
inline constexpr Variable kPchSetup = { "PchSetup", "4570b7f1-ade8-4943-8dc3-406472842384" };
inline constexpr Variable kSaSetup = { "SaSetup", "72c5e28c-7783-43a1-8767-fad73fccafa4" };
inline constexpr Variable kOsIndications = { "OsIndications", "8be4df61-93ca-11d2-aa0d-00e098032b8c" };

class ItemGroupTest : public vboard::testing::TempBoard {
protected:
    // chains: what each load builds, in attach order (a group after the
    // groups it consults); base: the description patch under every test's own.
    explicit ItemGroupTest(std::vector<const ItemBuilder*> chains, nlohmann::json base = nlohmann::json::object())
        : chains_(std::move(chains))
        , base_(std::move(base))
    {
    }

    // Creates the board from the base, the variants and extra, in this order,
    // then runs body in a fresh process after the step given to BeforeBuild
    // and the chains.
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, const nlohmann::json& extra, Body body)
    {
        nlohmann::json patch = base_;
        for (const char* name : variants)
            vboard::testing::ComposePatch(patch, vboard::testing::BoardVariantJson(name));
        if (!extra.is_null())
            vboard::testing::ComposePatch(patch, extra);
        vboard::CloseBoard();
        MakeBoard(patch.dump());
        InFreshProcess([&] {
            if (beforeBuild_)
                beforeBuild_();
            if (HasFatalFailure())
                return;
            BuildChains();
            body();
        });
    }
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, Body body)
    {
        OnBoard(variants, nullptr, body);
    }
    template <class Body>
    void OnBoard(Body body)
    {
        OnBoard({}, nullptr, body);
    }

    // Runs body in another fresh process on the board as it stands now: the
    // chains are built again, as by the next load of the plug-in.
    template <class Body>
    void Reloaded(Body body)
    {
        InFreshProcess([&] {
            BuildChains();
            body();
        });
    }

    // Runs in the fresh process before the chains: firmware settings to
    // start from, and board set-ups that a description cannot express.
    void BeforeBuild(std::function<void()> step) { beforeBuild_ = std::move(step); }

    [[nodiscard]] static vboard::Board& Board() { return *vboard::CurrentBoard(); }
    // The tests are built without RTTI: a device is known by its name.
    template <class T>
    [[nodiscard]] static T& Device(const char* name)
    {
        auto* device = static_cast<T*>(Board().FindDevice(name));
        if (!device)
            throw std::runtime_error(std::string("no device ") + name);
        return *device;
    }

    // One-byte fields of a firmware variable (offset, value), put into the
    // board's store as the firmware would have left them.
    static void SetFields(const Variable& variable, std::initializer_list<std::pair<uint32_t, uint32_t>> fields)
    {
        auto v = vboard::GetNvramVariable(variable.name, *vboard::ParseGuid(variable.guid));
        ASSERT_TRUE(v) << variable.name;
        for (auto const& [offset, value] : fields) {
            ASSERT_LT(offset, v->data.size()) << variable.name;
            ASSERT_LE(value, 0xFFu) << variable.name << " field " << offset;
            v->data[offset] = static_cast<uint8_t>(value);
        }
        std::string error;
        ASSERT_TRUE(vboard::SetNvramVariable(*v, &error)) << error;
    }
    static void SetField(const Variable& variable, uint32_t offset, uint32_t value)
    {
        SetFields(variable, { { offset, value } });
    }
    // A field of a firmware variable (little-endian) as the store holds it.
    [[nodiscard]] static uint32_t Field(const Variable& variable, uint32_t offset, uint32_t size = 1)
    {
        auto v = vboard::GetNvramVariable(variable.name, *vboard::ParseGuid(variable.guid));
        if (!v || v->data.size() < offset + size) {
            ADD_FAILURE() << "no field " << offset << " in " << variable.name;
            return 0;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; ++i)
            value |= uint32_t(v->data[offset + i]) << (8 * i);
        return value;
    }

    // The host's calls, as it makes them through the callback steps.
    [[nodiscard]] static unsigned Slot(uint32_t id)
    {
        for (unsigned i = 0; i < kItemCount; ++i)
            if (kItemSlots[i].id == id)
                return i;
        ADD_FAILURE() << "no item " << std::hex << id;
        return 0;
    }
    [[nodiscard]] static C_ITEM* Item(uint32_t id) { return g_itemTable[Slot(id)]; }
    [[nodiscard]] static ITEM_DESCRIPTOR Info(uint32_t id)
    {
        ITEM_DESCRIPTOR d = {};
        item_builder::RunInfo(Slot(id), &d);
        return d;
    }
    static ITEM_STATUS Get(uint32_t id, int32_t value = 0, uint32_t* data = nullptr, uint32_t dataSize = 0)
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.data = data;
        s.dataSize = dataSize;
        item_builder::RunGet(Slot(id), &s);
        return s;
    }
    static ITEM_STATUS Set(uint32_t id, int32_t value, uint32_t setFlags = 0, uint32_t* data = nullptr,
        uint32_t dataSize = 0)
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.setFlags = setFlags;
        s.data = data;
        s.dataSize = dataSize;
        item_builder::RunSet(Slot(id), &s);
        return s;
    }
    // The ids in the host's catalogue, in registration order.
    [[nodiscard]] static std::vector<uint32_t> RegisteredIds()
    {
        std::vector<uint32_t> ids;
        for (auto const& r : qelma::Registered()) {
            ITEM_DESCRIPTOR d = {};
            r.info(&d);
            ids.push_back(d.id);
        }
        return ids;
    }
    [[nodiscard]] static bool Registered(uint32_t id)
    {
        for (uint32_t registered : RegisteredIds())
            if (registered == id)
                return true;
        return false;
    }

    // The debugger output lines that are exactly text, the build's included.
    [[nodiscard]] static size_t TraceCount(const std::string& text)
    {
        size_t n = 0;
        for (auto const& line : kernel32::DebugOutput())
            n += line == text ? 1 : 0;
        return n;
    }
    // The debugger output since the build, or since the last call.
    [[nodiscard]] std::vector<std::string> TakeTrace()
    {
        auto lines = kernel32::DebugOutput();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(traceMark_, lines.size())));
        kernel32::ClearDebugOutput();
        traceMark_ = 0;
        return lines;
    }

private:
    void BuildChains()
    {
        qelma::ClearRegistrations();
        kernel32::ClearDebugOutput();
        for (const ItemBuilder* chain : chains_)
            RunItemChain(chain);
        traceMark_ = kernel32::DebugOutput().size();
    }

    std::vector<const ItemBuilder*> chains_;
    nlohmann::json base_;
    std::function<void()> beforeBuild_;
    size_t traceMark_ = 0;
};

} // namespace item_testing
