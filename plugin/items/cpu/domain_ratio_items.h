// Ratios of the processor clock domains other than the cores: the ring
// (cache) and the integrated graphics. Both program the ratio in the
// processor and set the domain's highest overclocking ratio to it through the
// overclocking mailbox. The host exchanges ratio - (first value of rangeStart).
#pragma once

#include "plugin/core/item.h"

// "CPU Cache Ratio": MSR 0x620 and the ring domain. Every set applies at
// once; nothing is saved in the firmware settings.
class C_RING_RATIO_ITEM final : public C_ITEM {
public:
    explicit C_RING_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
};

// "CPU Graphics Frequency": the graphics domain and the ratio limit byte; a
// set with SET_SAVE also keeps the ratio in the firmware settings. Its
// constructor runs the graphics checks and decides GtRatioLocked.
class GT_RATIO_ITEM final : public C_ITEM {
public:
    explicit GT_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
};
