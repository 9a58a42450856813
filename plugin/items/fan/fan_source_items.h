// Temperature-source selection of the fan controllers: the per-fan source
// lists, "VENTO Multi Source Switch" that keeps them and programs the
// monitor chip, and "GPU Temperature", through which the host feeds the
// graphics card's temperature into the chip.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"

inline constexpr uint32_t kFanSourceListCount = 16;
inline constexpr uint32_t kFirstFanSourceListId = 0x04070080;

// The sources of one fan index (a private item): sourceCnt counts the first
// entries of sources that are in use.
class C_FAN_SOURCE_LIST final : public C_ITEM {
public:
    static constexpr uint8_t kMaxSources = 16;

    using C_ITEM::C_ITEM;

    // Only answers STS_SUCCESS: the list is reached through the operations below.
    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

    // Takes cnt (as a byte) when it is below 16, else keeps the count.
    void SetSourceCnt(uint32_t cnt);
    // Stores id at i (as a byte) when i is below the count.
    void SetSource(uint32_t i, int32_t id);
    [[nodiscard]] uint8_t GetSourceCnt();
    // The source at i, or -1 when i is not below the count.
    [[nodiscard]] int32_t GetSource(uint32_t i);

private:
    uint8_t sourceCnt_ = 0;
    int32_t sources_[kMaxSources] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
};

// A list-valued item. Get: value = fan index in; data = its sources and a
// -1 terminator out, dataSize = 4 per source. Set: data = [fan index,
// source 1, source 2, ..., -1] within dataSize bytes.
class C_MULTI_SOURCE_SWITCH_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
};

// Write-only: the low byte of value becomes the graphics card's temperature
// in the monitor chip.
class C_GPU_TEMPERATURE_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void SetItem(ITEM_STATUS* status) override;
};

// The monitor chip's 5-bit source selector for a source item id; 0xFF for
// an id it has none for.
inline constexpr uint8_t kNoSourceSelector = 0xFF;
[[nodiscard]] uint8_t SourceSelectorFor(int32_t sourceId);

// Programs the source registers of the fan's control bank: single-source
// operation with source, or (source = -1) multi-source operation with
// source1, source2 and, when nonzero, source3.
void VentoMultiSourceSelection(int32_t source, uint32_t fanIndex, int32_t source1, int32_t source2, int32_t source3);
