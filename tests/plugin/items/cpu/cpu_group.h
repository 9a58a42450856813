// Group 0x03 built on a board of its own: each test describes its board (the
// variants of platform/nexd/boards/variants and a patch of its own), then
// runs in a fresh process in which the group's chain has run, as in a newly
// loaded plug-in.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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
#include "plugin/hw/register_access.h"
#include "tests/common/fresh_process.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"
#include "tests/plugin/items/cpu/test_processor.h"

namespace cpu_testing {

using vboard::testing::BoardVariant;

inline constexpr const char* kSettings = "VARSTORE_OCMR_SETTINGS_NAME";
inline constexpr const char* kApData = "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME";

// Puts one-byte values into fields of an overclocking firmware variable, as
// the firmware would have left them.
inline void SetNvramFields(const char* variable, std::initializer_list<std::pair<uint32_t, uint8_t>> fields)
{
    auto guid = vboard::ParseGuid("a3a3b874-7636-4182-ba1e-f52c584494e3");
    auto v = vboard::GetNvramVariable(variable, *guid);
    ASSERT_TRUE(v) << variable;
    for (auto const& [offset, value] : fields) {
        ASSERT_LT(offset, v->data.size());
        v->data[offset] = value;
    }
    std::string error;
    ASSERT_TRUE(vboard::SetNvramVariable(*v, &error)) << error;
}

class CpuGroup : public vboard::testing::TempBoard, public item_testing::ItemCalls {
protected:
    // Creates the board from the variants (and extra on top), then runs body
    // in a fresh process after building group 0x03.
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, const nlohmann::json& extra, Body body)
    {
        nlohmann::json patch = TestProcessor();
        for (const char* name : variants)
            vboard::testing::ComposePatch(patch, vboard::testing::BoardVariantJson(name));
        if (!extra.is_null())
            vboard::testing::ComposePatch(patch, extra);
        vboard::CloseBoard();
        MakeBoard(patch.dump());
        InFreshProcess([&] {
            qelma::ClearRegistrations();
            kernel32::ClearDebugOutput();
            if (m_beforeBuild)
                m_beforeBuild();
            if (HasFatalFailure())
                return;
            RunItemChain(kCpuChain);
            body();
        });
    }
    template <class Body>
    void OnBoard(const std::vector<const char*>& variants, Body body)
    {
        OnBoard(variants, nullptr, body);
    }

    // Runs body in another fresh process on the board that OnBoard made, as it
    // stands now: the group is built again, as by the next load of the plug-in.
    template <class Body>
    void Reloaded(Body body)
    {
        InFreshProcess([&] {
            qelma::ClearRegistrations();
            kernel32::ClearDebugOutput();
            RunItemChain(kCpuChain);
            body();
        });
    }

    // Runs in the fresh process before the chain (board set-ups that the
    // description cannot express).
    void BeforeBuild(std::function<void()> step) { m_beforeBuild = std::move(step); }

    [[nodiscard]] static vboard::Board& Board() { return *vboard::CurrentBoard(); }
    template <class T>
    [[nodiscard]] T& Device(const char* name) const
    {
        auto* device = static_cast<T*>(Board().FindDevice(name));
        if (!device)
            throw std::runtime_error(std::string("no device ") + name);
        return *device;
    }

    // A field of a firmware variable as the store holds it.
    [[nodiscard]] static uint32_t Field(const char* variable, uint32_t offset, uint32_t size = 1)
    {
        auto guid = vboard::ParseGuid("a3a3b874-7636-4182-ba1e-f52c584494e3");
        auto v = vboard::GetNvramVariable(variable, *guid);
        if (!v || v->data.size() < offset + size) {
            ADD_FAILURE() << "no field " << offset << " in " << variable;
            return 0;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; ++i)
            value |= uint32_t(v->data[offset + i]) << (8 * i);
        return value;
    }

private:
    std::function<void()> m_beforeBuild;
};

} // namespace cpu_testing
