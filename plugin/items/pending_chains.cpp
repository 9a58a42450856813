// The chains of groups whose items are not built yet: each stays empty until
// its group lands in plugin/items/<group>/, which then defines the chain and
// deletes its line here.
#include "plugin/core/item_chains.h"

constinit const ItemBuilder kCpuChain[] = { nullptr };
constinit const ItemBuilder kFanChain[] = { nullptr };
constinit const ItemBuilder kMonitorChain[] = { nullptr };
constinit const ItemBuilder kProfileChain[] = { nullptr };
constinit const ItemBuilder kPowerChain[] = { nullptr };
constinit const ItemBuilder kVrmChain[] = { nullptr };
constinit const ItemBuilder kBootChain[] = { nullptr };
constinit const ItemBuilder kWatchdogChain[] = { nullptr };
constinit const ItemBuilder kLedChain[] = { nullptr };
