// The overclocking profile items (group 0x09) and the profile items that
// open the power option group (0x0B): the customised-ratio state, the
// overclocking mode, "System Performance" and the turbo profile.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"
#include "plugin/core/variable_item.h"

// "Customized ratio setting": bound to the performance-core ratio mode; the
// host always reads 2 (the per-core ratios are in charge).
class C_CUSTOM_RATIO_ITEM final : public C_OCMR_SETTINGS_ITEM {
public:
    // Internal on a processor without programmable turbo ratio limits.
    C_CUSTOM_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset);

    void GetItem(ITEM_STATUS* status) override;
    // 255 writes nothing; other values are stored with SET_SAVE.
    void SetItem(ITEM_STATUS* status) override;

    // The value the host always reads, and the one a set ignores.
    static constexpr int32_t kReported = 2;
    static constexpr int32_t kIgnored = 255;
};

// "Zephyr Overclocking": the overclocking mode, which reads "Manual" (1)
// whenever the CPU core voltage mode is not 0.
class C_OC_MODE_ITEM final : public C_OCMR_SETTINGS_ITEM {
public:
    using C_OCMR_SETTINGS_ITEM::C_OCMR_SETTINGS_ITEM;

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

    static constexpr int32_t kManual = 1;
};

// "System Performance": a byte the host keeps in the plug-in for the life of
// the loaded library; nothing reaches firmware or hardware.
class C_SYSTEM_PERFORMANCE_ITEM final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

private:
    uint8_t value_ = 0;
};

// "Set Turbo Profile": a set with SET_SAVE stores the profile number and its
// zero marker (TURBO_PROFILE_SETTINGS) through two private items; a get
// always answers 1.
class C_TURBO_PROFILE final : public C_ITEM {
public:
    // Internal while graphics ratio overclocking is locked.
    explicit C_TURBO_PROFILE(const ITEM_DESCRIPTOR& descriptor);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
};
