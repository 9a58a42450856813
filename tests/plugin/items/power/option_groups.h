// The option groups built on a board of their own: each test describes its
// board (variants of platform/nexd/boards/variants and a patch of its own),
// then runs in a fresh process in which the chains up to and including the
// option groups have run, as in a newly loaded plug-in. The CPU tuning group
// is built first: the option groups consult what it publishes.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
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
#include "tests/plugin/items/item_calls.h"
#include "plugin/core/item_chains.h"
#include "plugin/core/item_table.h"
#include "tests/common/fresh_process.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"

namespace option_testing {

// The firmware variables the option groups use, with their GUIDs.
struct VariableName {
    const char* name;
    const char* guid;
};
inline constexpr VariableName kSettings = { "VARSTORE_OCMR_SETTINGS_NAME", "a3a3b874-7636-4182-ba1e-f52c584494e3" };
inline constexpr VariableName kSetup = { "Setup", "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9" };
inline constexpr VariableName kCpuSetup = { "CpuSetup", "b08f97ff-e6e8-4193-a997-5e9e9b0adb32" };
inline constexpr VariableName kPchSetup = { "PchSetup", "4570b7f1-ade8-4943-8dc3-406472842384" };
inline constexpr VariableName kSaSetup = { "SaSetup", "72c5e28c-7783-43a1-8767-fad73fccafa4" };

inline std::string HexKey(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// A description patch that sets one-byte fields of a firmware variable.
inline nlohmann::json NvramFields(const VariableName& variable, std::initializer_list<std::pair<uint32_t, uint32_t>> fields)
{
    nlohmann::json values = nlohmann::json::object();
    for (auto const& [offset, value] : fields)
        values[HexKey(offset)] = value;
    return { { "nvram", { { "variables", { { variable.name, { { "fields", values } } } } } } } };
}

// The chains that run before a test body: the CPU tuning group, then the
// option groups in their attach order.
inline void BuildOptionGroups()
{
    RunItemChain(kCpuChain);
    RunItemChain(kProfileChain);
    RunItemChain(kPowerChain);
    RunItemChain(kVrmChain);
}

class OptionGroups : public vboard::testing::TempBoard, public item_testing::ItemCalls {
protected:
    // Creates the board from the variants (and extra on top), then runs body
    // in a fresh process after building the groups with build.
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, const nlohmann::json& extra, Body body,
        void (*build)() = &BuildOptionGroups)
    {
        nlohmann::json patch = nlohmann::json::object();
        for (const char* name : variants)
            vboard::testing::ComposePatch(patch, vboard::testing::BoardVariantJson(name));
        if (!extra.is_null())
            vboard::testing::ComposePatch(patch, extra);
        vboard::CloseBoard();
        m_board = &MakeBoard(patch.dump());
        InFreshProcess([&] {
            qelma::ClearRegistrations();
            kernel32::ClearDebugOutput();
            build();
            body();
        });
    }
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, Body body)
    {
        OnBoard(variants, nullptr, body);
    }

    template <class T>
    [[nodiscard]] T& Device(const char* name) const
    {
        // The tests are built without RTTI: the device is known by its name.
        auto* device = static_cast<T*>(m_board->FindDevice(name));
        if (!device)
            throw std::runtime_error(std::string("no device ") + name);
        return *device;
    }

    // A one-byte field of a firmware variable as the store holds it.
    [[nodiscard]] static uint8_t Field(const VariableName& variable, uint32_t offset)
    {
        auto v = vboard::GetNvramVariable(variable.name, *vboard::ParseGuid(variable.guid));
        if (!v || v->data.size() <= offset) {
            ADD_FAILURE() << "no field " << offset << " in " << variable.name;
            return 0;
        }
        return v->data[offset];
    }
    static void SetField(const VariableName& variable, uint32_t offset, uint8_t value)
    {
        auto v = vboard::GetNvramVariable(variable.name, *vboard::ParseGuid(variable.guid));
        ASSERT_TRUE(v && v->data.size() > offset) << variable.name;
        v->data[offset] = value;
        std::string error;
        ASSERT_TRUE(vboard::SetNvramVariable(*v, &error)) << error;
    }

    // The debugger output lines that are exactly text.
    [[nodiscard]] static size_t TraceCount(const std::string& text)
    {
        size_t n = 0;
        for (auto const& line : kernel32::DebugOutput())
            n += line == text ? 1 : 0;
        return n;
    }

private:
    vboard::Board* m_board = nullptr;
};

} // namespace option_testing
