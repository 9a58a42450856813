// Per-entry turbo ratio limits of the performance and efficient cores, and
// the firmware's default performance-core ratios.
//
// The ratio registers hold eight entries per core type. The host picks one
// with a core-select item (0 to 7), then reads or writes the ratio item;
// writes are only buffered. Selecting 0xFF turns the next write into a commit
// that moves the buffered ratios to the processor (SET_APPLY) or to the
// firmware settings (SET_SAVE). The host exchanges ratio - min, min being the
// first value of the item's rangeStart.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

// The entry the host addresses next; its rangeCount is the core count the
// firmware reports.
class C_CORE_SELECT_ITEM final : public C_ITEM {
public:
    explicit C_CORE_SELECT_ITEM(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    // Takes the low byte of value unchecked: 0 to 7 address an entry, 0xFF commits.
    void SetItem(ITEM_STATUS* status) override;

private:
    uint8_t m_selectedIndex = 0;
};

class C_TURBO_RATIO_ITEM final : public C_ITEM {
public:
    explicit C_TURBO_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    // The value of the default-ratio item is the firmware's; it takes no writes.
    [[nodiscard]] bool IsDefaultRatioItem() const;
    [[nodiscard]] uint32_t MinRatio() const;
    void CommitApply(ITEM_STATUS* status);
    void CommitSave(ITEM_STATUS* status);

    // 1 when the last SetItem took the save branch: the next apply commit then
    // writes the saved ratios to the firmware settings instead.
    uint8_t m_lastOpWasSave = 0;
};

// The select value that turns the next ratio write into a commit.
inline constexpr uint8_t kCommitIndex = 0xFF;
inline constexpr unsigned kRatioEntries = 8;
