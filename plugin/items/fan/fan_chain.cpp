// Group 0x04, fan control: the header, the five fan control settings, the
// five PWM-DC reports, the three low-speed switches, the multi-source switch
// with its sixteen private source lists, and the graphics temperature input.
#include "plugin/core/item_chains.h"
#include "plugin/core/variable_item.h"
#include "plugin/items/fan/fan_headers.h"
#include "plugin/items/fan/fan_mode_items.h"
#include "plugin/items/fan/fan_source_items.h"

namespace {

constexpr uint32_t RO = ITEM_FLAG_READ_ONLY;
constexpr uint32_t RT = ITEM_FLAG_RUNTIME;

// clang-format off
constexpr ITEM_DESCRIPTOR kFanHeader     = { .id = 0x040600A0, .flags = RO, .defaultValue = 23 };
constexpr ITEM_DESCRIPTOR kCpuFan        = { .id = 0x04070010, .name = "CPU Fan",  .rangeStep = 1, .rangeCount = 2 };
// From SYS to AUX3 the ids fall in steps of 0x10 (0x70 down to 0x40) while the header's fan index
// rises from 1 to 4.
constexpr ITEM_DESCRIPTOR kSysFan        = { .id = 0x04070070, .name = "SYS Fan",  .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kAux1Fan       = { .id = 0x04070060, .name = "AUX1 Fan", .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kAux2Fan       = { .id = 0x04070050, .name = "AUX2 Fan", .rangeStep = 1, .rangeCount = 2 };
constexpr ITEM_DESCRIPTOR kAux3Fan       = { .id = 0x04070040, .name = "AUX3 Fan", .rangeStep = 1, .rangeCount = 2 };
// The CPU report's id lies in 0x0406, so the rule of the other four, setting id plus 8 (0x04070070
// gives 0x04070078), does not hold here.
constexpr ITEM_DESCRIPTOR kCpuPwmDc      = { .id = 0x04060018, .name = "CPU fan PWM-DC",  .flags = RT };
constexpr ITEM_DESCRIPTOR kSysPwmDc      = { .id = 0x04070078, .name = "SYS fan PWM-DC",  .flags = RT };
constexpr ITEM_DESCRIPTOR kAux1PwmDc     = { .id = 0x04070068, .name = "AUX1 fan PWM-DC", .flags = RT };
constexpr ITEM_DESCRIPTOR kAux2PwmDc     = { .id = 0x04070058, .name = "AUX2 fan PWM-DC", .flags = RT };
constexpr ITEM_DESCRIPTOR kAux3PwmDc     = { .id = 0x04070048, .name = "AUX3 fan PWM-DC", .flags = RT };
// Headers 1 to 3 have a switch; the CPU and AUX3 headers have no clamp line, and
// C_FAN_EQ_MODE_ITEM refuses such a header.
constexpr ITEM_DESCRIPTOR kSysLowSpeed   = { .id = 0x040D007D, .name = "SYS Fan Low Speed Control Switch",  .flags = RT };
constexpr ITEM_DESCRIPTOR kAux1LowSpeed  = { .id = 0x040D006D, .name = "AUX1 Fan Low Speed Control Switch", .flags = RT };
constexpr ITEM_DESCRIPTOR kAux2LowSpeed  = { .id = 0x040D005D, .name = "AUX2 Fan Low Speed Control Switch", .flags = RT };
constexpr ITEM_DESCRIPTOR kMultiSource   = { .id = 0x040D002B, .name = "VENTO Multi Source Switch", .flags = RT };
// Source lists name this input by the same id, which kSourceSelectors repeats as a literal: change
// both together, or the lookup returns kNoSourceSelector for it.
constexpr ITEM_DESCRIPTOR kGpuTemperature = { .id = 0x0406002C, .name = "GPU Temperature", .flags = RT };
// clang-format on

} // namespace

// constinit rejects a row that would need code at startup, so the table is complete before any
// dynamic initializer runs.
constinit const ItemBuilder kFanChain[] = {
#define ITEM_ROWS_FAN
#include "plugin/core/item_chain_view.h"
    nullptr,
};
