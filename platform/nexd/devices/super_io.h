// The Super I/O chip at index/data ports 0x2E/0x2F.
//
// Configuration mode is entered by writing 0x87 twice to the index port and
// left by writing 0xAA to it. Outside configuration mode register traffic
// does nothing: the data port ignores writes and both ports read all ones.
// Inside it the index port selects a register and the data port reads or
// writes it. Registers 0x00-0x2F are the chip's own (0x07 selects the logical
// device); registers 0x30-0xFF belong to the selected logical device (0-15).
//
// What the board uses:
//   global 0x20/0x21  the chip id (common/super_io_chip.h), read-only
//   global 0x28   bit 4: the fan controller follows its source registers
//   global 0x2C   bit 3: low-speed hold of the second chassis header
//   LDN 0x07-0x09 GPIO groups: enable bits in 0x30, direction and data registers
//   LDN 0x08      0x30 bit 4 watchdog enable, 0xF9 watchdog count
//   LDN 0x0D      0xE1 the fan headers' low-speed switches (one bit each),
//                 0xF0 bit 3 watchdog reset output, bit 4 count in minutes
//   LDN 0x0F      GPIO output type, one bit per pin: set = open drain (a 1
//                 releases the line), clear = push-pull
// Every other register is a plain byte.
//
// GPIO: a pin drives its line while its group is enabled and its direction
// bit is clear (output); its data bit then gives the level, except that an
// open-drain pin releases the line for a 1. A data register reads the latch
// for output pins and the level outside for input pins.
//
// The watchdog counts down from the value written to 0xF9 (seconds, or
// minutes with LDN 0x0D 0xF0 bit 4) while enabled; 0xF9 reads the count
// left. NOTE: an expiry is recorded (Expiries, Status) rather than power
// cycling the board, so that a session running on the board is not cut off.
//
// Configuration mode belongs to the agent (process) that began the key:
// another agent's accesses of the two ports wait until it leaves. When the
// owner died inside it, the chip is left as the exit key leaves it.
//
// Named fault "super_io.absent": the chip does not answer (reads all ones,
// writes are lost, no configuration mode).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

enum class SioPin : uint8_t {
    Released,   // not driven: an input, a disabled group, or an open-drain 1
    DrivesLow,
    DrivesHigh,
};

class PLATFORM_IMPORT SuperIo final : public Device {
public:
    static constexpr uint16_t kIndexPort = 0x2E;
    static constexpr uint8_t kEnterKey = 0x87;
    static constexpr uint8_t kExitKey = 0xAA;
    static constexpr uint8_t kLdnSelect = 0x07;
    static constexpr uint8_t kLogicalDevices = 16;
    static constexpr uint8_t kFirstDeviceReg = 0x30;
    static constexpr uint8_t kGpioGroups = 10;

    // description: {"global": {"0x28": "0x10"}, "devices": {"0x0D": {"0xF0": "0x00"}},
    //   "gpio_inputs": {"3": "0xFF"}} -- power-on values over the chip's own.
    SuperIo(Board& board, const nlohmann::json& description);

    // Register looks for devices and tests (no configuration mode needed).
    [[nodiscard]] uint8_t Global(uint8_t reg) const;
    void SetGlobal(uint8_t reg, uint8_t value);
    [[nodiscard]] uint8_t Reg(uint8_t ldn, uint8_t reg) const;
    void SetReg(uint8_t ldn, uint8_t reg, uint8_t value);
    [[nodiscard]] bool InConfigMode() const;
    [[nodiscard]] const Hold& ConfigModeHold() const { return configMode_; }

    // GPIO pin group * 10 + bit: what the pin does to its line, and the level
    // outside it that an input reads.
    [[nodiscard]] SioPin Pin(uint8_t pin) const;
    void SetPinInput(uint8_t pin, bool level);
    // Sets a pin up as the firmware does, without port traffic: Released
    // makes it an input, DrivesLow/DrivesHigh a push-pull output at that
    // level; its group is enabled either way.
    void ConfigurePin(uint8_t pin, SioPin state);

    [[nodiscard]] bool WatchdogRunning() const;
    // Seconds (or minutes) left; 0 when stopped or expired.
    [[nodiscard]] uint8_t WatchdogCount() const;
    [[nodiscard]] uint32_t WatchdogExpiries() const;

    // Called after every register write that reached the chip (any process
    // that writes runs its own listeners).
    void OnRegisterWrite(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    // Register accesses this process made in configuration mode, in order.
    struct Access {
        bool write;
        uint8_t ldn; // the selected device (also recorded for global registers)
        uint8_t reg;
        uint8_t value;
    };
    [[nodiscard]] const std::vector<Access>& Log() const { return log_; }
    // Port accesses of this process to 0x2E/0x2F, in or out of configuration mode.
    [[nodiscard]] uint64_t PortAccesses() const { return portAccesses_; }
    // Writes of this process to the index port 0x2E, keys included.
    [[nodiscard]] uint64_t IndexWrites() const { return indexWrites_; }
    void ClearLog()
    {
        log_.clear();
        portAccesses_ = 0;
        indexWrites_ = 0;
    }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    static constexpr unsigned kDeviceRegs = 0x100 - kFirstDeviceReg;
    enum KeyState : uint8_t {
        kLocked = 0,
        kHalfKey = 1, // one 0x87 seen
        kConfig = 2,
    };
    struct Registers {
        uint8_t global[kFirstDeviceReg];
        uint8_t device[kLogicalDevices][kDeviceRegs];
        uint8_t gpioInput[kGpioGroups]; // levels outside each group's pins
        uint8_t keyState;
        uint8_t index;
        uint8_t reserved[4];
        uint64_t watchdogDeadlineMs; // 0: stopped
        uint32_t watchdogExpiries;
        uint32_t reserved2;
    };
    static_assert(sizeof(Registers) == 0x30 + 16 * 0xD0 + 16 + 16);

    [[nodiscard]] bool Absent() const;
    [[nodiscard]] uint8_t ReadPort(uint16_t offset);
    void WritePort(uint16_t offset, uint8_t value);
    [[nodiscard]] uint8_t ReadRegister(uint8_t reg) const;
    void WriteRegister(uint8_t reg, uint8_t value);
    void CatchUpWatchdog() const;
    [[nodiscard]] uint64_t WatchdogUnitMs() const;

    nlohmann::json description_;
    Registers& regs_;
    Hold configMode_;
    std::vector<std::function<void()>> listeners_;
    std::vector<Access> log_;
    uint64_t portAccesses_ = 0;
    uint64_t indexWrites_ = 0;
};

} // namespace vboard
