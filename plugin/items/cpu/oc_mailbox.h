// The processor's overclocking mailbox on MSR 0x150: a command word with the
// run bit goes in, the processor executes it and clears the bit, and the
// reply comes back in the same register.
//
//   bits  0-31  data word (request in, reply out)
//   bits 32-39  command on request, completion code on reply (0 = success)
//   bits 40-47  parameter 1: the domain
//   bits 48-55  parameter 2: a sub-index within the domain (always 0 here)
//   bit  63     run/busy
//
// A transaction succeeded only when both its result code and the completion
// code are 0.
#pragma once

#include <stdint.h>

// The only interface the mailbox is reached through: the MSR.
inline constexpr uint32_t kOcInterfaceMsr = 2;

// Overclocking domains (parameter 1).
enum OcDomain : uint8_t {
    OC_DOMAIN_CORE = 0,
    OC_DOMAIN_GT = 1,
    OC_DOMAIN_RING = 2,
    OC_DOMAIN_SA = 4,
    OC_DOMAIN_L2 = 5,
};

// Mailbox commands.
enum OcCommand : uint8_t {
    OC_CMD_READ_CAPABILITY = 0x01,
    OC_CMD_READ_VF_SETTINGS = 0x10,
    OC_CMD_WRITE_VF_SETTINGS = 0x11,
    OC_CMD_READ_GLOBAL_CONFIG = 0x14,
    OC_CMD_WRITE_GLOBAL_CONFIG = 0x15,
    OC_CMD_AVX_RATIO_OFFSET = 0x1A,
};

[[nodiscard]] constexpr uint32_t OcCommandWord(uint8_t command, uint8_t param1 = 0, uint8_t param2 = 0)
{
    return uint32_t { command } | (uint32_t { param1 } << 8) | (uint32_t { param2 } << 16);
}

struct [[gnu::packed]] VfSettings {
    uint8_t MaxOcRatio = 0;
    uint8_t VoltageTargetMode = 0; // 0 or 1
    uint16_t VoltageTarget = 0;    // millivolts
    int16_t VoltageOffset = 0;     // millivolts
};
static_assert(sizeof(VfSettings) == 6);

struct [[gnu::packed]] VfItem {
    ::VfSettings VfSettings;
    uint8_t subIndex = 0; // parameter 2
    uint8_t domain = 0;   // parameter 1
};
static_assert(sizeof(VfItem) == 8);

struct [[gnu::packed]] OC_CAPABILITY {
    uint8_t maxOcRatio = 0;
    uint8_t ratioOcSupported = 0;
    uint8_t voltageOverrideSupported = 0;
    uint8_t voltageOffsetSupported = 0;
    uint8_t domain = 0; // in
};
static_assert(sizeof(OC_CAPABILITY) == 5);

struct [[gnu::packed]] OC_GLOBAL_CONFIG {
    uint8_t bit2 = 0;
    uint8_t bit3 = 0;
};
static_assert(sizeof(OC_GLOBAL_CONFIG) == 2);

// Polls the run bit, 1 ms apart, at most 1000 times: 0 once it reads clear,
// ACCESS_TIMEOUT when it never did. Any interface but the MSR counts as busy.
[[nodiscard]] uint32_t OcMailboxWaitReady(uint32_t interface);

// One transaction. The sending form only sends data; the returning form sends
// *data and replaces it with the reply's data word. completion receives the
// reply's completion code. Returns 0, 1 (not the MSR interface),
// ACCESS_TIMEOUT (busy before the request, which is sent all the same) or
// ACCESS_INVALID_PARAMETER (read-backs disagree in both halves; outputs untouched).
[[nodiscard]] uint32_t OcMailboxTransact(uint32_t interface, uint32_t commandWord, uint32_t data,
    uint32_t* completion);
[[nodiscard]] uint32_t OcMailboxTransact(uint32_t interface, uint32_t commandWord, uint32_t* data,
    uint32_t* completion);

// The named commands return the transaction's result code; their outputs are
// filled only when both the result and the completion code are 0.
[[nodiscard]] uint32_t OcReadCapability(OC_CAPABILITY* capability, uint32_t* completion);
[[nodiscard]] uint32_t OcReadVfSettings(VfItem* vfItem, uint32_t* completion);
[[nodiscard]] uint32_t OcWriteVfSettings(VfItem vfItem, uint32_t* completion);
[[nodiscard]] uint32_t OcReadGlobalConfig(OC_GLOBAL_CONFIG* config, uint32_t* completion);
[[nodiscard]] uint32_t OcWriteGlobalConfig(OC_GLOBAL_CONFIG config, uint32_t* completion);

// Conversions between millivolts and the mailbox's 1/1024 V units.
[[nodiscard]] uint32_t OcTargetToUnits(uint32_t millivolts);   // 12-bit field
[[nodiscard]] uint32_t OcUnitsToTarget(uint32_t units);
[[nodiscard]] uint32_t OcOffsetToUnits(int16_t millivolts);    // 11-bit two's complement field
[[nodiscard]] int16_t OcUnitsToOffset(uint32_t field);

// The data word of the voltage/frequency commands.
[[nodiscard]] uint32_t OcEncodeVfSettings(const VfSettings& settings);
[[nodiscard]] VfSettings OcDecodeVfSettings(uint32_t data);
