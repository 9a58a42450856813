// The processor's internal (mailbox-controlled) voltages of one overclocking
// domain: core, system agent or L2. A list-valued item: a get delivers the
// table of three sub-items (voltage offset, target voltage, voltage mode) in
// the record's data buffer; a set takes key/value pairs from it and writes
// them to the processor at once.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

// The overclocking domain whose voltages an item shows.
enum class InternalVoltageDomain : uint8_t {
    Core,
    SystemAgent,
    L2,
};

class C_GROUP3_CPU_INTERNAL_VOLTAGE final : public C_ITEM {
public:
    // Sub-item keys.
    enum SubItemKey : uint32_t { kOffsetKey = 0, kTargetKey = 1, kModeKey = 2 };
    static constexpr uint32_t kSubItemCount = 3;
    // Each sub-item: key, value, flags, defaultValue, rangeStart, rangeStep, rangeCount.
    static constexpr uint32_t kSubItemWords = 7;
    // The pair lists and the sub-item table end with this key.
    static constexpr uint32_t kTerminator = 0xFFFFFFFFu;
    static constexpr uint32_t kTableWords = kSubItemCount * kSubItemWords + 1;
    static constexpr uint32_t kTableBytes = kTableWords * 4;
    static_assert(kTableBytes == 88);

    C_GROUP3_CPU_INTERNAL_VOLTAGE(const ITEM_DESCRIPTOR& descriptor, InternalVoltageDomain domain);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    void GetInternalVoltage(ITEM_STATUS* status);
    void SetInternalVoltage(ITEM_STATUS* status);
    // The sub-item's index range, from its table entry.
    [[nodiscard]] bool InRange(uint32_t key, int32_t value) const;

    InternalVoltageDomain domain_ = InternalVoltageDomain::Core;
    // The table handed to the host; values refreshed on every successful get.
    int32_t table_[kTableWords] = {};
};
