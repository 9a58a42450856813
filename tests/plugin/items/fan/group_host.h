// A host's view of one item group built on a board of its own: the chain
// runs in a fresh process (items keep state for the life of the library),
// and the test reaches the registered items by id through their callbacks,
// as the host does, and the board's chips by name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/firmware_control.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_chains.h"
#include "tests/plugin/hw/hw_board.h"
#include "tests/plugin/hw/setup_board.h"

namespace group_testing {

class GroupHost : public hw_testing::HwBoard {
protected:
    // Runs the chain; the host's registrations come back by id.
    void Build(const ItemBuilder* chain)
    {
        qelma::ClearRegistrations();
        kernel32::ClearDebugOutput();
        RunItemChain(chain);
        registered_.clear();
        order_.clear();
        for (const auto& r : qelma::Registered()) {
            ITEM_DESCRIPTOR d = {};
            r.info(&d);
            registered_[d.id] = r;
            order_.push_back(d.id);
        }
        kernel32::ClearDebugOutput();
    }

    [[nodiscard]] const std::vector<uint32_t>& Order() const { return order_; }

    [[nodiscard]] ITEM_DESCRIPTOR Info(uint32_t id) const
    {
        ITEM_DESCRIPTOR d = {};
        At(id).info(&d);
        return d;
    }

    ITEM_STATUS Get(uint32_t id, int32_t value = 0, uint32_t* data = nullptr, uint32_t dataSize = 0) const
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.data = data;
        s.dataSize = dataSize;
        At(id).get(&s);
        return s;
    }

    ITEM_STATUS Set(uint32_t id, int32_t value, uint32_t setFlags = 0, uint32_t* data = nullptr, uint32_t dataSize = 0) const
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.setFlags = setFlags;
        s.data = data;
        s.dataSize = dataSize;
        At(id).set(&s);
        return s;
    }

    // The trace lines since the last call.
    static std::vector<std::string> TakeTrace()
    {
        auto lines = kernel32::DebugOutput();
        kernel32::ClearDebugOutput();
        return lines;
    }

    static void SetSetupByte(const char* variable, uint32_t offset, uint8_t value)
    {
        setup_testing::SetVariableByte(variable, setup_testing::kSetupGuidText, offset, value);
    }

private:
    [[nodiscard]] const qelma::Registration& At(uint32_t id) const
    {
        auto it = registered_.find(id);
        if (it == registered_.end())
            throw std::runtime_error("item not registered: " + std::to_string(id));
        return it->second;
    }

    std::map<uint32_t, qelma::Registration> registered_;
    std::vector<uint32_t> order_;
};

} // namespace group_testing
