// Group 0x03, CPU tuning: base clock, core, cache and graphics ratios, AVX
// offset, the processor's internal voltages and the board's external rails.
//
// The chain builds the header, then the private accessors of single fields of
// the two overclocking settings variables, then the named items: the
// constructors of the named items consult the accessors, and the ratio items
// consult the core-select items built before them.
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

// Private accessors: one-byte fields of the AP data variable (filled by the
// firmware) and of the settings variable.
template <uint32_t Id, uint32_t Offset>
constexpr ItemBuilder kApData = &PrivateBuilder<Id, C_OCMR_AP_DATA_ITEM, 1u, Offset>;
template <uint32_t Id, uint32_t Offset>
constexpr ItemBuilder kSetting = &PrivateBuilder<Id, C_OCMR_SETTINGS_ITEM, 1u, Offset>;

} // namespace

// clang-format off
constinit const ItemBuilder kCpuChain[] = {
    &RegisteredBuilder<kCpuHeader, C_HEADER_ITEM>,

    kApData<0x0300FF13, 2>,    // default performance-core ratio, entry 0
    kApData<0x0300FF14, 3>,
    kApData<0x0300FF15, 4>,
    kApData<0x0300FF16, 5>,
    kApData<0x0300FF17, 6>,
    kApData<0x0300FF19, 7>,
    kApData<0x0300FF1A, 8>,
    kApData<0x0300FF1B, 9>,    // default performance-core ratio, entry 7
    kApData<0x0300FF20, 0>,    // number of performance cores
    kApData<0x0300FF21, 1>,    // number of efficient cores
    kApData<0x0300FF22, 10>,   // not consulted
    kApData<0x0300FF23, 11>,   // lowest efficient-core ratio

    kSetting<0x03FF0001, 53>,  // performance-core ratio mode
    kSetting<0x03FF0002, 54>,  // saved performance-core ratio, entry 0
    kSetting<0x03FF0003, 55>,
    kSetting<0x03FF0004, 56>,
    kSetting<0x03FF0005, 57>,
    kSetting<0x03FF0006, 58>,
    kSetting<0x03FF0007, 59>,
    kSetting<0x03FF0008, 60>,
    kSetting<0x03FF0009, 61>,  // saved performance-core ratio, entry 7
    kSetting<0x03FF0011, 71>,  // efficient-core ratio mode
    kSetting<0x03FF0012, 72>,  // saved efficient-core ratio, entry 0
    kSetting<0x03FF0013, 73>,
    kSetting<0x03FF0014, 74>,
    kSetting<0x03FF0015, 75>,
    kSetting<0x03FF0016, 76>,
    kSetting<0x03FF0017, 77>,
    kSetting<0x03FF0018, 78>,
    kSetting<0x03FF0019, 79>,  // saved efficient-core ratio, entry 7
    kSetting<0x03FF0050, 51>,  // saved graphics ratio
    kSetting<0x03FF0090, 320>, // CPU core voltage mode
    kSetting<0x03FF0020, 400>, // not consulted

    &RegisteredBuilder<kBclkFrequency, C_OCMR_ITEM_BCLK, 4u, 1u>,
    &RegisteredBuilder<kGraphicsFrequency, GT_RATIO_ITEM>,
    &RegisteredBuilder<kPerformanceSelect, C_CORE_SELECT_ITEM>,
    &RegisteredBuilder<kEfficientSelect, C_CORE_SELECT_ITEM>,
    &RegisteredBuilder<kDefaultRatio, C_TURBO_RATIO_ITEM>,
    &RegisteredBuilder<kPerformanceRatio, C_TURBO_RATIO_ITEM>,
    &RegisteredBuilder<kEfficientRatio, C_TURBO_RATIO_ITEM>,
    &RegisteredBuilder<kCacheRatio, C_RING_RATIO_ITEM>,
    &RegisteredBuilder<kAvxOffset, C_AVX_OFFSET_ITEM>,
    &RegisteredBuilder<kCoreAdaptive, C_GROUP3_CPU_INTERNAL_VOLTAGE>,
    &RegisteredBuilder<kSystemAgentAdaptive, C_GROUP3_CPU_INTERNAL_VOLTAGE>,
    &RegisteredBuilder<kL2Adaptive, C_GROUP3_CPU_INTERNAL_VOLTAGE>,
    //                                                   width, offset, mode 1, mode 2, value register
    &RegisteredBuilder<kCoreVoltage, C_VRM_VOLTAGE,          1u, 320u, 0x1D, 0x1E, 0x14>,
    //                                                   width, offset, address byte, register
    &RegisteredBuilder<kDramVoltage, C_MISC_VOLTAGE,         2u, 388u, 0x20, 3>,
    &RegisteredBuilder<kCpuInputVoltage, C_MISC_VOLTAGE,     2u, 368u, 0x20, 1>,
    //                                                   width, offset
    &RegisteredBuilder<kCpuSmallRail, C_GPIO_VOLTAGE,        2u, 378u>,
    &RegisteredBuilder<kPllTermination, C_MISC_VOLTAGE,      2u, 380u, 0x20, 2>,
    &RegisteredBuilder<kPchCoreVoltage, C_GPIO_VOLTAGE,      2u, 507u>,
    &RegisteredBuilder<kPch105Voltage, C_GPIO_VOLTAGE,       2u, 505u>,
    &RegisteredBuilder<kPch18Voltage, C_GPIO_VOLTAGE,        2u, 509u>,
    &RegisteredBuilder<kGraphicsVoltage, C_VRM_VOLTAGE,      1u, 338u, 0x39, 0x3A, 0x32>,
    nullptr,
};
// clang-format on
