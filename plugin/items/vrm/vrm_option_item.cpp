#include "plugin/items/vrm/vrm_option_item.h"

#include "plugin/core/trace.h"
#include "plugin/hw/access_result.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/smbus.h"
#include "plugin/items/cpu/cpu_flags.h"

namespace {

// One register of a phase row: a plain write of the row's byte, or a
// read-modify-write that keeps the bits outside the mask.
struct PhaseRegister {
    VrmOptionRegister reg;
    uint8_t keep; // 0x00: plain write
};

// The registers a phase row programs, in the order they are written; byte i
// of a row goes to register i.
// clang-format off
constexpr PhaseRegister kPhaseRegisters[] = {
    { VrmOptionRegister::CoreMode1, 0xDF }, // bit 5
    { VrmOptionRegister::CoreMode2, 0xEF }, // bit 4
    { VrmOptionRegister::Phase1,    0x00 },
    { VrmOptionRegister::Phase2,    0x00 },
    { VrmOptionRegister::Phase3,    0x00 },
    { VrmOptionRegister::Phase4,    0x00 },
    { VrmOptionRegister::Phase5,    0x8F }, // bits 6-4
    { VrmOptionRegister::Phase6,    0x00 },
    { VrmOptionRegister::Phase7,    0x00 },
    { VrmOptionRegister::Phase8,    0x00 },
};
constexpr unsigned kPhaseRegisterCount = sizeof kPhaseRegisters / sizeof kPhaseRegisters[0];

// Register bytes by power phase option.
constexpr uint8_t kPhaseRows[][kPhaseRegisterCount] = {
    { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x33 }, // 0 "Standard"
    { 0x20, 0x10, 0x33, 0x33, 0x19, 0x00, 0x00, 0x00, 0x33, 0x33 }, // 1 "Extreme"
};
// clang-format on
constexpr uint32_t kPhaseRowCount = sizeof kPhaseRows / sizeof kPhaseRows[0];

[[nodiscard]] uint32_t ReadRegister(VrmOptionRegister reg, uint8_t* value)
{
    return SmbusReadByteChecked(C_VRM_OPTION_ITEM::kVrmAddress, static_cast<uint8_t>(reg), value);
}

[[nodiscard]] uint32_t WriteRegister(VrmOptionRegister reg, uint8_t value)
{
    return SmbusWriteByte(C_VRM_OPTION_ITEM::kVrmAddress, static_cast<uint8_t>(reg), value);
}

// The first load-line index whose value is `value`, or -1.
[[nodiscard]] int32_t LoadLineIndexOf(uint8_t value)
{
    for (uint32_t i = 0; i < C_VRM_OPTION_ITEM::kLoadLineCount; ++i)
        if (C_VRM_OPTION_ITEM::kLoadLineLevels[i] == value)
            return static_cast<int32_t>(i);
    return -1;
}

} // namespace

C_VRM_OPTION_ITEM::C_VRM_OPTION_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset,
    VrmOption option)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
    , option_(option)
{
    // The firmware's setting, read once at attach (without the global lock);
    // a setting that cannot be read starts the item at option 0.
    ITEM_STATUS setting = {};
    C_VARIABLE_ITEM::GetItem(&setting);
    currentOption_ = setting.status == STS_NOT_SUPPORT ? 0 : setting.value;
    if (currentOption_ != 0)
        --currentOption_;

    if (IGD_OR_OGD == 0) {
        Trace("IGD_OR_OGD = %d \n", 0);
        // Without integrated graphics there is no graphics rail to calibrate.
        if (option_ == VrmOption::GtLoadLine)
            descriptor_.flags |= ITEM_FLAG_INTERNAL;
    }
}

bool C_VRM_OPTION_ITEM::ReadLoadLine(int32_t* index) const
{
    if (option_ == VrmOption::CpuLoadLine) {
        uint8_t first = 0;
        uint8_t second = 0;
        if (ReadRegister(VrmOptionRegister::CoreLoadLine, &first) != ACCESS_SUCCESS
            || ReadRegister(VrmOptionRegister::CoreLoadLine2, &second) != ACCESS_SUCCESS)
            return false;
        // Both loops must hold the level for it to count.
        int32_t const level = LoadLineIndexOf(first);
        if (level >= 0 && first == second)
            *index = level;
        return true;
    }
    uint8_t value = 0;
    if (ReadRegister(VrmOptionRegister::GtLoadLine, &value) != ACCESS_SUCCESS)
        return false;
    if (int32_t const level = LoadLineIndexOf(value); level >= 0)
        *index = level;
    return true;
}

uint32_t C_VRM_OPTION_ITEM::WriteLoadLine(uint32_t index) const
{
    uint8_t const level = kLoadLineLevels[index];
    if (option_ == VrmOption::CpuLoadLine) {
        if (uint32_t const result = WriteRegister(VrmOptionRegister::CoreLoadLine, level))
            return result;
        return WriteRegister(VrmOptionRegister::CoreLoadLine2, level);
    }
    return WriteRegister(VrmOptionRegister::GtLoadLine, level);
}

uint32_t C_VRM_OPTION_ITEM::WritePhaseRow(uint32_t row) const
{
    // NOTE: a register whose read fails is not written back: the bits to
    // keep are unknown. The row stops at the first failed transfer.
    for (unsigned i = 0; i < kPhaseRegisterCount; ++i) {
        PhaseRegister const& target = kPhaseRegisters[i];
        uint8_t value = kPhaseRows[row][i];
        if (target.keep) {
            uint8_t current = 0;
            if (uint32_t const result = ReadRegister(target.reg, &current))
                return result;
            value = static_cast<uint8_t>((current & target.keep) | value);
        }
        if (uint32_t const result = WriteRegister(target.reg, value))
            return result;
    }
    return ACCESS_SUCCESS;
}

void C_VRM_OPTION_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = currentOption_;
    if (option_ == VrmOption::PowerPhase) {
        // The phase mode is not read back from the controller.
        status->status = STS_SUCCESS;
        return;
    }

    if (!AcquireGlobalLock(kLockTries))
        return;
    // A failed read says nothing about the level (it would read as 0, the
    // value of index 7).
    bool const read = ReadLoadLine(&status->value);
    ReleaseGlobalLock();
    status->status = read ? STS_SUCCESS : STS_NOT_SUPPORT;
}

void C_VRM_OPTION_ITEM::SetItem(ITEM_STATUS* status)
{
    uint32_t const wanted = static_cast<uint32_t>(status->value);
    switch (option_) {
    case VrmOption::CpuLoadLine:
    case VrmOption::GtLoadLine:
        if (wanted >= kLoadLineCount) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
        break;
    case VrmOption::PowerPhase:
        if (wanted == kPhaseRecordOnly) {
            currentOption_ = static_cast<int32_t>(wanted);
            status->status = STS_SUCCESS;
            return;
        }
        // Only the rows of the table are written; 2 has none.
        if (wanted >= kPhaseLimit || wanted >= kPhaseRowCount) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
        break;
    }

    if (!AcquireGlobalLock(kLockTries))
        return;
    uint32_t const result = option_ == VrmOption::PowerPhase ? WritePhaseRow(wanted) : WriteLoadLine(wanted);
    ReleaseGlobalLock();
    if (result != ACCESS_SUCCESS) {
        // The controller may hold part of the option: the one set before no
        // longer stands either, but the item keeps it as its fallback.
        status->status = STS_NOT_SUPPORT;
        return;
    }
    currentOption_ = static_cast<int32_t>(wanted);
    status->status = STS_SUCCESS;
}
