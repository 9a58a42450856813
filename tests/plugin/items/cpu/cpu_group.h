// The CPU tuning group's tests: group 0x03 on boards with the processor the
// tests count on.
#pragma once

#include "tests/plugin/items/cpu/test_processor.h"
#include "tests/plugin/items/item_fixture.h"

namespace cpu_testing {

using item_testing::kApData;
using item_testing::kSettings;

class CpuGroup : public item_testing::ItemGroupTest {
protected:
    CpuGroup()
        : ItemGroupTest({ kCpuChain }, TestProcessor())
    {
    }
};

} // namespace cpu_testing
