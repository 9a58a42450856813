// Group 0x06, hardware monitor: three temperatures, six fan speeds and five
// voltages, each a live reading of the sensor window.
#include "plugin/core/item_chains.h"
#include "plugin/items/fan/fan_headers.h"
#include "plugin/items/monitor/sensor_items.h"

namespace {

// Of the descriptors below, only the header entry carries this flag; the fourteen readings carry
// the monitor flag instead.
constexpr uint32_t RO = ITEM_FLAG_READ_ONLY;
constexpr uint32_t MON = ITEM_FLAG_MONITOR;

// Readings in tenths of a degree, RPM and mV. A fan's rangeStart is set by
// its constructor from the fan's lower speed limit.
// clang-format off
constexpr ITEM_DESCRIPTOR kMonitorHeader = { .id = 0x060600A0, .flags = RO, .defaultValue = 3 };
// A range covers rangeStart to displayMax inclusive, so rangeCount is (1050 - 350) / 1 + 1 = 701;
// change the three together. The sensor byte is whole degrees times ten, so 45 degrees reads as
// 450. The id finds the sensor record and is also a key in the fan source selector table, so it
// must match in both places.
constexpr ITEM_DESCRIPTOR kCpuTemp       = { .id = 0x06030012, .name = "CPU",              .flags = MON, .defaultValue = 750,
                                             .rangeStart = 350, .rangeStep = 1, .rangeCount = 701,  .displayMin = 350,   .displayMax = 1050 };
// Same low end as the CPU entry but a wider span: (1800 - 350) + 1 = 1451 values.
constexpr ITEM_DESCRIPTOR kPackageTemp   = { .id = 0x06030015, .name = "CPU Package",      .flags = MON, .defaultValue = 1500,
                                             .rangeStart = 350, .rangeStep = 1, .rangeCount = 1451, .displayMin = 350,   .displayMax = 1800 };
constexpr ITEM_DESCRIPTOR kBoardTemp     = { .id = 0x06030014, .name = "MotherBoard",      .flags = MON, .defaultValue = 600,
                                             .rangeStart = 350, .rangeStep = 1, .rangeCount = 551,  .displayMin = 350,   .displayMax = 900 };
// The rangeStart here matches limit code 1, (1 + 1) * 100 = 200; the constructor overwrites it
// with the firmware's limit, or with 0 for code 0, while rangeCount and the display bounds stay as
// written. A speed below 165 is reported as 0, so a stopped fan reads below displayMin.
constexpr ITEM_DESCRIPTOR kCpuFan        = { .id = 0x06040013, .name = "CPU Fan",          .flags = MON,
                                             .rangeStart = 200, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200,   .displayMax = 7200 };
// Its own id gives this fan its own sensor record, so its speed is read independently of the CPU
// fan's.
constexpr ITEM_DESCRIPTOR kCpuOptFan     = { .id = 0x06040023, .name = "CPU OPT Fan",      .flags = MON,
                                             .rangeStart = 200, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200,   .displayMax = 7200 };
constexpr ITEM_DESCRIPTOR kChassisFan1   = { .id = 0x06040073, .name = "Chassis Fan 1",    .flags = MON,
                                             .rangeStart = 200, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200,   .displayMax = 7200 };
constexpr ITEM_DESCRIPTOR kChassisFan2   = { .id = 0x06040083, .name = "Chassis Fan 2",    .flags = MON,
                                             .rangeStart = 200, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200,   .displayMax = 7200 };
constexpr ITEM_DESCRIPTOR kChassisFan3   = { .id = 0x06040093, .name = "Chassis Fan 3",    .flags = MON,
                                             .rangeStart = 200, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200,   .displayMax = 7200 };
// Unlike the other fans, the display starts at 0, which needs 7201 values to reach 7200.
constexpr ITEM_DESCRIPTOR kAioPump       = { .id = 0x060400A3, .name = "AIO Pump",         .flags = MON,
                                             .rangeStep = 1, .rangeCount = 7201, .displayMin = 0, .displayMax = 7200 };
// The voltage sensor compares against this very id to raise a raw count of 0 to 1; with another id
// that step would no longer apply.
constexpr ITEM_DESCRIPTOR kCoreVoltage   = { .id = 0x06020011, .name = "CPU Core Voltage", .flags = MON,
                                             .rangeStep = 1, .rangeCount = 1701, .displayMin = 0, .displayMax = 1700 };
// The bounds are 12000 mV less and plus 10 percent, both included: 13200 - 10800 + 1 = 2401
// values.
constexpr ITEM_DESCRIPTOR k12V           = { .id = 0x06020061, .name = "+12V",             .flags = MON,
                                             .rangeStart = 10800, .rangeStep = 1, .rangeCount = 2401, .displayMin = 10800, .displayMax = 13200 };
constexpr ITEM_DESCRIPTOR k5V            = { .id = 0x06020062, .name = "+5V",              .flags = MON,
                                             .rangeStart = 4500, .rangeStep = 1, .rangeCount = 1001, .displayMin = 4500,  .displayMax = 5500 };
// Again 10 percent either way: 3300 - 330 = 2970 and 3300 + 330 = 3630.
constexpr ITEM_DESCRIPTOR k3V3           = { .id = 0x06020063, .name = "+3.3V",            .flags = MON,
                                             .rangeStart = 2970, .rangeStep = 1, .rangeCount = 661,  .displayMin = 2970,  .displayMax = 3630 };
constexpr ITEM_DESCRIPTOR kDramVoltage   = { .id = 0x06020064, .name = "DRAM Voltage",     .flags = MON,
                                             .rangeStart = 1000, .rangeStep = 1, .rangeCount = 1001, .displayMin = 1000,  .displayMax = 2000 };
// clang-format on

} // namespace

constinit const ItemBuilder kMonitorChain[] = {
#define ITEM_ROWS_MONITOR
#include "plugin/core/item_chain_view.h"
    nullptr,
};
