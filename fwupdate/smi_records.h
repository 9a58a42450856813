// Request and answer records the library shares with the firmware's SMI
// handlers, as laid out in physical memory: part of the library's face, so
// that the board's firmware reads them as the library writes them.
#pragma once

#include <stdint.h>

#include "fwupdate/veld.h"

namespace fwupdate {

// The firmware's SMI services, by the command byte written to port 0xB2.
inline constexpr uint16_t kSmiPort = 0xB2;
enum SmiCommand : uint8_t {
    kSmiSecureLoad = 0x1D,
    kSmiSecureCapability = 0x1E,
    kSmiSecureVerify = 0x1F,
    kSmiFlashEnable = 0x20,
    kSmiFlashClearNv = 0x21,
    kSmiFlashErase = 0x22,
    kSmiFlashWrite = 0x23,
    kSmiFlashDisable = 0x24,
    kSmiVariable = 0xEF,
};

// Secure load of one capsule chunk (command 0x1D).
struct [[gnu::packed]] LoadRequest {
    uint64_t chunkAddress; // physical address of the chunk buffer
    uint32_t offset;       // of the chunk from the capsule start
    uint32_t length;       // at most 0x10000
    uint8_t state;         // 1 from the library; 0 when the firmware accepts the chunk
};
static_assert(sizeof(LoadRequest) == 17);

// CMOS registers the library and the firmware share.
// The update marker: kUpdateInProgress from an update's first write to its
// end, so a board killed in between still says that its flash holds a
// mixture of old and new regions.
inline constexpr uint8_t kCmosUpdateMarker = 0x6E;
inline constexpr uint8_t kUpdateInProgress = 0x5A;
// The capsule register: a host clears it whenever it disables the flash; the
// firmware marks a capsule being loaded and checked (kCapsuleLoaded) and one
// handed over to be written at the next power cycle (kCapsulePending).
inline constexpr uint8_t kCmosCapsule = 0x78;
inline constexpr uint8_t kCapsuleLoaded = 0xA5;
inline constexpr uint8_t kCapsulePending = 0xC5;

// The secure-flash capability answer (command 0x1E): its version in the
// first two bytes (0 when the firmware has no such service), the read-back
// policy in the third (bit 0: a host may read the flash back), the digest in
// the fourth (1: SHA-256).
inline constexpr uint32_t kCapabilityPolicyByte = 2;
inline constexpr uint8_t kPolicyReadBack = 0x01;

// Verification of the staged capsule (command 0x1F).
struct [[gnu::packed]] VerificationRequest {
    uint8_t mode; // 2 or 4
    uint32_t constant;
    uint8_t reserved1[16];
    uint32_t imageSize;
    uint8_t reserved2[4];
    uint8_t result; // 0 when the firmware accepts the capsule
    uint8_t reserved3[4];
};
static_assert(sizeof(VerificationRequest) == 34);
inline constexpr uint32_t kVerificationConstant = 7;

// Request and status of one flash service (commands 0x20 to 0x24).
struct [[gnu::packed]] FlashControlRecord {
    uint32_t dataAddress; // physical address of the flash data buffer
    uint32_t attribute;   // kRecordAreaAttribute when writing the record area
    uint32_t offset;      // flash offset of the block
    uint32_t length;      // at most 4096
    uint8_t status;       // 0 = success, written by the firmware
};
static_assert(sizeof(FlashControlRecord) == 17);
inline constexpr uint32_t kRecordAreaAttribute = 0x80000000;

// The variable service (SMI 0xEF, the command block's physical address in
// ESI): the command block's first word holds the command in its second byte
// and the SMI number in its first; the firmware answers there with its
// status in the second byte and anything but the SMI number in the first,
// and sets bit 0 of the flags word when the request failed.
inline constexpr uint8_t kSetVariable = 3;
inline constexpr uint32_t kVariableCommandParameterOffset = 4; // the parameter block's physical address
inline constexpr uint32_t kVariableCommandFlagsOffset = 24;
inline constexpr uint32_t kVariableCommandFailed = 0x1;
enum VariableStatus : uint8_t {
    kVariableOk = 0x00,
    kVariableInvalidParameter = 0x82,
    kVariableBufferTooSmall = 0x85,
    kVariableUnsupported = 0x86,
    kVariableDeviceError = 0x87,
    kVariableNotFound = 0x8E,
};

// Parameter block of "set a variable".
struct [[gnu::packed]] SetVariableParameters {
    uint8_t guid[16];
    uint32_t nameAddress; // physical, UTF-16, zero-terminated
    uint32_t attributes;
    uint32_t dataSize;
    uint32_t dataAddress; // physical
};
static_assert(sizeof(SetVariableParameters) == 32);

// What the host's progress callback receives (the library's public header).
using ProgressRecord = VELD_progress_record;

// The firmware's buffer tables, which it publishes as DSDT Name objects: a
// table of 32-bit physical addresses of the buffers its services read and
// write. Where the firmware publishes none, the library allocates buffers of
// the same sizes.
struct TableBuffer {
    const char* name;     // as the board shows it
    uint32_t tableOffset; // of its address in the table
    uint32_t size;
};
struct BufferTable {
    char name[4];
    uint32_t size; // bytes of the table
    const TableBuffer* buffers;
    uint32_t count;

    [[nodiscard]] constexpr const TableBuffer& operator[](uint32_t index) const { return buffers[index]; }
};

// "KVBR": the flash and secure-flash services' buffers.
enum FlashTableBuffer : uint32_t {
    kFlashDataBuffer,
    kFlashControlBuffer,
    kCapabilityBuffer,
    kLoadRequestBuffer,
    kChunkBuffer,
    kVerificationBuffer,
};
inline constexpr TableBuffer kFlashTableBuffers[] = {
    {"flash data", 8, 0x20000},                      // a block to write, the ClearNV text
    {"flash control", 12, sizeof(FlashControlRecord)}, // FlashControlRecord
    {"capability", 16, 512},                         // the secure-flash capability answer
    {"load request", 20, 256},                       // LoadRequest
    {"chunk", 24, 0x10000},                          // one capsule chunk
    {"verification", 28, 256},                       // VerificationRequest
};
inline constexpr BufferTable kFlashBufferTable = {{'K', 'V', 'B', 'R'}, 32, kFlashTableBuffers, 6};

// "KTSB": the variable service's buffers.
enum VariableTableBuffer : uint32_t {
    kCommandBuffer,
    kParameterBuffer,
    kNameBuffer,
    kDataBuffer,
};
inline constexpr TableBuffer kVariableTableBuffers[] = {
    {"command", 8, 128},     // the command block
    {"parameters", 12, 128}, // the request's parameters
    {"name", 16, 512},       // the variable name, UTF-16
    {"data", 20, 0x20000},   // the variable's data
};
inline constexpr BufferTable kVariableBufferTable = {{'K', 'T', 'S', 'B'}, 24, kVariableTableBuffers, 4};

// Each table lists its buffers' addresses one after the other from offset 8, inside the table.
constexpr bool AddressesInOrder(const BufferTable& table)
{
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table[i].tableOffset != 8 + 4 * i || table[i].tableOffset + 4 > table.size)
            return false;
    }
    return true;
}
static_assert(AddressesInOrder(kFlashBufferTable) && AddressesInOrder(kVariableBufferTable));
static_assert(sizeof(kFlashTableBuffers) / sizeof(TableBuffer) == kFlashBufferTable.count);
static_assert(sizeof(kVariableTableBuffers) / sizeof(TableBuffer) == kVariableBufferTable.count);

} // namespace fwupdate
