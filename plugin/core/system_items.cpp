// Group 0x00: six fixed, read-only items that describe the plug-in itself.
#include "plugin/core/item_chains.h"

namespace {

// clang-format off
constexpr ITEM_DESCRIPTOR kSystemHeader    = { .id = 0x000600A0, .name = nullptr,             .flags = ITEM_FLAG_READ_ONLY };
constexpr ITEM_DESCRIPTOR kItemFlag        = { .id = 0x00060001, .name = "Item flag",         .flags = ITEM_FLAG_READ_ONLY };
constexpr ITEM_DESCRIPTOR kItemCapability  = { .id = 0x00060008, .name = "Item capability",   .flags = ITEM_FLAG_READ_ONLY };
constexpr ITEM_DESCRIPTOR kItemControl     = { .id = 0x00060009, .name = "Item control",      .flags = ITEM_FLAG_READ_ONLY };
// The upper half of this id is 0x0007 where the other five have 0x0006, so it cannot serve to pick
// out this table's items. This is also the one descriptor here that sets a range, with a step of 1
// and a count of 2.
constexpr ITEM_DESCRIPTOR kNewCpuInstalled = { .id = 0x00070005, .name = "New CPU Installed", .flags = ITEM_FLAG_READ_ONLY,
                                               .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kSystemEntry     = { .id = 0x0006000C, .name = nullptr,             .flags = ITEM_FLAG_READ_ONLY };
// clang-format on

} // namespace

constinit const ItemBuilder kSystemChain[] = {
#define ITEM_ROWS_SYSTEM
#include "plugin/core/item_chain_view.h"
    nullptr,
};
