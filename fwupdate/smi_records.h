// Request and answer records the library shares with the firmware's SMI
// handlers, as laid out in physical memory: part of the library's face, so
// that the board's firmware reads them as the library writes them.
#pragma once

#include <stdint.h>

#include "fwupdate/veld.h"

namespace fwupdate {

// Secure load of one capsule chunk (command 0x1D).
struct [[gnu::packed]] LoadRequest {
    uint64_t chunkAddress; // physical address of the chunk buffer
    uint32_t offset;       // of the chunk from the capsule start
    uint32_t length;       // at most 0x10000
    uint8_t state;         // 1 from the library; 0 when the firmware accepts the chunk
};
static_assert(sizeof(LoadRequest) == 17);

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

// What the host's progress callback receives (the library's public header).
using ProgressRecord = VELD_progress_record;

} // namespace fwupdate
