/*
 * Reports and switches the PWM or DC mode of fan headers along two separate paths. The detect
 * items merge two setup-variable bytes and so tell what the settings ask for, while the switch
 * items sense the live line level and write Super I/O register bits and GPIO lines. Both find
 * their header in kFanHeaders first and refuse an unknown one before touching hardware; setup
 * reads and register writes run under the global lock. A switch is not written back to the setup
 * variables, so the two reports can differ.
 */
#include "plugin/items/fan/fan_mode_items.h"

#include "plugin/core/setup_variables.h"
#include "plugin/core/trace.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/mailbox.h"
#include "plugin/hw/pch_gpio.h"
#include "plugin/hw/sio_gpio.h"
#include "plugin/hw/super_io.h"
#include "plugin/items/fan/fan_headers.h"

namespace {

constexpr uint32_t kLockTries = 3000;

// The low-speed switches live in one Super I/O register, a bit per header.
constexpr uint8_t kSwitchRegister = 0xE1;
// The second chassis header's low-speed hold, released whenever its switch changes.
constexpr uint8_t kLowSpeedHoldRegister = 0x2C;
constexpr uint8_t kLowSpeedHoldBit = 0x08;

enum EqSwitch : uint8_t {
    kSwitchOff = 0, // the lines select the mode
    kSwitchOn = 1,
};

// Not interchangeable with FanModeCode: PWM is 1 in both, but DC is 0 here and 2 there.
enum EqMode : uint8_t {
    kModeDc = 0,
    kModePwm = 1,
};

[[nodiscard]] uint8_t ReadSetupByte(SetupVariableId variable, uint32_t offset, uint32_t size)
{
    const SetupVariable& v = SetupVariableOf(variable);
    return static_cast<uint8_t>(GetSetupVariable(v.name, v.guid->bytes, offset, size));
}

// The header at fanIndex when it is able to switch.
[[nodiscard]] const FAN_HEADER_RECORD* EqHeader(uint32_t fanIndex)
{
    // The clamp line's flag decides: headers 1 to 3 carry 2 and pass, while 0 and 4 have a zeroed
    // clamp line and give null, as does an index past the table.
    const FAN_HEADER_RECORD* header = FanHeaderByIndex(fanIndex);
    return header && header->modeClampPin.flag ? header : nullptr;
}

} // namespace

uint8_t GetFanModeFromNVRAM(uint32_t featureOffset, uint32_t featureSize, uint32_t dataOffset, uint32_t dataSize)
{
    uint8_t detectMode = 0;
    uint8_t control = 0;
    if (featureSize)
        detectMode = ReadSetupByte(SetupVariableId::OrvoFanSetupFeatures, featureOffset, featureSize);
    if (dataSize)
        control = ReadSetupByte(SetupVariableId::OrvoVentoSetupData, dataOffset, dataSize);
    Trace("Group04 GetFanModeFromNVRAM DetectMode = %x, Control = %x\n", detectMode, control);
    // A fixed choice wins over detection: Control 2 with DetectMode 1 gives 2. Control 0 with
    // DetectMode 1 gives 1, and with any other DetectMode 2, so the result is always 1 or 2.
    switch (control) {
    case FAN_MODE_PWM:
    case FAN_MODE_DC:
        return control;
    default:
        // Control 0 follows the detected fan type; so does any code the
        // firmware does not define, rather than report no mode at all.
        return detectMode == FAN_MODE_PWM ? FAN_MODE_PWM : FAN_MODE_DC;
    }
}

void C_FAN_MODE_DETECT_ITEM::GetItem(ITEM_STATUS* status)
{
    Trace("Group04 Auto detect - GetItem 0x%x.\n", descriptor_.id);
    const FAN_HEADER_RECORD* header = FanHeaderByIndex(fanIndex_);
    if (!header) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    if (!AcquireGlobalLock(kLockTries))
        return;
    // The two offsets use different numbers of the header: for fan index 2, whose fan number is 3,
    // DetectMode is byte 3 and Control is byte 24 * 2 = 48.
    int32_t value = GetFanModeFromNVRAM(FanDetectModeOffset(header->fanNumber), 1, FanControlOffset(fanIndex_), 1);
    ReleaseGlobalLock();
    // PWM becomes 0 and DC becomes 1.
    if (report_ == FanModeReport::LessOne)
        value -= 1;
    status->value = value;
    status->status = STS_SUCCESS;
}

void C_FAN_EQ_MODE_ITEM::GetItem(ITEM_STATUS* status)
{
    Trace("Group04 EQ mode - GetItem 0x%x, ", descriptor_.id);
    const FAN_HEADER_RECORD* header = EqHeader(fanIndex_);
    if (!header) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    const FAN_GPIO_DESCRIPTOR sense = header->modeSensePin;
    int32_t value = 0;
    switch (sense.type) {
    case FAN_LINE_SIO_PIN: {
        uint8_t ldn = 0, dataReg = 0, data = 0;
        // Pin numbers are group * 10 + bit, so pin 26 would be bit 6 of group 2.
        if (!SioGpioGroupRegs(sense.pin / 10, &ldn, &dataReg)) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
        SioReadReg(ldn, dataReg, &data);
        value = (data >> (sense.pin % 10)) & 1u;
        break;
    }
    // A zeroed line has this type too, so the case relies on EqHeader having refused headers
    // without a clamp line.
    case FAN_LINE_PCH_PAD:
        value = PchGpioGetInputLevel(sense.pad) ? 1 : 0;
        break;
    default:
        status->status = STS_NOT_SUPPORT;
        return;
    }
    Trace("Mode %d (PWM=1, DC=0).\n", value);
    status->value = value;
    status->status = STS_SUCCESS;
}

void C_FAN_EQ_MODE_ITEM::SetItem(ITEM_STATUS* status)
{
    // Saved first because the next line overwrites the host's size, which the length check below
    // still needs.
    const uint32_t given = status->dataSize;
    status->dataSize = 18;
    Trace("Group04 EQ mode - SetItem 0x%x.\n", descriptor_.id);
    const FAN_HEADER_RECORD* header = EqHeader(fanIndex_);
    // The request is two bytes: the switch, then the mode.
    if (!header || !status->data || given < 2) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    const uint8_t* request = reinterpret_cast<const uint8_t*>(status->data);
    switch_ = request[0];
    mode_ = request[1];

    if (!AcquireGlobalLock(kLockTries))
        return;
    const FAN_GPIO_DESCRIPTOR level = header->modeLevelPin;
    const FAN_GPIO_DESCRIPTOR clamp = header->modeClampPin;
    if (clamp.type == FAN_LINE_SIO_PIN) {
        if (switch_ == kSwitchOn) {
            // Checked before the first register write, so a refused request changes no hardware.
            if (header->controlBank == kNoControlBank) {
                ReleaseGlobalLock();
                status->status = STS_NOT_SUPPORT;
                return;
            }
            SioSetBits(SIO_LDN_FAN_CONTROL, kSwitchRegister, switchMask_);
            if (releasesLowSpeedHold_)
                SioClearBits(SIO_LDN_FAN_CONTROL, kLowSpeedHoldRegister, kLowSpeedHoldBit);
        } else if (switch_ == kSwitchOff) {
            // With the switch bit clear the lines select the mode, so they are set only in this
            // branch; switching on ignores the mode byte.
            SioClearBits(SIO_LDN_FAN_CONTROL, kSwitchRegister, switchMask_);
            if (releasesLowSpeedHold_)
                SioClearBits(SIO_LDN_FAN_CONTROL, kLowSpeedHoldRegister, kLowSpeedHoldBit);
            if (level.type == FAN_LINE_SIO_PIN) {
                // For fan index 1, DC drives pins 50 and 52 low; PWM drives 50 high and releases
                // 52. Any other mode byte leaves both lines as they were.
                if (mode_ == kModeDc) {
                    Trace("DC Mode\n");
                    OemLib::ConfigSioGpio(level.pin, 0, 0);
                    OemLib::ConfigSioGpio(clamp.pin, 0, 0);
                } else if (mode_ == kModePwm) {
                    Trace("PWM MODE\n");
                    OemLib::ConfigSioGpio(level.pin, 0, 1);
                    OemLib::ConfigSioGpio(clamp.pin, 1, 0);
                }
            }
        }
    }
    ReleaseGlobalLock();
    status->status = STS_SUCCESS;
}
