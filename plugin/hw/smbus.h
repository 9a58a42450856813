// The PCH's SMBus host controller, driven through its I/O registers: claim
// the in-use semaphore, program command, address and data, start, poll the
// status, collect the data, release.
#pragma once

#include <stdint.h>

// Transfer kinds of SmbusTransfer.
enum SmbusKind : uint32_t {
    SMBUS_SEND_BYTE = 3,       // data[0] goes out as the command
    SMBUS_READ_BYTE_DATA = 4,
    SMBUS_WRITE_BYTE_DATA = 5,
    SMBUS_READ_WORD_DATA = 6,
    SMBUS_WRITE_WORD_DATA = 7,
    SMBUS_BLOCK_READ = 8,
    SMBUS_BLOCK_WRITE = 9,
};

// The longest block a transfer moves.
inline constexpr uint32_t kSmbusMaxBlock = 32;

// The controller's I/O base (PCI bus 0, device 31, function 4, register 0x20,
// low 4 bits cleared); 0 when the configuration space cannot be mapped or
// the function is absent. Cached after the first nonzero answer.
[[nodiscard]] uint16_t SmbusGetBase();

// One transfer with a 7-bit device address. count (in/out) is at most 32
// (larger values are taken as 32) and must not be 0, nor below 2 for the word
// kinds; block kinds return the controller's byte count in it, cut to the
// bytes the transfer moved. data holds count bytes (32 for a block read).
// Returns 0, ACCESS_INVALID_PARAMETER (count 0 or too small for a word, no
// data), ACCESS_DEVICE_ERROR
// (no controller, the controller owned by someone else, or a failed
// transaction), or 1 for a kind outside 3 to 9.
[[nodiscard]] uint32_t SmbusTransfer(uint16_t base, uint8_t address, uint8_t command, uint32_t kind, bool pec,
    uint32_t* count, uint8_t* data);

// One transaction on the controller at base; addressByte carries the read bit.
[[nodiscard]] uint32_t SmbusExecute(uint16_t base, uint8_t addressByte, uint8_t command, uint8_t protocol, bool pec,
    uint32_t count, uint8_t* data);

// Convenience operations (7-bit address, command byte, no PEC); each fetches
// the base when none is cached.
// The data byte, 0 when the transfer failed.
[[nodiscard]] uint8_t SmbusReadByte(uint8_t address, uint8_t command);
// The 16-bit value (data 0 in the low byte), 0 when the transfer failed.
[[nodiscard]] uint16_t SmbusReadWord(uint8_t address, uint8_t command);
uint32_t SmbusWriteByte(uint8_t address, uint8_t command, uint8_t value);
uint32_t SmbusWriteWord(uint8_t address, uint8_t command, uint16_t value);
// Reads that also say whether they worked: the transfer's result code, with
// *out written only on success.
[[nodiscard]] uint32_t SmbusReadByteChecked(uint8_t address, uint8_t command, uint8_t* out);
[[nodiscard]] uint32_t SmbusReadWordChecked(uint8_t address, uint8_t command, uint16_t* out);
