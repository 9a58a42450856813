// The Super I/O chip's configuration space, reached through its index/data
// ports 0x2E/0x2F, and the hardware-monitor chip's banked registers, reached
// through its index/data ports 0x295/0x296.
//
// The configuration registers answer only while the chip is in configuration
// mode: every operation here enters it, selects the logical device, makes its
// access and leaves it again, so the chip is never left in configuration mode
// between operations. Nothing is checked or reported: a chip that does not
// answer reads as whatever the port returns.
#pragma once

#include <stdint.h>

enum SioPort : uint16_t {
    SIO_INDEX_PORT = 0x2E,
    SIO_DATA_PORT = 0x2F,
};

// Bytes written to the index port that enter and leave configuration mode.
enum SioKey : uint8_t {
    SIO_ENTER_KEY = 0x87, // written twice
    SIO_EXIT_KEY = 0xAA,
};

// Registers of the configuration space: below 0x30 they are the chip's own,
// from 0x30 on they belong to the logical device selected in register 0x07.
enum SioRegister : uint8_t {
    SIO_REG_LOGICAL_DEVICE = 0x07,
    SIO_REG_ENABLE = 0x30, // per logical device: its enable bits
};

// The logical devices the plug-in uses.
enum SioLogicalDevice : uint8_t {
    SIO_LDN_GPIO_6_TO_9 = 0x07,      // GPIO groups 6-9; the chip's register 0x28 is reached through it too
    SIO_LDN_GPIO_0_1 = 0x08,         // GPIO groups 0 and 1, watchdog enable and count
    SIO_LDN_GPIO_2_TO_5 = 0x09,      // GPIO groups 2-5
    SIO_LDN_FAN_CONTROL = 0x0D,      // fan low-speed switches, watchdog control
    SIO_LDN_GPIO_OUTPUT_TYPE = 0x0F, // output type of every GPIO pin
};

// Configuration mode: the two-byte key enters it, one byte leaves it.
void SioEnterConfig();
void SioExitConfig();
// Points the registers from 0x30 on at logical device ldn (in configuration mode).
void SioSelectDevice(uint8_t ldn);

// One stay in configuration mode with a logical device selected: entered by
// the constructor, left by the destructor, so that every path out of a
// register access leaves configuration mode.
class SioConfigSession {
public:
    explicit SioConfigSession(uint8_t ldn)
    {
        SioEnterConfig();
        SioSelectDevice(ldn);
    }
    ~SioConfigSession() { SioExitConfig(); }
    SioConfigSession(const SioConfigSession&) = delete;
    SioConfigSession& operator=(const SioConfigSession&) = delete;

    [[nodiscard]] uint8_t Read(uint8_t reg);
    void Write(uint8_t reg, uint8_t value);
    // Writes the register that the last Read selected: the index port still
    // points at it, so only the data port is written.
    void WriteBack(uint8_t value);
};

// Each of these is one complete enter, select, access, exit sequence.
void SioReadReg(uint8_t ldn, uint8_t reg, uint8_t* out);
void SioWriteReg(uint8_t ldn, uint8_t reg, uint8_t value);
// Read-modify-writes within one sequence: OR in mask, or clear mask's bits.
void SioSetBits(uint8_t ldn, uint8_t reg, uint8_t mask);
void SioClearBits(uint8_t ldn, uint8_t reg, uint8_t mask);

enum HwmPort : uint16_t {
    HWM_INDEX_PORT = 0x295,
    HWM_DATA_PORT = 0x296,
};

enum HwmRegister : uint8_t {
    // Bits 3-0 select the bank of every other register; bits 7-4 are kept.
    HWM_REG_BANK_SELECT = 0x4E,
};

// Rewrites the bank bits of the bank-select register, keeping its high bits.
void HwmSelectBank(uint8_t bank);
// Selects the bank, then reads or writes register reg of it. The read stores
// the byte in out and also returns it.
uint8_t HwmReadReg(uint8_t bank, uint8_t reg, uint8_t* out);
void HwmWriteReg(uint8_t bank, uint8_t reg, uint8_t value);
