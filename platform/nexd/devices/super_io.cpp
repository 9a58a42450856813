/*
 * Emulates a Super I/O chip behind an index and a data port: a host enters a key, picks a register
 * through the index port and moves its value through the data port. Registers are global or belong
 * to the logical device that a global register selects, and all live in shared board state. Port
 * accesses pass through ReadRegister and WriteRegister, which add the GPIO input levels and the
 * watchdog to the plain bytes; the board-side calls reach the same registers without key, log or
 * listeners. The watchdog is a stored deadline, compared with the board clock when somebody asks.
 */
#include "platform/nexd/devices/super_io.h"

#include <fmt/format.h>
#include <stdexcept>

#include "common/super_io_chip.h"
#include "platform/nexd/description.h"

namespace vboard {
namespace {

enum class Port : uint16_t {
    Index = 0,
    Data = 1,
};

enum GlobalReg : uint8_t {
    kFanControlGlobal = 0x28,
    kLowSpeedHold = 0x2C,
};

enum Ldn : uint8_t {
    kGpio6To9 = 0x07,
    kGpio01Watchdog = 0x08,
    kGpio2To5 = 0x09,
    kFanControl = 0x0D,
    kGpioOutputType = 0x0F,
};

// A number means something only together with its device: 0xE1 is the fan switches in LDN 0x0D but
// a GPIO data register in 0x07, 0x08 and 0x09.
enum DeviceReg : uint8_t {
    kEnable = 0x30,
    kWatchdogControl = 0xF0, // in LDN 0x0D
    kFanSwitches = 0xE1,     // in LDN 0x0D
    kWatchdogCount = 0xF9,   // in LDN 0x08
};

enum : uint8_t {
    kWatchdogEnable = 0x10,  // LDN 0x08 register 0x30
    kWatchdogReset = 0x08,   // LDN 0x0D register 0xF0
    kWatchdogMinutes = 0x10, // LDN 0x0D register 0xF0
};

// The GPIO groups as the chip lays them out.
struct GpioGroup {
    uint8_t ldn;
    // The enable register is shared: in LDN 0x08 it holds group 0 (0x02), group 1 (0x80) and the
    // watchdog (0x10), so change it bit by bit.
    uint8_t enableMask; // in register 0x30 of the device
    // A set bit makes the pin an input.
    uint8_t directionReg;
    uint8_t dataReg;
    uint8_t outputTypeReg; // in LDN 0x0F
};

// clang-format off
constexpr GpioGroup kGpio[SuperIo::kGpioGroups] = {
    { kGpio01Watchdog, 0x02, 0xE0, 0xE1, 0xE9 }, // group 0
    { kGpio01Watchdog, 0x80, 0xF0, 0xF1, 0xE0 }, // group 1
    { kGpio2To5,       0x01, 0xE0, 0xE1, 0xE1 }, // group 2
    { kGpio2To5,       0x02, 0xE4, 0xE5, 0xE2 }, // group 3
    { kGpio2To5,       0x04, 0xF0, 0xF1, 0xE3 }, // group 4
    { kGpio2To5,       0x08, 0xF4, 0xF5, 0xE4 }, // group 5
    { kGpio6To9,       0x01, 0xF4, 0xF5, 0xE5 }, // group 6
    { kGpio6To9,       0x02, 0xE0, 0xE1, 0xE6 }, // group 7
    { kGpio6To9,       0x04, 0xE4, 0xE5, 0xE7 }, // group 8
    { kGpio6To9,       0x08, 0xE8, 0xE9, 0xEA }, // group 9
};

// NOTE: the virtual chip's own id; boardctl accepts any chip that answers one.
constexpr uint16_t kVirtualChipId = 0x4B52;

// Reset stores these rows directly, not through WriteRegister, which would refuse the chip id.
struct ResetValue {
    uint8_t ldn; // 0xFF: a global register
    uint8_t reg;
    uint8_t value;
};

// Power-on values the firmware leaves; every other register powers on 0.
constexpr ResetValue kResetValues[] = {
    { 0xFF,            super_io_chip::kChipIdHighReg, uint8_t(kVirtualChipId >> 8) },
    { 0xFF,            super_io_chip::kChipIdLowReg,  uint8_t(kVirtualChipId & 0xFF) },
    { 0xFF,            kFanControlGlobal, 0x10 }, // fan controller follows its sources
    { 0xFF,            kLowSpeedHold,     0x08 }, // second chassis header held in low speed
    { kGpio01Watchdog, 0xE0,              0xFF }, // group 0 pins are inputs
    { kGpio01Watchdog, 0xF0,              0xFF }, // group 1 pins are inputs
    { kGpio2To5,       0xE0,              0xFF }, // groups 2-5 pins are inputs
    { kGpio2To5,       0xE4,              0xFF },
    { kGpio2To5,       0xF0,              0xFF },
    { kGpio2To5,       0xF4,              0xFF },
    { kGpio6To9,       0xF4,              0xFF }, // groups 6-9 pins are inputs
    { kGpio6To9,       0xE0,              0xFF },
    { kGpio6To9,       0xE4,              0xFF },
    { kGpio6To9,       0xE8,              0xFF },
    { kGpioOutputType, 0xE0,              0xFF }, // every pin open drain
    { kGpioOutputType, 0xE1,              0xFF },
    { kGpioOutputType, 0xE2,              0xFF },
    { kGpioOutputType, 0xE3,              0xFF },
    { kGpioOutputType, 0xE4,              0xFF },
    { kGpioOutputType, 0xE5,              0xFF },
    { kGpioOutputType, 0xE6,              0xFF },
    { kGpioOutputType, 0xE7,              0xFF },
    { kGpioOutputType, 0xE9,              0xFF },
    { kGpioOutputType, 0xEA,              0xFF },
};
// clang-format on

// The group whose data register reg of ldn is, or -1.
int DataGroup(uint8_t ldn, uint8_t reg)
{
    // The device has to match too, as data registers repeat: 0xE5 is group 3 in LDN 0x09 but group
    // 8 in LDN 0x07.
    for (int g = 0; g < SuperIo::kGpioGroups; ++g) {
        if (kGpio[g].ldn == ldn && kGpio[g].dataReg == reg)
            return g;
    }
    return -1;
}

uint8_t Byte(const nlohmann::json& value, const std::string& what)
{
    // Checked before the cast, so that 0x130 is refused instead of becoming 0x30.
    const uint64_t v = ParseU64(value);
    if (v > 0xFF)
        throw std::runtime_error("super_io: " + what + " is not a byte");
    return static_cast<uint8_t>(v);
}

} // namespace

SuperIo::SuperIo(Board& board, const nlohmann::json& description)
    : Device(board, "super_io")
    , description_(description)
    , regs_(Shared<Registers>())
    , configMode_("configuration mode", Shared<HoldRecord>("hold"), [this] { regs_.keyState = kLocked; })
{
    board.Ports().Claim("super_io", kIndexPort, 2,
        PortOps::Bytes([this](uint16_t offset) { return ReadPort(offset); },
            [this](uint16_t offset, uint8_t value) { WritePort(offset, value); }),
        &configMode_);
}

bool SuperIo::Absent() const
{
    // Only a boolean true removes the chip. Its registers keep their values meanwhile; the ports
    // just stop answering.
    const nlohmann::json* fault = board_.Faults().Named(Fault::SuperIoAbsent);
    return fault && fault->is_boolean() && fault->get<bool>();
}

uint8_t SuperIo::ReadPort(uint16_t offset)
{
    // Counted before any check, so accesses that a locked or absent chip ignores are included.
    ++portAccesses_;
    if (Absent() || regs_.keyState != kConfig)
        return 0xFF;
    if (Port(offset) == Port::Index)
        return regs_.index;
    const uint8_t value = ReadRegister(regs_.index);
    log_.push_back({ false, regs_.global[kLdnSelect], regs_.index, value });
    return value;
}

void SuperIo::WritePort(uint16_t offset, uint8_t value)
{
    ++portAccesses_;
    if (Absent())
        return;
    if (Port(offset) == Port::Index) {
        ++indexWrites_;
        // In configuration mode every value but the exit key is an index, the enter key's value
        // included. Outside it, 0x87, 0x87 unlocks, while 0x87, 0x55, 0x87 has only one key byte
        // to its credit.
        if (regs_.keyState == kConfig) {
            if (value == kExitKey)
                regs_.keyState = kLocked;
            else
                regs_.index = value;
        } else {
            // The key is two 0x87 in a row; anything else starts it over.
            regs_.keyState = value == kEnterKey ? KeyState(regs_.keyState + 1) : kLocked;
        }
        // The hold is taken from the first key byte on, not only once the mode is reached, and
        // goes when a wrong byte or the exit key locks the chip.
        if (regs_.keyState == kLocked)
            configMode_.Release();
        else
            configMode_.Take(board_.Clock().Now());
        return;
    }
    if (regs_.keyState != kConfig)
        return;
    // Logged before the write, so that a write which selects another device is recorded under the
    // device selected until then.
    log_.push_back({ true, regs_.global[kLdnSelect], regs_.index, value });
    WriteRegister(regs_.index, value);
    // Listeners run after every data write in configuration mode, even one that changed nothing,
    // such as a write to the chip id.
    for (auto& listener : listeners_)
        listener();
}

uint8_t SuperIo::ReadRegister(uint8_t reg) const
{
    if (reg < kFirstDeviceReg)
        return regs_.global[reg];
    const uint8_t ldn = regs_.global[kLdnSelect];
    if (ldn >= kLogicalDevices)
        return 0xFF;
    // The count reads as the time left, not as the byte last written.
    if (ldn == kGpio01Watchdog && reg == kWatchdogCount)
        return WatchdogCount();
    // Output pins read back the stored bit and input pins the level outside. Stored 0xA5,
    // direction 0xF0 and inputs 0x3C give 0x05 | 0x30 = 0x35.
    if (const int g = DataGroup(ldn, reg); g >= 0) {
        const uint8_t direction = Reg(ldn, kGpio[g].directionReg);
        return uint8_t((Reg(ldn, reg) & ~direction) | (regs_.gpioInput[g] & direction));
    }
    return Reg(ldn, reg);
}

void SuperIo::WriteRegister(uint8_t reg, uint8_t value)
{
    if (reg < kFirstDeviceReg) {
        // The chip id is read-only.
        if (reg != super_io_chip::kChipIdHighReg && reg != super_io_chip::kChipIdLowReg)
            regs_.global[reg] = value;
        return;
    }
    const uint8_t ldn = regs_.global[kLdnSelect];
    if (ldn >= kLogicalDevices)
        return;
    // Settles a deadline that has already passed before the code below can overwrite it; otherwise
    // that expiry would go uncounted.
    CatchUpWatchdog();
    SetReg(ldn, reg, value);
    if (ldn == kGpio01Watchdog && (reg == kWatchdogCount || reg == kEnable)) {
        // Writing the count (re)starts the watchdog; disabling it stops it.
        const uint8_t count = Reg(kGpio01Watchdog, kWatchdogCount);
        // A count of 30 in seconds sets the deadline 30000 ms ahead. Writing the enable register
        // starts a stopped watchdog from the stored count but leaves a running one's deadline
        // alone, since that register also switches GPIO groups.
        if (!(Reg(kGpio01Watchdog, kEnable) & kWatchdogEnable) || count == 0)
            regs_.watchdogDeadlineMs = 0;
        else if (reg == kWatchdogCount || regs_.watchdogDeadlineMs == 0)
            regs_.watchdogDeadlineMs = board_.Clock().Now() + count * WatchdogUnitMs();
    }
}

uint64_t SuperIo::WatchdogUnitMs() const
{
    // Read at each use: switching the unit leaves a deadline already set where it is and changes
    // only how the time left is expressed.
    return (Reg(kFanControl, kWatchdogControl) & kWatchdogMinutes) ? 60000 : 1000;
}

void SuperIo::CatchUpWatchdog() const
{
    // A deadline of 0 means stopped, so clearing it makes each expiry count once. The method can
    // be const because regs_ is a reference to the shared registers.
    if (regs_.watchdogDeadlineMs && board_.Clock().Now() >= regs_.watchdogDeadlineMs) {
        regs_.watchdogDeadlineMs = 0;
        regs_.watchdogExpiries++;
    }
}

bool SuperIo::WatchdogRunning() const
{
    CatchUpWatchdog();
    return regs_.watchdogDeadlineMs != 0;
}

uint8_t SuperIo::WatchdogCount() const
{
    if (!WatchdogRunning())
        return 0;
    const uint64_t unit = WatchdogUnitMs();
    const uint64_t left = regs_.watchdogDeadlineMs - board_.Clock().Now();
    // Rounded up, so a running watchdog does not read 0 in its last unit: 2500 ms left in seconds
    // gives 3499 / 1000 = 3.
    return static_cast<uint8_t>((left + unit - 1) / unit);
}

uint32_t SuperIo::WatchdogExpiries() const
{
    CatchUpWatchdog();
    return regs_.watchdogExpiries;
}

uint8_t SuperIo::Global(uint8_t reg) const { return reg < kFirstDeviceReg ? regs_.global[reg] : 0xFF; }

// Board-side store that, unlike a host's write, can also change the chip id. Registers outside the
// global range are ignored.
void SuperIo::SetGlobal(uint8_t reg, uint8_t value)
{
    if (reg < kFirstDeviceReg)
        regs_.global[reg] = value;
}

uint8_t SuperIo::Reg(uint8_t ldn, uint8_t reg) const
{
    // The stored byte alone, without input levels or watchdog time; a register that does not exist
    // reads 0xFF.
    if (ldn >= kLogicalDevices || reg < kFirstDeviceReg)
        return 0xFF;
    return regs_.device[ldn][reg - kFirstDeviceReg];
}

// A plain store: a watchdog count put here starts nothing, as only WriteRegister sets the
// deadline.
void SuperIo::SetReg(uint8_t ldn, uint8_t reg, uint8_t value)
{
    if (ldn < kLogicalDevices && reg >= kFirstDeviceReg)
        regs_.device[ldn][reg - kFirstDeviceReg] = value;
}

bool SuperIo::InConfigMode() const { return regs_.keyState == kConfig; }

SioPin SuperIo::Pin(uint8_t pin) const
{
    // Pins are numbered in decimal, group then bit: 47 is bit 7 of group 4, while 48 and 49 do not
    // exist.
    const unsigned group = pin / 10, bit = pin % 10;
    if (group >= kGpioGroups || bit > 7)
        return SioPin::Released;
    const GpioGroup& g = kGpio[group];
    const uint8_t mask = uint8_t(1u << bit);
    // A pin of a disabled group or an input drives nothing, whatever its data bit says.
    if (!(Reg(g.ldn, kEnable) & g.enableMask) || (Reg(g.ldn, g.directionReg) & mask))
        return SioPin::Released;
    const bool high = Reg(g.ldn, g.dataReg) & mask;
    if (!high)
        return SioPin::DrivesLow;
    // An open-drain output can only pull low, so a high data bit lets the line go.
    const bool openDrain = Reg(kGpioOutputType, g.outputTypeReg) & mask;
    return openDrain ? SioPin::Released : SioPin::DrivesHigh;
}

void SuperIo::SetPinInput(uint8_t pin, bool level)
{
    const unsigned group = pin / 10, bit = pin % 10;
    if (group >= kGpioGroups || bit > 7)
        throw std::runtime_error(fmt::format("super_io: no GPIO pin {}", pin));
    const uint8_t mask = uint8_t(1u << bit);
    // Kept for output pins too, but a host sees the level only while the pin's direction bit is
    // set.
    regs_.gpioInput[group] = uint8_t(level ? regs_.gpioInput[group] | mask : regs_.gpioInput[group] & ~mask);
}

void SuperIo::ConfigurePin(uint8_t pin, SioPin state)
{
    const unsigned group = pin / 10, bit = pin % 10;
    if (group >= kGpioGroups || bit > 7)
        throw std::runtime_error(fmt::format("super_io: no GPIO pin {}", pin));
    const GpioGroup& g = kGpio[group];
    const uint8_t mask = uint8_t(1u << bit);
    // Changes the one bit and keeps the other pins of the group as they are.
    auto update = [&](uint8_t ldn, uint8_t reg, bool set) {
        const uint8_t value = Reg(ldn, reg);
        SetReg(ldn, reg, uint8_t(set ? value | mask : value & ~mask));
    };
    SetReg(g.ldn, kEnable, uint8_t(Reg(g.ldn, kEnable) | g.enableMask));
    // Push-pull, so that a high data bit really drives the line and Pin answers DrivesHigh. For
    // pin 47 this clears 0x80 in register 0xE3, then direction 0xF0 is cleared and data 0xF1 set.
    update(kGpioOutputType, g.outputTypeReg, false);
    update(g.ldn, g.directionReg, state == SioPin::Released);
    if (state != SioPin::Released)
        update(g.ldn, g.dataReg, state == SioPin::DrivesHigh);
}

void SuperIo::Reset()
{
    // Clears everything shared, the watchdog and its expiry count included. The table, the
    // pull-ups and the description follow in that order, so the description has the last word.
    regs_ = Registers {};
    configMode_.Reset();
    for (const ResetValue& r : kResetValues) {
        if (r.ldn == 0xFF)
            regs_.global[r.reg] = r.value;
        else
            SetReg(r.ldn, r.reg, r.value);
    }
    // Unconnected inputs are pulled up.
    for (auto& level : regs_.gpioInput)
        level = 0xFF;
    if (auto it = description_.find("global"); it != description_.end()) {
        for (auto& [reg, value] : it->items()) {
            // JSON object keys are strings, so each is wrapped as a JSON value for Byte to parse.
            const uint8_t r = Byte(nlohmann::json(reg), "global register " + reg);
            if (r >= kFirstDeviceReg)
                throw std::runtime_error("super_io: global register " + reg + " is a device register");
            regs_.global[r] = Byte(value, "global " + reg);
        }
    }
    if (auto it = description_.find("devices"); it != description_.end()) {
        for (auto& [ldn, registers] : it->items()) {
            const uint8_t l = Byte(nlohmann::json(ldn), "device " + ldn);
            for (auto& [reg, value] : registers.items()) {
                const uint8_t r = Byte(nlohmann::json(reg), "register " + reg);
                // Checked here because SetReg would drop such an entry silently. As SetReg is a
                // plain store, a watchdog count in the description does not start the watchdog.
                if (l >= kLogicalDevices || r < kFirstDeviceReg)
                    throw std::runtime_error("super_io: device " + ldn + " register " + reg + " does not exist");
                SetReg(l, r, Byte(value, "device " + ldn + " register " + reg));
            }
        }
    }
    if (auto it = description_.find("gpio_inputs"); it != description_.end()) {
        for (auto& [group, value] : it->items()) {
            const uint8_t g = Byte(nlohmann::json(group), "GPIO group " + group);
            if (g >= kGpioGroups)
                throw std::runtime_error("super_io: no GPIO group " + group);
            // One byte sets the levels of the whole group, replacing the pull-ups for all eight
            // pins.
            regs_.gpioInput[g] = Byte(value, "GPIO inputs of group " + group);
        }
    }
}

// The GPIO data shown is the stored register, not the input levels. Asking for the watchdog may
// itself record an expiry that has come due.
nlohmann::json SuperIo::Status() const
{
    nlohmann::json gpio = nlohmann::json::object();
    for (unsigned g = 0; g < kGpioGroups; ++g) {
        const GpioGroup& group = kGpio[g];
        gpio[std::to_string(g)] = {
            { "enabled", bool(Reg(group.ldn, kEnable) & group.enableMask) },
            { "direction", fmt::format("{:#04x}", Reg(group.ldn, group.directionReg)) },
            { "data", fmt::format("{:#04x}", Reg(group.ldn, group.dataReg)) },
        };
    }
    return {
        { "config_mode", InConfigMode() },
        { "held", configMode_.Status() },
        { "fan_switches", fmt::format("{:#04x}", Reg(kFanControl, kFanSwitches)) },
        { "fan_control", fmt::format("{:#04x}", Global(kFanControlGlobal)) },
        { "watchdog",
            { { "running", WatchdogRunning() }, { "count", WatchdogCount() },
                { "unit", WatchdogUnitMs() == 1000 ? "s" : "min" },
                { "reset_output", bool(Reg(kFanControl, kWatchdogControl) & kWatchdogReset) },
                { "expiries", WatchdogExpiries() } } },
        { "gpio", gpio },
    };
}

} // namespace vboard
