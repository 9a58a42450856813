/*
 * Carries out overclocking commands through one 64-bit MSR used as a mailbox, and converts
 * voltages to and from its data format. A command goes out with the run bit set, the command word
 * in the high half and data in the low half; the reply comes back in the same register. The read
 * and write helpers build the command word, pass it through the shared exchange routine and pack
 * or unpack the data. Results arrive on two paths, the returned access code and the processor's
 * completion code, and a caller has to check both.
 */
#include "plugin/items/cpu/oc_mailbox.h"

#include "plugin/hw/register_access.h"

namespace {

constexpr uint64_t kRunBit = uint64_t { 1 } << 63;
constexpr uint32_t kReadyPolls = 1000;
// The processor needs this long before its reply is stable.
constexpr uint32_t kSettleMs = 10;

// VfSettings data word.
constexpr unsigned kRatioShift = 0;
constexpr unsigned kTargetShift = 8;
constexpr uint32_t kTargetMask = 0xFFF;
constexpr unsigned kModeShift = 20;
constexpr unsigned kOffsetShift = 21;
constexpr uint32_t kOffsetMask = 0x7FF;
// Bit 10 is the top bit of the 11-bit two's complement offset.
constexpr uint32_t kOffsetSignBit = 0x400;
constexpr uint32_t kOffsetMaxPositiveUnits = 0x3FF;

// Capability reply bits.
constexpr uint32_t kCapRatioOc = 1u << 8;
constexpr uint32_t kCapVoltageOverride = 1u << 9;
constexpr uint32_t kCapVoltageOffset = 1u << 10;

constexpr uint32_t kTargetMaxMillivolts = 4095;
constexpr uint32_t kTargetMaxUnits = 4095;
constexpr uint32_t kOffsetMaxMillivolts = 1000;

// With returning set, *data carries the request out and the reply back; otherwise the reply data
// is dropped. *completion is written only when the function gets as far as accepting the reply.
uint32_t Transact(uint32_t interface, uint32_t commandWord, uint32_t* data, bool returning, uint32_t* completion)
{
    uint32_t const ready = OcMailboxWaitReady(interface);
    if (interface != kOcInterfaceMsr)
        return 1;
    // Setting the run bit starts the command, and the processor clears it when done. The mailbox
    // has a single register, so the wait above comes before this write.
    WriteMsr(MSR_OC_MAILBOX, kRunBit | (uint64_t { commandWord } << 32) | *data);
    (void)OcMailboxWaitReady(interface);
    uint64_t const first = ReadMsr(MSR_OC_MAILBOX);
    DelayMs(kSettleMs);
    uint64_t const second = ReadMsr(MSR_OC_MAILBOX);
    if ((first >> 32) != (second >> 32) && static_cast<uint32_t>(first) != static_cast<uint32_t>(second))
        return ACCESS_INVALID_PARAMETER;
    *completion = RegisterBits(first, 32, 8);
    if (returning)
        *data = static_cast<uint32_t>(first);
    return ready;
}

} // namespace

uint32_t OcMailboxWaitReady(uint32_t interface)
{
    bool busy = true;
    // Each poll is followed by a 1 ms delay, so the wait gives up after at least one second.
    for (uint32_t i = 0; i < kReadyPolls; ++i) {
        busy = interface != kOcInterfaceMsr || (ReadMsr(MSR_OC_MAILBOX) & kRunBit);
        DelayMs(1);
        if (!busy)
            break;
    }
    return busy ? ACCESS_TIMEOUT : ACCESS_SUCCESS;
}

// Works on its own copy of data, so the caller does not see the reply. This suits the write
// commands.
uint32_t OcMailboxTransact(uint32_t interface, uint32_t commandWord, uint32_t data, uint32_t* completion)
{
    return Transact(interface, commandWord, &data, false, completion);
}

uint32_t OcMailboxTransact(uint32_t interface, uint32_t commandWord, uint32_t* data, uint32_t* completion)
{
    return Transact(interface, commandWord, data, true, completion);
}

// Converts to units of 1/1024 V, rounded to nearest: 700 mV gives (716800 + 500) / 1000 = 717. The
// first limit also keeps the multiplication within 32 bits. The second is needed because 4095 mV
// comes to 4193 units, more than 12 bits hold.
uint32_t OcTargetToUnits(uint32_t millivolts)
{
    if (millivolts > kTargetMaxMillivolts)
        millivolts = kTargetMaxMillivolts;
    uint32_t const units = (millivolts * 1024 + 500) / 1000;
    return units > kTargetMaxUnits ? kTargetMaxUnits : units;
}

// Rounds to nearest as well, so 717 units come back as 700 mV.
uint32_t OcUnitsToTarget(uint32_t units) { return (units * 1000 + 512) / 1024; }

// Scales the magnitude and applies the sign afterwards, so both signs round alike. -50 mV gives 51
// units, stored as 2048 - 51 = 0x7CD.
uint32_t OcOffsetToUnits(int16_t millivolts)
{
    bool const negative = millivolts < 0;
    uint32_t magnitude = negative ? (static_cast<uint32_t>(-int32_t { millivolts }) & 0x7FFF)
                                  : static_cast<uint32_t>(millivolts);
    if (magnitude > kOffsetMaxMillivolts)
        magnitude = kOffsetMaxMillivolts;
    uint32_t units = (magnitude * 1024 + 500) / 1000;
    // NOTE: +1000 mV would be 1024 units, which the 11-bit field reads as
    // -1024: keep positive offsets at the field's largest, 1023.
    if (negative)
        units = 0u - units;
    else if (units > kOffsetMaxPositiveUnits)
        units = kOffsetMaxPositiveUnits;
    return units & kOffsetMask;
}

int16_t OcUnitsToOffset(uint32_t field)
{
    field &= kOffsetMask;
    bool const negative = field & kOffsetSignBit;
    // The magnitude of a negative field runs to 1024 (field 0x400).
    uint32_t const magnitude = negative ? (kOffsetSignBit << 1) - field : field;
    // 0x7CD has magnitude 51 and returns -50 mV. +1000 mV was held to 1023 units and reads back as
    // 999, while -1000 mV survives exactly as field 0x400.
    int32_t const millivolts = static_cast<int32_t>((magnitude * 1000 + 512) / 1024);
    return static_cast<int16_t>(negative ? -millivolts : millivolts);
}

// Ratio 40, target 1000 mV, mode 1 and offset -50 mV combine to 0xF9B40028. The offset needs no
// mask here because OcOffsetToUnits already returns 11 bits.
uint32_t OcEncodeVfSettings(const VfSettings& settings)
{
    return (uint32_t { settings.MaxOcRatio } << kRatioShift)
        | ((OcTargetToUnits(settings.VoltageTarget) & kTargetMask) << kTargetShift)
        | ((settings.VoltageTargetMode & 1u) << kModeShift)
        | (OcOffsetToUnits(settings.VoltageOffset) << kOffsetShift);
}

VfSettings OcDecodeVfSettings(uint32_t data)
{
    VfSettings settings;
    settings.MaxOcRatio = static_cast<uint8_t>(RegisterBits(data, kRatioShift, 8));
    settings.VoltageTarget = static_cast<uint16_t>(OcUnitsToTarget(RegisterBits(data, kTargetShift, 12)));
    settings.VoltageTargetMode = static_cast<uint8_t>(RegisterBits(data, kModeShift, 1));
    settings.VoltageOffset = OcUnitsToOffset(RegisterBits(data, kOffsetShift, 11));
    return settings;
}

// The caller sets the domain first. The other fields change only when both result codes report
// success.
uint32_t OcReadCapability(OC_CAPABILITY* capability, uint32_t* completion)
{
    uint32_t data = 0;
    uint32_t const result = OcMailboxTransact(kOcInterfaceMsr,
        OcCommandWord(OC_CMD_READ_CAPABILITY, capability->domain), &data, completion);
    if (result == ACCESS_SUCCESS && *completion == 0) {
        capability->maxOcRatio = static_cast<uint8_t>(data);
        capability->ratioOcSupported = (data & kCapRatioOc) ? 1 : 0;
        capability->voltageOverrideSupported = (data & kCapVoltageOverride) ? 1 : 0;
        capability->voltageOffsetSupported = (data & kCapVoltageOffset) ? 1 : 0;
    }
    return result;
}

// Uses the domain and subIndex the caller filled in, and leaves VfSettings untouched on failure.
uint32_t OcReadVfSettings(VfItem* vfItem, uint32_t* completion)
{
    uint32_t data = 0;
    uint32_t const result = OcMailboxTransact(kOcInterfaceMsr,
        OcCommandWord(OC_CMD_READ_VF_SETTINGS, vfItem->domain, vfItem->subIndex), &data, completion);
    if (result == ACCESS_SUCCESS && *completion == 0)
        vfItem->VfSettings = OcDecodeVfSettings(data);
    return result;
}

uint32_t OcWriteVfSettings(VfItem vfItem, uint32_t* completion)
{
    return OcMailboxTransact(kOcInterfaceMsr, OcCommandWord(OC_CMD_WRITE_VF_SETTINGS, vfItem.domain, vfItem.subIndex),
        OcEncodeVfSettings(vfItem.VfSettings), completion);
}

uint32_t OcReadGlobalConfig(OC_GLOBAL_CONFIG* config, uint32_t* completion)
{
    uint32_t data = 0;
    uint32_t const result
        = OcMailboxTransact(kOcInterfaceMsr, OcCommandWord(OC_CMD_READ_GLOBAL_CONFIG), &data, completion);
    if (result == ACCESS_SUCCESS && *completion == 0) {
        config->bit2 = static_cast<uint8_t>(RegisterBits(data, 2, 1));
        config->bit3 = static_cast<uint8_t>(RegisterBits(data, 3, 1));
    }
    return result;
}

uint32_t OcWriteGlobalConfig(OC_GLOBAL_CONFIG config, uint32_t* completion)
{
    // Only bits 2 and 3 are carried over; the rest of the word is sent as zero.
    uint32_t const data = ((config.bit2 & 1u) << 2) | ((config.bit3 & 1u) << 3);
    return OcMailboxTransact(kOcInterfaceMsr, OcCommandWord(OC_CMD_WRITE_GLOBAL_CONFIG), data, completion);
}
