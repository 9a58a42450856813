// The catalogue a host is to see: every item the plug-in registers, in build
// order, with its descriptor. The catalogue test loads the built library and
// compares all of it; each group's tests compare their group's part.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/item_records.h"

namespace item_testing {

// Short names keep a row on one line. ExpectDescriptor compares the flags as a whole, so a row
// without .flags expects a descriptor with no flag set.
inline constexpr uint32_t RO = ITEM_FLAG_READ_ONLY;
inline constexpr uint32_t MON = ITEM_FLAG_MONITOR;
inline constexpr uint32_t RT = ITEM_FLAG_RUNTIME;

// A descriptor field that the item's constructor sets from the board (core
// counts, ratio limits, the regulator's mode, a fan's lower limit); the
// classes' own tests check those values.
inline constexpr int64_t kCtor = INT64_MIN;

// One row of the catalogue. Rows use designated initialisers, so fields have to be named in the
// order declared here. A field that is left out is still compared, against its default below: {
// .id = 0x030600A0, .flags = RO } expects a null name, zeros for the default, the range and the
// display limits, and a null optionNames.
struct Expected {
    // The top byte is the group that CatalogueOfGroup selects on: 0x03020015 is in group 0x03.
    uint32_t id;
    // Null expects a null pointer in the descriptor, not an empty string. The rows whose ids end
    // in 00A0 rely on this.
    const char* name = nullptr;
    uint32_t flags = 0;
    // Sixty-four bits wide, like the three range fields, so that kCtor can mark a value to leave
    // unchecked: INT64_MIN cannot collide with the 32-bit numbers in the rows. What the number
    // means varies. For DRAM Voltage it is an index, 100000 + 40 * 500 = 120000, while the 750 of
    // 0x06030012 lies past that item's last index, 700, and is a value between its display limits.
    int64_t defaultValue = 0;
    // A 64-bit field holds starts such as 0xFE019A28 as positive numbers. The top byte is not part
    // of the quantity: the lower 24 bits here are 105000, for the rail named 1.05V, and those of
    // 0xFF009C40 are 40000.
    int64_t rangeStart = 0;
    // The distance between two indexes, in the unit of the start. For BCLK Frequency the default
    // index 6000 is 40000 + 6000 * 10 = 100000. Rows with options leave the step at zero.
    int64_t rangeStep = 0;
    // The number of indexes, so the last one is a step lower: 161 for DRAM Voltage means 0 to 160,
    // and the top is 100000 + 160 * 500 = 180000. In a row with options it has to equal the length
    // of that list, null entries included.
    int64_t rangeCount = 0;
    // A null inside the list is an index without a name, as at 2 and 4 in the row 0x09080000. It
    // still takes up a place and is checked.
    std::vector<const char*> options = {}; // empty: optionNames is null
    // Used by the sensor rows of group 0x06, where the limits agree with the count: 350 to 1050
    // gives 1050 - 350 + 1 = 701 values. When one of the three changes, the others have to follow.
    // Elsewhere both limits stay at zero, and that zero is compared too.
    int32_t displayMin = 0;
    int32_t displayMax = 0;
};

// Shared by the two load-line rows, whose rangeCount of 7 must match its length. It has to stay
// above kCatalogue, which copies it during its own initialisation.
inline const std::vector<const char*> kLevels = { "Level 1", "Level 2", "Level 3", "Level 4", "Level 5", "Level 6", "Level 7" };

// Every registered item in build order, on a board that registers all 94
// (a core voltage mode outside 0 to 3 registers both core voltage items).
// The tests keep their own values: this is what the host is to see, written
// apart from the plug-in's rows and descriptors.
// clang-format off
inline const Expected kCatalogue[] = {
    // 0x00 system
    { .id = 0x000600A0, .flags = RO },
    { .id = 0x00060001, .name = "Item flag", .flags = RO },
    { .id = 0x00060008, .name = "Item capability", .flags = RO },
    { .id = 0x00060009, .name = "Item control", .flags = RO },
    { .id = 0x00070005, .name = "New CPU Installed", .flags = RO, .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x0006000C, .flags = RO },
    // 0x03 CPU tuning
    { .id = 0x030600A0, .flags = RO },
    { .id = 0x03010011, .name = "BCLK Frequency", .flags = RO, .defaultValue = 6000, .rangeStart = 0xFF009C40, .rangeStep = 10, .rangeCount = 49801 },
    { .id = 0x03010060, .name = "CPU Graphics Frequency", .flags = RT, .defaultValue = kCtor, .rangeStart = 0x02000001, .rangeStep = 1, .rangeCount = kCtor },
    { .id = 0x030600F0, .name = "Physical performance core select", .flags = RO, .rangeCount = kCtor },
    { .id = 0x030600F5, .name = "Physical efficient core select", .flags = RO, .rangeCount = kCtor },
    { .id = 0x030600F9, .name = "Default Performance Core Ratio", .flags = MON, .rangeStart = 8, .rangeStep = 1, .rangeCount = 76 },
    { .id = 0x03060013, .name = "Performance Core Ratio", .flags = RO, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = kCtor },
    { .id = 0x03060015, .name = "Efficient Core Ratio", .flags = RO, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = kCtor },
    { .id = 0x030600FD, .name = "CPU Cache Ratio", .rangeStart = 8, .rangeStep = 1, .rangeCount = kCtor },
    { .id = 0x03060F0A, .name = "AVX Offset", .flags = RT, .defaultValue = kCtor, .rangeStep = 1, .rangeCount = 31 },
    { .id = 0x030D0012, .name = "CPU Core Voltage(Adaptive)", .flags = RT },
    { .id = 0x030D0022, .name = "CPU System Agent Voltage(Adaptive)", .flags = RT },
    { .id = 0x030D0023, .name = "CPU L2 Voltage(Adaptive)", .flags = RT },
    { .id = 0x03020012, .name = "CPU Core Voltage", .flags = RT, .defaultValue = kCtor, .rangeStart = kCtor, .rangeStep = kCtor, .rangeCount = kCtor },
    { .id = 0x03020015, .name = "DRAM Voltage", .flags = RT, .defaultValue = 40, .rangeStart = 0xFE0186A0, .rangeStep = 500, .rangeCount = 161 },
    { .id = 0x03020034, .name = "CPU Input Voltage", .flags = RT, .defaultValue = 30, .rangeStart = 0xFE0249F0, .rangeStep = 1000, .rangeCount = 61 },
    { .id = 0x03020035, .name = "CPU 1.8V Small Rail", .flags = RT, .rangeStart = 0xFE02BF20, .rangeStep = 10000, .rangeCount = 2 },
    { .id = 0x03020036, .name = "PLL Termination Voltage", .flags = RT, .defaultValue = 25, .rangeStart = 0xFE013880, .rangeStep = 1000, .rangeCount = 101 },
    { .id = 0x03020037, .name = "PCH Core Voltage", .flags = RT, .rangeStart = 0xFE014050, .rangeStep = 10000, .rangeCount = 2 },
    { .id = 0x03020038, .name = "PCH 1.05V Primary Voltage", .flags = RT, .rangeStart = 0xFE019A28, .rangeStep = 10000, .rangeCount = 2 },
    { .id = 0x03020039, .name = "PCH 1.8V Primary Voltage", .flags = RT, .rangeStart = 0xFE02BF20, .rangeStep = 10000, .rangeCount = 2 },
    { .id = 0x03020061, .name = "CPU Graphics Voltage", .flags = RT, .defaultValue = kCtor, .rangeStart = kCtor, .rangeStep = kCtor, .rangeCount = kCtor },
    // 0x04 fan control
    { .id = 0x040600A0, .flags = RO, .defaultValue = 23 },
    { .id = 0x04070010, .name = "CPU Fan", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x04070070, .name = "SYS Fan", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x04070060, .name = "AUX1 Fan", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x04070050, .name = "AUX2 Fan", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x04070040, .name = "AUX3 Fan", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x04060018, .name = "CPU fan PWM-DC", .flags = RT },
    { .id = 0x04070078, .name = "SYS fan PWM-DC", .flags = RT },
    { .id = 0x04070068, .name = "AUX1 fan PWM-DC", .flags = RT },
    { .id = 0x04070058, .name = "AUX2 fan PWM-DC", .flags = RT },
    { .id = 0x04070048, .name = "AUX3 fan PWM-DC", .flags = RT },
    { .id = 0x040D007D, .name = "SYS Fan Low Speed Control Switch", .flags = RT },
    { .id = 0x040D006D, .name = "AUX1 Fan Low Speed Control Switch", .flags = RT },
    { .id = 0x040D005D, .name = "AUX2 Fan Low Speed Control Switch", .flags = RT },
    { .id = 0x040D002B, .name = "VENTO Multi Source Switch", .flags = RT },
    { .id = 0x0406002C, .name = "GPU Temperature", .flags = RT },
    // 0x06 hardware monitor
    { .id = 0x060600A0, .flags = RO, .defaultValue = 3 },
    { .id = 0x06030012, .name = "CPU", .flags = MON, .defaultValue = 750, .rangeStart = 350, .rangeStep = 1, .rangeCount = 701, .displayMin = 350, .displayMax = 1050 },
    { .id = 0x06030015, .name = "CPU Package", .flags = MON, .defaultValue = 1500, .rangeStart = 350, .rangeStep = 1, .rangeCount = 1451, .displayMin = 350, .displayMax = 1800 },
    { .id = 0x06030014, .name = "MotherBoard", .flags = MON, .defaultValue = 600, .rangeStart = 350, .rangeStep = 1, .rangeCount = 551, .displayMin = 350, .displayMax = 900 },
    { .id = 0x06040013, .name = "CPU Fan", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200, .displayMax = 7200 },
    { .id = 0x06040023, .name = "CPU OPT Fan", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200, .displayMax = 7200 },
    { .id = 0x06040073, .name = "Chassis Fan 1", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200, .displayMax = 7200 },
    { .id = 0x06040083, .name = "Chassis Fan 2", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200, .displayMax = 7200 },
    { .id = 0x06040093, .name = "Chassis Fan 3", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7001, .displayMin = 200, .displayMax = 7200 },
    { .id = 0x060400A3, .name = "AIO Pump", .flags = MON, .rangeStart = kCtor, .rangeStep = 1, .rangeCount = 7201, .displayMin = 0, .displayMax = 7200 },
    { .id = 0x06020011, .name = "CPU Core Voltage", .flags = MON, .rangeStart = 0, .rangeStep = 1, .rangeCount = 1701, .displayMin = 0, .displayMax = 1700 },
    { .id = 0x06020061, .name = "+12V", .flags = MON, .rangeStart = 10800, .rangeStep = 1, .rangeCount = 2401, .displayMin = 10800, .displayMax = 13200 },
    { .id = 0x06020062, .name = "+5V", .flags = MON, .rangeStart = 4500, .rangeStep = 1, .rangeCount = 1001, .displayMin = 4500, .displayMax = 5500 },
    { .id = 0x06020063, .name = "+3.3V", .flags = MON, .rangeStart = 2970, .rangeStep = 1, .rangeCount = 661, .displayMin = 2970, .displayMax = 3630 },
    { .id = 0x06020064, .name = "DRAM Voltage", .flags = MON, .rangeStart = 1000, .rangeStep = 1, .rangeCount = 1001, .displayMin = 1000, .displayMax = 2000 },
    // 0x09 overclocking profile
    { .id = 0x090600A0, .flags = RO, .defaultValue = 1 },
    { .id = 0x09060001, .name = "Customized ratio setting", .flags = RO, .rangeCount = 4 },
    { .id = 0x09080000, .name = "Zephyr Overclocking", .rangeCount = 6, .options = { "Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP" } },
    // 0x0B power options
    { .id = 0x0B0600A0, .flags = RO, .defaultValue = 3 },
    { .id = 0x0B060001, .name = "System Performance", .flags = RT },
    { .id = 0x0B060024, .name = "Set Turbo Profile", .rangeStep = 1, .rangeCount = 3 },
    { .id = 0x0B070060, .name = "Intel(R) SpeedStep(tm)" },
    { .id = 0x0B070061, .name = "CPU C states" },
    { .id = 0x0B070062, .name = "Package C State Limit" },
    { .id = 0x0B070063, .name = "PCI Express Native Power Management" },
    { .id = 0x0B070064, .name = "Native ASPM" },
    { .id = 0x0B070065, .name = "PCH DMI ASPM" },
    { .id = 0x0B070066, .name = "ASPM" },
    { .id = 0x0B070067, .name = "DMI ASPM" },
    { .id = 0x0B070068, .name = "DMI Gen3 ASPM" },
    { .id = 0x0B070069, .name = "PEG - ASPM" },
    { .id = 0x0B070070, .name = "Hot Plug 1" },
    { .id = 0x0B070071, .name = "Hot Plug 2" },
    { .id = 0x0B070072, .name = "Hot Plug 3" },
    { .id = 0x0B070073, .name = "Hot Plug 4" },
    { .id = 0x0B070074, .name = "Hot Plug 5" },
    { .id = 0x0B070075, .name = "Hot Plug 6" },
    { .id = 0x0B060055, .name = "Set Power Save C-state", .flags = RT },
    // 0x0E voltage regulator
    { .id = 0x0E0600A0, .flags = RO, .defaultValue = 3 },
    { .id = 0x0E080020, .name = "CPU Load-line Calibration", .rangeCount = 7, .options = kLevels },
    { .id = 0x0E080026, .name = "CPU Power Phase Control", .rangeCount = 2, .options = { "Standard", "Extreme" } },
    { .id = 0x0E08002A, .name = "CPU Graphics Load-line Calibration", .rangeCount = 7, .options = kLevels },
    // 0x10 boot
    { .id = 0x100600A0, .flags = RO },
    { .id = 0x10070002, .name = "Enter Bios Setting", .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x10080003, .name = "Fast Boot", .rangeCount = 2, .options = { "Disabled", "Auto" } },
    { .id = 0x10080004, .name = "Boot mode afer G3", .rangeCount = 2, .options = { "Normal Boot", "Fast Boot" } },
    // 0x11 watchdog
    { .id = 0x110600A0, .flags = RO },
    { .id = 0x11060007, .name = "Watch Dog Timer", .flags = RT },
    // 0x13 LED (no header)
    { .id = 0x13060040, .name = "RGB LED S0 Switch", .defaultValue = 1, .rangeStep = 1, .rangeCount = 2 },
    { .id = 0x13060044, .name = "RGB LED S5 Switch", .defaultValue = 1, .rangeStep = 1, .rangeCount = 2 },
};
// clang-format on
static_assert(std::size(kCatalogue) == 94);

// What the system items (group 0x00) answer on a fresh board, in build order.
struct SystemItemValue {
    // Pairs an item with the value expected from it before a test has changed anything.
    uint32_t id;
    int32_t value;
};
// Holds the same six ids, in the same order, as the group 0x00 rows of kCatalogue, so a change to
// the items of that group has to be made in both tables.
inline constexpr SystemItemValue kSystemItemValues[] = {
    { 0x000600A0, 0 },
    { 0x00060001, 0x40 }, // "Item flag"
    { 0x00060008, 0 },
    { 0x00060009, 0 },
    { 0x00070005, 0 },
    { 0x0006000C, 0 },
};

// The catalogue's entries of one group, in build order.
inline std::vector<const Expected*> CatalogueOfGroup(uint8_t group)
{
    // Holds pointers into kCatalogue, which lives as long as the program, so a caller may keep
    // them. A group without rows gives an empty list: group 0x11 gives two entries, group 0x12
    // none.
    std::vector<const Expected*> entries;
    // The reference is needed because the address of item is stored. With a copy, each pointer
    // would dangle after its pass through the loop.
    for (auto const& item : kCatalogue)
        if ((item.id >> 24) == group)
            entries.push_back(&item);
    return entries;
}

// Pads to eight digits so that an id reads as it does in the table: 0x000600A0 becomes 000600A0
// and keeps its group digits.
inline std::string Hex(uint32_t id)
{
    // Eight digits and the terminating null take nine bytes, so the text is not cut short.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

// Compares a descriptor with its entry; flags, when given, stand for the
// entry's (a board that changes them).
inline void ExpectDescriptor(const ITEM_DESCRIPTOR& d, const Expected& want, uint32_t flags)
{
    // Adds the item's id to failures reported below. The same lines serve every row, so a line
    // number alone would not tell which item differs.
    SCOPED_TRACE(Hex(want.id));
    // EXPECT_STREQ compares the characters, and it reports a null d.name as a failure instead of
    // reading through it. Where the row has no name, the pointer itself must be null.
    if (want.name)
        EXPECT_STREQ(d.name, want.name);
    else
        EXPECT_EQ(d.name, nullptr);
    // Uses the argument and not want.flags, so that a board with other flags can share the row.
    // Equality also catches an extra flag.
    EXPECT_EQ(d.flags, flags);
    // A field marked kCtor is passed over without a message, so its value needs a check elsewhere,
    // as the voltage and ratio tests do for their ranges.
    if (want.defaultValue != kCtor) {
        EXPECT_EQ(d.defaultValue, want.defaultValue);
    }
    if (want.rangeStart != kCtor) {
        // Brings the 64-bit expectation to 32 bits, which keeps starts with the top bit set, such
        // as 0xFF009C40, intact. It has to come after the kCtor test, because INT64_MIN would be
        // cut down to 0 and look like a real start.
        EXPECT_EQ(d.rangeStart, static_cast<uint32_t>(want.rangeStart));
    }
    if (want.rangeStep != kCtor) {
        EXPECT_EQ(d.rangeStep, want.rangeStep);
    }
    if (want.rangeCount != kCtor) {
        EXPECT_EQ(d.rangeCount, want.rangeCount);
    }
    EXPECT_EQ(d.displayMin, want.displayMin);
    EXPECT_EQ(d.displayMax, want.displayMax);
    // An item without options must have a null list, and there is nothing further to compare. Its
    // rangeCount may still be non-zero, as it is for the numeric ranges.
    if (want.options.empty()) {
        EXPECT_EQ(d.optionNames, nullptr);
        return;
    }
    // Has to stop here, since the loop reads through this pointer. An ASSERT returns from this
    // function only, so a caller that goes through many rows carries on with the next one.
    ASSERT_NE(d.optionNames, nullptr);
    // The descriptor has no separate length for its names, so rangeCount is checked against the
    // row before the loop indexes them. A shorter list would otherwise be read past its end.
    ASSERT_EQ(d.rangeCount, want.options.size());
    for (size_t i = 0; i < want.options.size(); ++i) {
        // Added to the id above, so that a failure names both the item and the index of the
        // option.
        SCOPED_TRACE(testing::Message() << "option " << i);
        if (want.options[i])
            EXPECT_STREQ(d.optionNames[i], want.options[i]);
        else
            EXPECT_EQ(d.optionNames[i], nullptr);
    }
}
// For a board that leaves the flags as the row has them. The other fields are compared the same
// way in both forms.
inline void ExpectDescriptor(const ITEM_DESCRIPTOR& d, const Expected& want) { ExpectDescriptor(d, want, want.flags); }

} // namespace item_testing
