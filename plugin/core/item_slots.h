// Every item the plug-in builds, one slot each in the item pointer table, in
// chain order. The table is fixed when the library is built: items find one
// another by slot (computed from the id at compile time), never by searching
// at run time.
#pragma once

#include <stdint.h>

enum class ItemKind : uint8_t {
    Registered, // described, traced and (unless internal) registered with the host
    Private,    // serves other items only: id-only descriptor, never registered
};

struct ItemSlot {
    uint32_t id;
    ItemKind kind;
};

namespace item_slots {
constexpr ItemKind R = ItemKind::Registered;
constexpr ItemKind P = ItemKind::Private;
} // namespace item_slots

// clang-format off
inline constexpr ItemSlot kItemSlots[] = {
    // Group 0x00, system.
    { 0x000600A0, item_slots::R }, // header
    { 0x00060001, item_slots::R }, // "Item flag"
    { 0x00060008, item_slots::R }, // "Item capability"
    { 0x00060009, item_slots::R }, // "Item control"
    { 0x00070005, item_slots::R }, // "New CPU Installed"
    { 0x0006000C, item_slots::R }, // unnamed fixed entry

    // Group 0x03, CPU tuning.
    { 0x030600A0, item_slots::R }, // header
    { 0x0300FF13, item_slots::P }, // AP data 2: default performance-core ratio, index 0
    { 0x0300FF14, item_slots::P }, // AP data 3
    { 0x0300FF15, item_slots::P }, // AP data 4
    { 0x0300FF16, item_slots::P }, // AP data 5
    { 0x0300FF17, item_slots::P }, // AP data 6
    { 0x0300FF19, item_slots::P }, // AP data 7
    { 0x0300FF1A, item_slots::P }, // AP data 8
    { 0x0300FF1B, item_slots::P }, // AP data 9: default performance-core ratio, index 7
    { 0x0300FF20, item_slots::P }, // AP data 0: number of performance cores
    { 0x0300FF21, item_slots::P }, // AP data 1: number of efficient cores
    { 0x0300FF22, item_slots::P }, // AP data 10
    { 0x0300FF23, item_slots::P }, // AP data 11: lowest efficient-core ratio
    { 0x03FF0001, item_slots::P }, // settings 53: performance-core ratio mode
    { 0x03FF0002, item_slots::P }, // settings 54: saved performance-core ratio, index 0
    { 0x03FF0003, item_slots::P }, // settings 55
    { 0x03FF0004, item_slots::P }, // settings 56
    { 0x03FF0005, item_slots::P }, // settings 57
    { 0x03FF0006, item_slots::P }, // settings 58
    { 0x03FF0007, item_slots::P }, // settings 59
    { 0x03FF0008, item_slots::P }, // settings 60
    { 0x03FF0009, item_slots::P }, // settings 61: saved performance-core ratio, index 7
    { 0x03FF0011, item_slots::P }, // settings 71: efficient-core ratio mode
    { 0x03FF0012, item_slots::P }, // settings 72: saved efficient-core ratio, index 0
    { 0x03FF0013, item_slots::P }, // settings 73
    { 0x03FF0014, item_slots::P }, // settings 74
    { 0x03FF0015, item_slots::P }, // settings 75
    { 0x03FF0016, item_slots::P }, // settings 76
    { 0x03FF0017, item_slots::P }, // settings 77
    { 0x03FF0018, item_slots::P }, // settings 78
    { 0x03FF0019, item_slots::P }, // settings 79: saved efficient-core ratio, index 7
    { 0x03FF0050, item_slots::P }, // settings 51: saved graphics ratio
    { 0x03FF0090, item_slots::P }, // settings 320: CPU core voltage mode
    { 0x03FF0020, item_slots::P }, // settings 400
    { 0x03010011, item_slots::R }, // "BCLK Frequency"
    { 0x03010060, item_slots::R }, // "CPU Graphics Frequency"
    { 0x030600F0, item_slots::R }, // "Physical performance core select"
    { 0x030600F5, item_slots::R }, // "Physical efficient core select"
    { 0x030600F9, item_slots::R }, // "Default Performance Core Ratio"
    { 0x03060013, item_slots::R }, // "Performance Core Ratio"
    { 0x03060015, item_slots::R }, // "Efficient Core Ratio"
    { 0x030600FD, item_slots::R }, // "CPU Cache Ratio"
    { 0x03060F0A, item_slots::R }, // "AVX Offset"
    { 0x030D0012, item_slots::R }, // "CPU Core Voltage(Adaptive)"
    { 0x030D0022, item_slots::R }, // "CPU System Agent Voltage(Adaptive)"
    { 0x030D0023, item_slots::R }, // "CPU L2 Voltage(Adaptive)"
    { 0x03020012, item_slots::R }, // "CPU Core Voltage"
    { 0x03020015, item_slots::R }, // "DRAM Voltage"
    { 0x03020034, item_slots::R }, // "CPU Input Voltage"
    { 0x03020035, item_slots::R }, // "CPU 1.8V Small Rail"
    { 0x03020036, item_slots::R }, // "PLL Termination Voltage"
    { 0x03020037, item_slots::R }, // "PCH Core Voltage"
    { 0x03020038, item_slots::R }, // "PCH 1.05V Primary Voltage"
    { 0x03020039, item_slots::R }, // "PCH 1.8V Primary Voltage"
    { 0x03020061, item_slots::R }, // "CPU Graphics Voltage"

    // Group 0x04, fan control.
    { 0x040600A0, item_slots::R }, // header
    { 0x04070010, item_slots::R }, // "CPU Fan"
    { 0x04070070, item_slots::R }, // "SYS Fan"
    { 0x04070060, item_slots::R }, // "AUX1 Fan"
    { 0x04070050, item_slots::R }, // "AUX2 Fan"
    { 0x04070040, item_slots::R }, // "AUX3 Fan"
    { 0x04060018, item_slots::R }, // "CPU fan PWM-DC"
    { 0x04070078, item_slots::R }, // "SYS fan PWM-DC"
    { 0x04070068, item_slots::R }, // "AUX1 fan PWM-DC"
    { 0x04070058, item_slots::R }, // "AUX2 fan PWM-DC"
    { 0x04070048, item_slots::R }, // "AUX3 fan PWM-DC"
    { 0x040D007D, item_slots::R }, // "SYS Fan Low Speed Control Switch"
    { 0x040D006D, item_slots::R }, // "AUX1 Fan Low Speed Control Switch"
    { 0x040D005D, item_slots::R }, // "AUX2 Fan Low Speed Control Switch"
    { 0x040D002B, item_slots::R }, // "VENTO Multi Source Switch"
    { 0x04070080, item_slots::P }, // fan source list 0
    { 0x04070081, item_slots::P }, // fan source list 1
    { 0x04070082, item_slots::P }, // fan source list 2
    { 0x04070083, item_slots::P }, // fan source list 3
    { 0x04070084, item_slots::P }, // fan source list 4
    { 0x04070085, item_slots::P }, // fan source list 5
    { 0x04070086, item_slots::P }, // fan source list 6
    { 0x04070087, item_slots::P }, // fan source list 7
    { 0x04070088, item_slots::P }, // fan source list 8
    { 0x04070089, item_slots::P }, // fan source list 9
    { 0x0407008A, item_slots::P }, // fan source list 10
    { 0x0407008B, item_slots::P }, // fan source list 11
    { 0x0407008C, item_slots::P }, // fan source list 12
    { 0x0407008D, item_slots::P }, // fan source list 13
    { 0x0407008E, item_slots::P }, // fan source list 14
    { 0x0407008F, item_slots::P }, // fan source list 15
    { 0x0406002C, item_slots::R }, // "GPU Temperature"

    // Group 0x06, hardware monitor.
    { 0x060600A0, item_slots::R }, // header
    { 0x06030012, item_slots::R }, // "CPU"
    { 0x06030015, item_slots::R }, // "CPU Package"
    { 0x06030014, item_slots::R }, // "MotherBoard"
    { 0x06040013, item_slots::R }, // "CPU Fan"
    { 0x06040023, item_slots::R }, // "CPU OPT Fan"
    { 0x06040073, item_slots::R }, // "Chassis Fan 1"
    { 0x06040083, item_slots::R }, // "Chassis Fan 2"
    { 0x06040093, item_slots::R }, // "Chassis Fan 3"
    { 0x060400A3, item_slots::R }, // "AIO Pump"
    { 0x06020011, item_slots::R }, // "CPU Core Voltage"
    { 0x06020061, item_slots::R }, // "+12V"
    { 0x06020062, item_slots::R }, // "+5V"
    { 0x06020063, item_slots::R }, // "+3.3V"
    { 0x06020064, item_slots::R }, // "DRAM Voltage"

    // Group 0x09, overclocking profile.
    { 0x090600A0, item_slots::R }, // header
    { 0x09060001, item_slots::R }, // "Customized ratio setting"
    { 0x09080000, item_slots::R }, // "Zephyr Overclocking"

    // Group 0x0B, power options.
    { 0x0B0600A0, item_slots::R }, // header
    { 0x0B24FF00, item_slots::P }, // settings 0x30
    { 0x0B24FF16, item_slots::P }, // settings 0x31
    { 0x0B060001, item_slots::R }, // "System Performance"
    { 0x0B060024, item_slots::R }, // "Set Turbo Profile"
    { 0x0B070060, item_slots::R }, // "Intel(R) SpeedStep(tm)"
    { 0x0B070061, item_slots::R }, // "CPU C states"
    { 0x0B070062, item_slots::R }, // "Package C State Limit"
    { 0x0B070063, item_slots::R }, // "PCI Express Native Power Management"
    { 0x0B070064, item_slots::R }, // "Native ASPM"
    { 0x0B070065, item_slots::R }, // "PCH DMI ASPM"
    { 0x0B070066, item_slots::R }, // "ASPM"
    { 0x0B070067, item_slots::R }, // "DMI ASPM"
    { 0x0B070068, item_slots::R }, // "DMI Gen3 ASPM"
    { 0x0B070069, item_slots::R }, // "PEG - ASPM"
    { 0x0B070070, item_slots::R }, // "Hot Plug 1"
    { 0x0B070071, item_slots::R }, // "Hot Plug 2"
    { 0x0B070072, item_slots::R }, // "Hot Plug 3"
    { 0x0B070073, item_slots::R }, // "Hot Plug 4"
    { 0x0B070074, item_slots::R }, // "Hot Plug 5"
    { 0x0B070075, item_slots::R }, // "Hot Plug 6"
    { 0x0B060055, item_slots::R }, // "Set Power Save C-state"

    // Group 0x0E, voltage regulator.
    { 0x0E0600A0, item_slots::R }, // header
    { 0x0E080020, item_slots::R }, // "CPU Load-line Calibration"
    { 0x0E080026, item_slots::R }, // "CPU Power Phase Control"
    { 0x0E08002A, item_slots::R }, // "CPU Graphics Load-line Calibration"

    // Group 0x10, boot.
    { 0x100600A0, item_slots::R }, // header
    { 0x10070002, item_slots::R }, // "Enter Bios Setting"
    { 0x10080003, item_slots::R }, // "Fast Boot"
    { 0x10080004, item_slots::R }, // "Boot mode afer G3"

    // Group 0x11, watchdog.
    { 0x110600A0, item_slots::R }, // header
    { 0x11060007, item_slots::R }, // "Watch Dog Timer"

    // Group 0x13, LED (no header item).
    { 0x13060040, item_slots::R }, // "RGB LED S0 Switch"
    { 0x13060044, item_slots::R }, // "RGB LED S5 Switch"
};
// clang-format on

inline constexpr unsigned kItemCount = sizeof kItemSlots / sizeof kItemSlots[0];

namespace item_slots {

// Not constexpr: reaching it while evaluating ItemSlotOf stops compilation.
void NoSuchItem();

[[nodiscard]] consteval unsigned Count(ItemKind kind)
{
    unsigned n = 0;
    for (auto const& slot : kItemSlots)
        n += slot.kind == kind ? 1 : 0;
    return n;
}

[[nodiscard]] consteval bool IdsAreUnique()
{
    for (unsigned i = 0; i < kItemCount; ++i)
        for (unsigned k = i + 1; k < kItemCount; ++k)
            if (kItemSlots[i].id == kItemSlots[k].id)
                return false;
    return true;
}

} // namespace item_slots

static_assert(kItemCount == 145, "the plug-in builds 145 items");
static_assert(item_slots::Count(ItemKind::Private) == 51, "51 of them are private helpers");
static_assert(item_slots::IdsAreUnique(), "every item has its own id");

// The slot of an item id, at compile time; an id missing from the table does
// not compile.
[[nodiscard]] consteval unsigned ItemSlotOf(uint32_t id)
{
    for (unsigned i = 0; i < kItemCount; ++i)
        if (kItemSlots[i].id == id)
            return i;
    item_slots::NoSuchItem();
    return kItemCount;
}

// The slot of an item id as a template argument. Inside a template whose
// parameter gives the id, clang 14 evaluates a consteval call before the
// template is instantiated and rejects it; a template argument it evaluates
// at instantiation, as every compiler does.
template <unsigned Slot>
struct ItemSlotConstant {
    static constexpr unsigned value = Slot;
};

// Item id layout.
[[nodiscard]] constexpr uint32_t ItemGroup(uint32_t id) { return id >> 24; }
[[nodiscard]] constexpr uint32_t ItemValueKind(uint32_t id) { return (id >> 16) & 0xFFu; }
[[nodiscard]] constexpr uint32_t ItemNumber(uint32_t id) { return id & 0xFFFFu; }
// The header item of a group: the group number followed by 0x0600A0.
[[nodiscard]] constexpr uint32_t GroupHeaderId(uint32_t group) { return (group << 24) | 0x0600A0u; }
