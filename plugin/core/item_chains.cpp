/*
 * Builds every item on process attach by walking the chain table from first to last.
 */
#include "plugin/core/item_chains.h"

namespace {

constinit const ItemBuilder kEmptyChain[] = { nullptr };

} // namespace

constinit const ItemBuilder* const kItemChains[kItemChainCount] = {
    kSystemChain,
    kCpuChain,
    kFanChain,
    kEmptyChain,
    kMonitorChain,
    kProfileChain,
    kPowerChain,
    kVrmChain,
    kBootChain,
    kWatchdogChain,
    kLedChain,
    kEmptyChain,
};

void RunItemChain(const ItemBuilder* chain)
{
    // Testing before the call lets kEmptyChain build nothing.
    for (; *chain; ++chain)
        (*chain)();
}

void BuildAllItems()
{
    for (const ItemBuilder* chain : kItemChains)
        RunItemChain(chain);
}

uint32_t AttachRoutine(uint32_t reason)
{
    // Building again on thread notifications would use up more of the never-freed arena and
    // replace live items.
    if (reason == kProcessAttach)
        BuildAllItems();
    return 1;
}
