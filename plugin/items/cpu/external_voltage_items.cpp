#include "plugin/items/cpu/external_voltage_items.h"

#include "plugin/core/item_slots.h"
#include "plugin/core/trace.h"
#include "plugin/hw/access_result.h"
#include "plugin/hw/pch_gpio.h"
#include "plugin/hw/smbus.h"
#include "plugin/items/cpu/cpu_flags.h"
#include "plugin/items/cpu/cpu_item_helpers.h"

namespace {

constexpr unsigned kCoreVoltageModeSlot = ItemSlotOf(0x03FF0090);

// The processor regulators' controller.
constexpr uint8_t kVrmAddress = 0x20;
// Mode is read from bit 6 but written through bit 4. A set therefore leaves the cached bit 6
// alone, and ManualMode() gives the same answer for the life of the item.
constexpr uint8_t kModeManual = 1u << 6;       // mode register 1
constexpr uint8_t kModeManualWrite = 1u << 4;  // mode register 1
constexpr uint8_t kModeOffsetEnable = 1u << 5; // mode register 2

// VID codes are 5 mV apart; code 71 is 600 mV.
constexpr int32_t kVidCodeAt600mV = 71;
// Code 255 is 600 + (255 - 71) * 5 = 1520 mV. SetManual reaches the voltages above it by adding an
// offset.
constexpr int32_t kVidCodeMax = 255;

// The offset registers of each regulator (signed 5 mV steps).
constexpr uint8_t kCoreOffsetRegisters[] = { 0x07, 0x08, 0x09, 0x0A };
constexpr uint8_t kGraphicsOffsetRegisters[] = { 0x2B, 0x2C };

// Ranges by mode, in mV (5 mV steps).
constexpr int32_t kManualFirst = 600;
constexpr uint32_t kManualCount = 221; // 600 to 1700 mV
constexpr int32_t kOffsetFirst = -635;
constexpr uint32_t kOffsetCount = 255; // -635 to +635 mV
// Index 127 is -635 + 127 * 5 = 0 mV.
constexpr int32_t kOffsetZeroIndex = 127;
constexpr uint32_t kVoltageStep = 5;

// Rail controller register: bit 7 set = below the base index.
constexpr uint8_t kMiscBelow = 0x80;
constexpr uint8_t kMiscStepsMask = 0x7F;

[[nodiscard]] bool InDescriptorRange(const ITEM_DESCRIPTOR& descriptor, int32_t index)
{
    // Accepts 0 to rangeCount - 1, so a count of 221 allows 220 as the last index and a count of 0
    // refuses all of them.
    return index >= 0 && static_cast<uint32_t>(index) < descriptor.rangeCount;
}

// Read-modify-write of a controller register. Once written, the same bits
// are set and cleared in *cached, the item's copy of the register, so that
// the copy follows this item's writes while its other bits (the manual-mode
// bit that fixed the item's range at load) stay as they were read.
[[nodiscard]] uint32_t UpdateRegister(uint8_t reg, uint8_t set, uint8_t clear, uint8_t* cached)
{
    uint8_t value = 0;
    // A failed read or write returns before *cached changes, so the copy does not run ahead of the
    // register. A bit given in both set and clear ends up cleared, because the clear mask is
    // applied last.
    if (uint32_t const result = SmbusReadByteChecked(kVrmAddress, reg, &value))
        return result;
    if (uint32_t const result = SmbusWriteByte(kVrmAddress, reg, static_cast<uint8_t>((value | set) & ~clear)))
        return result;
    *cached = static_cast<uint8_t>((*cached | set) & ~clear);
    return ACCESS_SUCCESS;
}

} // namespace

// ---- C_VRM_VOLTAGE ----

C_VRM_VOLTAGE::C_VRM_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, VrmRail rail,
    uint8_t modeRegister1, uint8_t modeRegister2, uint8_t valueRegister)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
    , rail_(rail)
    , _smb_mod_cmd1(modeRegister1)
    , _smb_mod_cmd2(modeRegister2)
    , valueRegister_(valueRegister)
    , dID(descriptor.id)
{
    ITEM_STATUS mode = {};
    Trace("[QRXTEST] Before GetItem0x03FF0090  : %d\n", mode.value);
    if (IsCore()) {
        // Modes 0 and 3 select the internal adaptive core voltage item instead.
        mode.value = ConsultItemValue(kCoreVoltageModeSlot);
        Trace("[QRXTEST]After GetItem0x03FF0090  : %d\n", mode.value);
        if (mode.value == 0 || mode.value == 3)
            descriptor_.flags |= ITEM_FLAG_INTERNAL;
    }

    modeKnown_ = SmbusReadByteChecked(kVrmAddress, _smb_mod_cmd1, &ModeValue1) == ACCESS_SUCCESS
        && SmbusReadByteChecked(kVrmAddress, _smb_mod_cmd2, &ModeValue2) == ACCESS_SUCCESS;
    Trace("pako90+ _smb_mod_cmd1  : 0x%x, _smb_mod_cmd2  : 0x%x\n", _smb_mod_cmd1, _smb_mod_cmd2);
    Trace("pako91+ ModeValue1  : 0x%x, ModeValue2  : 0x%x, dID  : 0x%x\n", ModeValue1, ModeValue2, dID);

    if (RunGraphicsChecks() != kGraphicsVendorId && !IsCore()) {
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }

    descriptor_.rangeStep = kVoltageStep;
    if (ManualMode()) {
        descriptor_.rangeStart = WithRangeFirst(0, kManualFirst);
        descriptor_.rangeCount = kManualCount;
        descriptor_.defaultValue = 0;
        // The value register stays the VID register the builder gave.
    } else {
        descriptor_.rangeStart = WithRangeFirst(0, kOffsetFirst);
        descriptor_.rangeCount = kOffsetCount;
        descriptor_.defaultValue = kOffsetZeroIndex;
        valueRegister_ = FirstOffsetRegister();
    }
    baseIndex_ = descriptor_.defaultValue;
}

bool C_VRM_VOLTAGE::IsCore() const { return rail_ == VrmRail::Core; }

bool C_VRM_VOLTAGE::ManualMode() const { return ModeValue1 & kModeManual; }

// WriteOffsetRegisters gives all registers of a regulator the same value, so a get reads just the
// first one.
uint8_t C_VRM_VOLTAGE::FirstOffsetRegister() const
{
    return IsCore() ? kCoreOffsetRegisters[0] : kGraphicsOffsetRegisters[0];
}

// Stops at the first failed transfer; registers written before it keep the new value. The arrays
// hold single bytes, so sizeof is also the number of registers.
uint32_t C_VRM_VOLTAGE::WriteOffsetRegisters(uint8_t value) const
{
    uint8_t const* regs = IsCore() ? kCoreOffsetRegisters : kGraphicsOffsetRegisters;
    unsigned const count = IsCore() ? sizeof kCoreOffsetRegisters : sizeof kGraphicsOffsetRegisters;
    for (unsigned i = 0; i < count; ++i) {
        if (uint32_t const result = SmbusWriteByte(kVrmAddress, regs[i], value))
            return result;
    }
    return ACCESS_SUCCESS;
}

void C_VRM_VOLTAGE::GetItem(ITEM_STATUS* status)
{
    uint8_t current = 0;
    if (!modeKnown_ || SmbusReadByteChecked(kVrmAddress, valueRegister_, &current) != ACCESS_SUCCESS) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    Trace("pakoD0+ dCurrentIndex  : 0x%x, dID  : 0x%x, ModeValue1  : 0x%x\n", current, dID, ModeValue1);

    int32_t value = 0;
    if (ManualMode()) {
        value = baseIndex_ + current - kVidCodeAt600mV;
        if (ModeValue2 & kModeOffsetEnable) {
            uint8_t offset = 0;
            if (SmbusReadByteChecked(kVrmAddress, FirstOffsetRegister(), &offset) != ACCESS_SUCCESS) {
                status->status = STS_NOT_SUPPORT;
                return;
            }
            value += offset;
        }
    } else if (current < 0x80) {
        value = current + kOffsetZeroIndex;
    } else if (current > 0x80) {
        value = kOffsetZeroIndex + static_cast<int8_t>(current);
    } else {
        value = kOffsetZeroIndex;
    }
    Trace(IsCore() ? "pakoD1+ dOutValue  : 0x%x\n" : "pakoD2+ dOutValue  : 0x%x\n", value);
    status->value = value;
    status->status = STS_SUCCESS;
}

void C_VRM_VOLTAGE::SetItem(ITEM_STATUS* status)
{
    int32_t const index = status->value;
    Trace("pakoC0+ dCurrentIndex  : 0x%x\n", index);
    if (!modeKnown_ || !InDescriptorRange(descriptor_, index)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    if (status->setFlags & SET_APPLY) {
        uint32_t const result = ManualMode() ? SetManual(index) : SetOffset(index);
        if (result != ACCESS_SUCCESS) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
    }
    status->status = STS_SUCCESS;
}

uint32_t C_VRM_VOLTAGE::SetManual(int32_t index)
{
    if (uint32_t const result = UpdateRegister(_smb_mod_cmd1, kModeManualWrite, 0, &ModeValue1))
        return result;
    if (uint32_t const result = UpdateRegister(_smb_mod_cmd2, 0, kModeOffsetEnable, &ModeValue2))
        return result;

    int32_t code = kVidCodeAt600mV + index - baseIndex_;
    if (code > kVidCodeMax) {
        // Above the highest VID code the rest goes into the offset registers.
        if (uint32_t const result = WriteOffsetRegisters(static_cast<uint8_t>(code - kVidCodeMax)))
            return result;
        if (uint32_t const result = UpdateRegister(_smb_mod_cmd2, kModeOffsetEnable, 0, &ModeValue2))
            return result;
        code = kVidCodeMax;
    }
    uint32_t const result = SmbusWriteByte(kVrmAddress, valueRegister_, static_cast<uint8_t>(code));
    Trace(IsCore() ? "pakoC1+ nVolIndex  : 0x%x\n" : "pakoC3+ nVolIndex  : 0x%x\n", code);
    return result;
}

// Index 107 becomes 107 - 127 = -20 steps, written as 0xEC. The range of 0 to 254 keeps the count
// within -127 to 127, which fits a signed byte.
uint32_t C_VRM_VOLTAGE::SetOffset(int32_t index)
{
    // The signed step count from 0 mV, in two's complement.
    uint8_t const steps = static_cast<uint8_t>(index - kOffsetZeroIndex);
    if (uint32_t const result = UpdateRegister(_smb_mod_cmd1, 0, kModeManualWrite, &ModeValue1))
        return result;
    if (uint32_t const result = UpdateRegister(_smb_mod_cmd2, kModeOffsetEnable, 0, &ModeValue2))
        return result;
    if (uint32_t const result = WriteOffsetRegisters(steps))
        return result;
    Trace(IsCore() ? "pakoC2+ nVolIndex  : 0x%x\n" : "pakoC4+ nVolIndex  : 0x%x\n", steps);
    return ACCESS_SUCCESS;
}

// ---- C_MISC_VOLTAGE ----

C_MISC_VOLTAGE::C_MISC_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset,
    uint8_t addressByte, uint8_t reg)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
    , addressByte_(addressByte)
    , register_(reg)
    , baseIndex_(descriptor.defaultValue)
{
}

void C_MISC_VOLTAGE::GetItem(ITEM_STATUS* status)
{
    Trace("C_MISC_VOLTAGE::GetItem Start...\n");
    uint8_t reg = 0;
    if (SmbusReadByteChecked(static_cast<uint8_t>(addressByte_ >> 1), register_, &reg) != ACCESS_SUCCESS) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    if (reg == 0)
        status->value = baseIndex_;
    else if (reg & kMiscBelow)
        status->value = baseIndex_ - (reg & kMiscStepsMask);
    else
        status->value = baseIndex_ + reg;
    Trace("C_MISC_VOLTAGE::GetItem: pStatus->value = 0x%x\n", status->value);
    status->status = STS_SUCCESS;
}

void C_MISC_VOLTAGE::SetItem(ITEM_STATUS* status)
{
    Trace("C_MISC_VOLTAGE::SetItem Start...\n");
    int32_t const index = status->value;
    if (!InDescriptorRange(descriptor_, index)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    // The firmware field holds the index plus one (0 = not set).
    if ((status->setFlags & SET_SAVE) && !WriteField(index + 1)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    int32_t const code = index < baseIndex_ ? ((baseIndex_ - index) | kMiscBelow) : index - baseIndex_;
    if (status->setFlags & SET_APPLY) {
        if (code <= 0xFF
            && SmbusWriteByte(static_cast<uint8_t>(addressByte_ >> 1), register_, static_cast<uint8_t>(code))
                != ACCESS_SUCCESS) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
    }
    Trace("C_MISC_VOLTAGE::SetItem nVolIndex = %x\n", code);
    status->status = STS_SUCCESS;
}

// ---- C_GPIO_VOLTAGE ----

C_GPIO_VOLTAGE::C_GPIO_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, uint32_t pad)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
    , pad_(pad)
{
}

void C_GPIO_VOLTAGE::GetItem(ITEM_STATUS* status)
{
    bool const raised = PchGpioGetPadMode(pad_) == GPIO_PAD_MODE_OUTPUT && PchGpioGetOutputLevel(pad_);
    status->value = raised ? 1 : 0;
    status->status = STS_SUCCESS;
}

void C_GPIO_VOLTAGE::SetItem(ITEM_STATUS* status)
{
    int32_t const level = status->value;
    if (!InDescriptorRange(descriptor_, level)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    if ((status->setFlags & SET_SAVE) && !WriteField(level + 1)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    if (status->setFlags & SET_APPLY) {
        if (level & 1) {
            // Set the level while the output is still off, then drive it.
            PchGpioSetInputMode(pad_, 1);
            PchGpioSetOutputMode(pad_);
        } else {
            PchGpioSetInputMode(pad_, 0);
        }
    }
    status->status = STS_SUCCESS;
}
