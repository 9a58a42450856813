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

// The core type whose ratio entries an item addresses.
enum class RatioCores : uint8_t {
    Performance,
    Efficient,
};

// What a ratio item's entries show.
enum class RatioSource : uint8_t {
    Limits,           // the processor's turbo ratio limits, which the item sets
    FirmwareDefaults, // the firmware's default performance-core ratios; no writes
};

// The entry the host addresses next for one core type; its rangeCount is the
// core count the firmware reports.
class C_CORE_SELECT_ITEM final : public C_ITEM {
public:
    C_CORE_SELECT_ITEM(const ITEM_DESCRIPTOR& descriptor, RatioCores cores);

    void GetItem(ITEM_STATUS* status) override;
    // Takes the low byte of value unchecked: 0 to 7 address an entry, 0xFF commits.
    void SetItem(ITEM_STATUS* status) override;

private:
    uint8_t selectedIndex_ = 0;
};

// The ratio of the entry that the core type's select item addresses.
class C_TURBO_RATIO_ITEM final : public C_ITEM {
public:
    C_TURBO_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor, RatioCores cores, RatioSource source);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    [[nodiscard]] bool IsDefaultRatioItem() const { return source_ == RatioSource::FirmwareDefaults; }
    [[nodiscard]] uint32_t MinRatio() const;
    void CommitApply(ITEM_STATUS* status);
    void CommitSave(ITEM_STATUS* status);

    RatioCores cores_ = RatioCores::Performance;
    RatioSource source_ = RatioSource::Limits;

    // 1 when the last SetItem took the save branch: the next apply commit then
    // writes the saved ratios to the firmware settings instead.
    uint8_t lastOpWasSave_ = 0;
};

// The select value that turns the next ratio write into a commit.
inline constexpr uint8_t kCommitIndex = 0xFF;
inline constexpr unsigned kRatioEntries = 8;
