// What sits behind the SMBus host controller: a device answers the bus
// cycles the controller runs at its address. Every operation returns false
// when the device does not acknowledge (a NAK, which the controller reports
// as a device error).
//
// SmbusRegisterFile is the common shape of the board's regulator controllers:
// 256 byte registers addressed by the command byte: the ones in the device's
// table, and the others either plain bytes or not there at all (not
// acknowledged), as the device says. A word access
// reaches the register and the one after it, low byte first; a block write
// fills consecutive registers; a block read answers only from the device's
// fixed blocks (identification strings). Send byte sets the register pointer
// and receive byte reads the register it points at, then moves it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

class PLATFORM_IMPORT SmbusDevice {
public:
    virtual ~SmbusDevice() = default;

    // Quick command: the address alone (the read/write bit is the datum).
    virtual bool Quick(bool read) = 0;
    // Send byte / receive byte: one datum without a command.
    virtual bool SendByte(uint8_t value) = 0;
    virtual bool ReceiveByte(uint8_t* value) = 0;
    // Byte data (n = 1) and word data (n = 2) at a command.
    virtual bool Write(uint8_t command, std::span<const uint8_t> data) = 0;
    virtual bool Read(uint8_t command, std::span<uint8_t> data) = 0;
    // Block transfers: 1 to 32 bytes after the byte count.
    virtual bool BlockWrite(uint8_t command, std::span<const uint8_t> data) = 0;
    virtual bool BlockRead(uint8_t command, std::vector<uint8_t>* data) = 0;
};

// One register of a register file: its power-on value and the bits a write
// changes (the others keep their value).
struct SmbusRegisterDefinition {
    uint8_t command;
    uint8_t reset;
    uint8_t writable;
    const char* name;
};

// A fixed block that a block read of its command returns.
struct SmbusBlockDefinition {
    uint8_t command;
    std::string_view bytes;
};

class PLATFORM_IMPORT SmbusRegisterFile : public SmbusDevice {
public:
    struct Bank {
        uint8_t value[256];
        uint32_t writes; // register writes acknowledged since power-on
        uint8_t pointer; // the register a receive byte reads (set by send byte)
        uint8_t reserved[3];
    };
    static_assert(sizeof(Bank) == 256 + 8);

    // bank lives in the device's shared registers; definitions and blocks
    // are the device's const tables; others, when given, is what every
    // register missing from definitions is (its command field is ignored).
    SmbusRegisterFile(Bank& bank, std::span<const SmbusRegisterDefinition> definitions,
        std::span<const SmbusBlockDefinition> blocks, const SmbusRegisterDefinition* others = nullptr);

    // Back to the power-on values of the table (plus the overrides a device
    // takes from its description, applied after).
    void ResetRegisters();

    [[nodiscard]] bool Exists(uint8_t command) const { return byCommand_[command] != nullptr; }
    [[nodiscard]] uint8_t Get(uint8_t command) const { return bank_.value[command]; }
    // Board-side store of a whole register (no write mask): power-on values
    // from the description, test set-ups.
    void Set(uint8_t command, uint8_t value) { bank_.value[command] = value; }
    [[nodiscard]] uint32_t Writes() const { return bank_.writes; }
    // Every defined register by name, for the device's status.
    [[nodiscard]] nlohmann::json RegisterDump() const;

    bool Quick(bool read) override;
    bool SendByte(uint8_t value) override;
    bool ReceiveByte(uint8_t* value) override;
    bool Write(uint8_t command, std::span<const uint8_t> data) override;
    bool Read(uint8_t command, std::span<uint8_t> data) override;
    bool BlockWrite(uint8_t command, std::span<const uint8_t> data) override;
    bool BlockRead(uint8_t command, std::vector<uint8_t>* data) override;

protected:
    // Called after an acknowledged write changed registers, so a device can
    // recompute what follows from them.
    virtual void Written(uint8_t first, size_t count) { (void)first, (void)count; }

private:
    bool Range(uint8_t first, size_t count) const;

    Bank& bank_;
    std::span<const SmbusRegisterDefinition> definitions_;
    std::span<const SmbusBlockDefinition> blocks_;
    const SmbusRegisterDefinition* byCommand_[256] {}; // null: no such register
};

} // namespace vboard
