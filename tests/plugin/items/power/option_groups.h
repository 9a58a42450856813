// The option groups' tests: groups 0x09, 0x0B and 0x0E, built after the CPU
// tuning group, whose items they consult.
#pragma once

#include "tests/plugin/items/item_fixture.h"

namespace option_testing {

using item_testing::kCpuSetup;
using item_testing::kPchSetup;
using item_testing::kSaSetup;
using item_testing::kSettings;
using item_testing::kSetup;

class OptionGroups : public item_testing::ItemGroupTest {
protected:
    OptionGroups()
        : ItemGroupTest({ kCpuChain, kProfileChain, kPowerChain, kVrmChain })
    {
    }
};

} // namespace option_testing
