// The item chains that the attach routine runs, in this order:
//
//   #  group                       chain            defined in
//   1  0x00 system                 kSystemChain     plugin/core/system_items.cpp
//   2  0x03 CPU tuning             kCpuChain        plugin/items/cpu/
//   3  0x04 fan control            kFanChain        plugin/items/fan/
//   4  (empty)
//   5  0x06 hardware monitor       kMonitorChain    plugin/items/monitor/
//   6  0x09 overclocking profile   kProfileChain    plugin/items/power/
//   7  0x0B power options          kPowerChain      plugin/items/power/
//   8  0x0E voltage regulator      kVrmChain        plugin/items/vrm/
//   9  0x10 boot                   kBootChain       plugin/items/boot/
//  10  0x11 watchdog               kWatchdogChain   plugin/items/boot/
//  11  0x13 LED                    kLedChain        plugin/items/boot/
//  12  (empty)
//
// Each chain is a list of builders ended by a null builder, made from the
// chain's rows of items.def. Constructors may consult items built before
// them, so the order matters.
#pragma once

#include <stdint.h>

#include "plugin/core/item_builder.h"

extern const ItemBuilder kSystemChain[];
extern const ItemBuilder kCpuChain[];
extern const ItemBuilder kFanChain[];
extern const ItemBuilder kMonitorChain[];
extern const ItemBuilder kProfileChain[];
extern const ItemBuilder kPowerChain[];
extern const ItemBuilder kVrmChain[];
extern const ItemBuilder kBootChain[];
extern const ItemBuilder kWatchdogChain[];
extern const ItemBuilder kLedChain[];

inline constexpr unsigned kItemChainCount = 12;

// The chains in the order they run.
extern const ItemBuilder* const kItemChains[kItemChainCount];

// Runs the builders of one chain in order.
void RunItemChain(const ItemBuilder* chain);

// Runs all twelve chains: builds every item and registers the supported ones.
void BuildAllItems();

// The operating system's load notification reasons.
enum AttachReason : uint32_t {
    kProcessDetach = 0,
    kProcessAttach = 1,
    kThreadAttach = 2,
    kThreadDetach = 3,
};

// The library's attach routine: builds all items on process attach, does
// nothing for any other reason, and reports success (1) either way.
uint32_t AttachRoutine(uint32_t reason);
