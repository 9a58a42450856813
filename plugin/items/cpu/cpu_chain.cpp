// Group 0x03, CPU tuning: base clock, core, cache and graphics ratios, AVX
// offset, the processor's internal voltages and the board's external rails.
// The chain's rows, and their order, are those of items.def.
#include "plugin/core/item_chains.h"
#include "plugin/core/variable_item.h"
#include "plugin/items/cpu/avx_offset_item.h"
#include "plugin/items/cpu/domain_ratio_items.h"
#include "plugin/items/cpu/external_voltage_items.h"
#include "plugin/items/cpu/internal_voltage_item.h"
#include "plugin/items/cpu/turbo_ratio_items.h"

namespace {

constexpr uint32_t RO = ITEM_FLAG_READ_ONLY;
constexpr uint32_t MON = ITEM_FLAG_MONITOR;
constexpr uint32_t RT = ITEM_FLAG_RUNTIME;

// Fields left 0 here are set by the item's constructor where its class says so.
// clang-format off
constexpr ITEM_DESCRIPTOR kCpuHeader            = { .id = 0x030600A0, .flags = RO };
constexpr ITEM_DESCRIPTOR kBclkFrequency        = { .id = 0x03010011, .name = "BCLK Frequency", .flags = RO,
                                                    .defaultValue = 6000, .rangeStart = 0xFF009C40, .rangeStep = 10, .rangeCount = 49801 };
constexpr ITEM_DESCRIPTOR kGraphicsFrequency    = { .id = 0x03010060, .name = "CPU Graphics Frequency", .flags = RT,
                                                    .rangeStart = 0x02000001, .rangeStep = 1, .rangeCount = 60 };
constexpr ITEM_DESCRIPTOR kPerformanceSelect    = { .id = 0x030600F0, .name = "Physical performance core select", .flags = RO };
constexpr ITEM_DESCRIPTOR kEfficientSelect      = { .id = 0x030600F5, .name = "Physical efficient core select", .flags = RO };
constexpr ITEM_DESCRIPTOR kDefaultRatio         = { .id = 0x030600F9, .name = "Default Performance Core Ratio", .flags = MON,
                                                    .rangeStart = 8, .rangeStep = 1, .rangeCount = 76 };
constexpr ITEM_DESCRIPTOR kPerformanceRatio     = { .id = 0x03060013, .name = "Performance Core Ratio", .flags = RO,
                                                    .rangeStep = 1, .rangeCount = 84 };
constexpr ITEM_DESCRIPTOR kEfficientRatio       = { .id = 0x03060015, .name = "Efficient Core Ratio", .flags = RO,
                                                    .rangeStep = 1, .rangeCount = 84 };
constexpr ITEM_DESCRIPTOR kCacheRatio           = { .id = 0x030600FD, .name = "CPU Cache Ratio",
                                                    .rangeStart = 8, .rangeStep = 1, .rangeCount = 76 };
constexpr ITEM_DESCRIPTOR kAvxOffset            = { .id = 0x03060F0A, .name = "AVX Offset", .flags = RT,
                                                    .rangeStep = 1, .rangeCount = 31 };
constexpr ITEM_DESCRIPTOR kCoreAdaptive         = { .id = 0x030D0012, .name = "CPU Core Voltage(Adaptive)", .flags = RT };
constexpr ITEM_DESCRIPTOR kSystemAgentAdaptive  = { .id = 0x030D0022, .name = "CPU System Agent Voltage(Adaptive)", .flags = RT };
constexpr ITEM_DESCRIPTOR kL2Adaptive           = { .id = 0x030D0023, .name = "CPU L2 Voltage(Adaptive)", .flags = RT };
constexpr ITEM_DESCRIPTOR kCoreVoltage          = { .id = 0x03020012, .name = "CPU Core Voltage", .flags = RT };
constexpr ITEM_DESCRIPTOR kDramVoltage          = { .id = 0x03020015, .name = "DRAM Voltage", .flags = RT,
                                                    .defaultValue = 40, .rangeStart = 0xFE0186A0, .rangeStep = 500, .rangeCount = 161 };
constexpr ITEM_DESCRIPTOR kCpuInputVoltage      = { .id = 0x03020034, .name = "CPU Input Voltage", .flags = RT,
                                                    .defaultValue = 30, .rangeStart = 0xFE0249F0, .rangeStep = 1000, .rangeCount = 61 };
constexpr ITEM_DESCRIPTOR kCpuSmallRail         = { .id = 0x03020035, .name = "CPU 1.8V Small Rail", .flags = RT,
                                                    .rangeStart = 0xFE02BF20, .rangeStep = 10000, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kPllTermination       = { .id = 0x03020036, .name = "PLL Termination Voltage", .flags = RT,
                                                    .defaultValue = 25, .rangeStart = 0xFE013880, .rangeStep = 1000, .rangeCount = 101 };
constexpr ITEM_DESCRIPTOR kPchCoreVoltage       = { .id = 0x03020037, .name = "PCH Core Voltage", .flags = RT,
                                                    .rangeStart = 0xFE014050, .rangeStep = 10000, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kPch105Voltage        = { .id = 0x03020038, .name = "PCH 1.05V Primary Voltage", .flags = RT,
                                                    .rangeStart = 0xFE019A28, .rangeStep = 10000, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kPch18Voltage         = { .id = 0x03020039, .name = "PCH 1.8V Primary Voltage", .flags = RT,
                                                    .rangeStart = 0xFE02BF20, .rangeStep = 10000, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kGraphicsVoltage      = { .id = 0x03020061, .name = "CPU Graphics Voltage", .flags = RT };
// clang-format on

} // namespace

constinit const ItemBuilder kCpuChain[] = {
#define ITEM_ROWS_CPU
#include "plugin/core/item_chain_view.h"
    nullptr,
};
