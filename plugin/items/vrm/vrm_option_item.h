// The voltage regulator options: load-line calibration of the processor core
// and graphics rails and the power phase mode, applied to the regulator
// controller on the SMBus at once. The firmware's own setting of each option
// only gives the item its starting value; the items never change it.
#pragma once

#include <stdint.h>

#include "plugin/core/variable_item.h"

// The regulator controller's registers that the options program.
enum class VrmOptionRegister : uint8_t {
    Phase1 = 0x01,
    Phase2 = 0x02,
    Phase3 = 0x03,
    Phase4 = 0x04,
    Phase5 = 0x05, // bits 6-4
    Phase6 = 0x06,
    Phase7 = 0x0B,
    Phase8 = 0x0C,
    CoreLoadLine = 0x0D,
    CoreLoadLine2 = 0x0E, // the core's second loop: holds the same value
    CoreMode1 = 0x1D,     // bit 5: phase control
    CoreMode2 = 0x1E,     // bit 4: phase control
    GtLoadLine = 0x2E,
};

// Which option an item programs.
enum class VrmOption : uint8_t {
    CpuLoadLine,
    PowerPhase,
    GtLoadLine,
};

// The options of an item in the order of its label list.
class C_VRM_OPTION_ITEM final : public C_OCMR_SETTINGS_ITEM {
public:
    // The variable binding is the item's firmware setting byte, in which
    // setting n stands for option n - 1 (and 0 for option 0).
    C_VRM_OPTION_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset, VrmOption option);

    // The option the controller's registers show; the last option set (or
    // the firmware's) where they show none.
    void GetItem(ITEM_STATUS* status) override;
    // Applies the option to the controller at once; setFlags are not looked at.
    void SetItem(ITEM_STATUS* status) override;

    // The controller's 7-bit SMBus address.
    static constexpr uint8_t kVrmAddress = 0x20;
    // Tries of the global lock around the controller's accesses.
    static constexpr uint32_t kLockTries = 3000;
    // Load-line register value by option index; index 7 is accepted but has no label.
    static constexpr uint8_t kLoadLineLevels[] = { 0xEE, 0xCC, 0x99, 0x88, 0x66, 0x44, 0x22, 0x00 };
    static constexpr uint32_t kLoadLineCount = sizeof kLoadLineLevels / sizeof kLoadLineLevels[0];
    // The power phase option recorded without touching the controller.
    static constexpr uint32_t kPhaseRecordOnly = 3;
    static constexpr uint32_t kPhaseLimit = 4;

private:
    // The load-line index whose value the registers hold; false when a read
    // failed; *index untouched when no level matches.
    [[nodiscard]] bool ReadLoadLine(int32_t* index) const;
    // The transfer results: 0 when every transfer went through.
    [[nodiscard]] uint32_t WriteLoadLine(uint32_t index) const;
    [[nodiscard]] uint32_t WritePhaseRow(uint32_t row) const;

    VrmOption option_ = VrmOption::CpuLoadLine;
    int32_t currentOption_ = 0;
};
