#include "plugin/items/cpu/turbo_ratio_items.h"

#include "plugin/core/item_slots.h"
#include "plugin/core/item_table.h"
#include "plugin/core/trace.h"
#include "plugin/hw/cpuid.h"
#include "plugin/hw/register_access.h"
#include "plugin/items/cpu/cpu_item_helpers.h"
#include "plugin/items/cpu/oc_mailbox.h"

namespace {

// Processor register bits.
constexpr unsigned kPlatformInfoProgrammableRatio = 28; // MSR 0xCE: turbo ratio limits are programmable
constexpr unsigned kPlatformInfoMaxNonTurboLow = 8;     // MSR 0xCE bits 8-15
constexpr unsigned kFlexRatioLow = 8;                    // MSR 0x194 bits 8-15 (0 = none)
constexpr unsigned kOcBinsLow = 17;                      // MSR 0x194 bits 17-19
constexpr uint32_t kFullyUnlocked = 7;
constexpr unsigned kTurboDisable = 38;                   // MSR 0x1A0
constexpr uint32_t kCpuidThermalPowerLeaf = 6;
constexpr uint32_t kCpuidTurboAvailable = 1u << 1;       // leaf 6 EAX

// The rangeCount a ratio item announces when its limits leave no ratio above
// its minimum: the minimum itself is the only ratio on offer.
constexpr int32_t kMinimumRangeCount = 1;

// The facts of each core type, by RatioCores: the slots of its select item
// and of its core count, its limit register, and the slots of its ratio mode
// and saved ratios in the overclocking settings.
struct CoreTypeInfo {
    unsigned selectSlot;
    unsigned countSlot;
    uint32_t limitMsr;
    unsigned modeSlot;
    unsigned savedSlots[kRatioEntries];
};

// clang-format off
constexpr CoreTypeInfo kCoreTypes[] = {
    { ItemSlotOf(0x030600F0), ItemSlotOf(0x0300FF20), MSR_TURBO_RATIO_LIMIT, ItemSlotOf(0x03FF0001),
      { ItemSlotOf(0x03FF0002), ItemSlotOf(0x03FF0003), ItemSlotOf(0x03FF0004), ItemSlotOf(0x03FF0005),
        ItemSlotOf(0x03FF0006), ItemSlotOf(0x03FF0007), ItemSlotOf(0x03FF0008), ItemSlotOf(0x03FF0009) } },
    { ItemSlotOf(0x030600F5), ItemSlotOf(0x0300FF21), MSR_TURBO_RATIO_LIMIT_EFFICIENT, ItemSlotOf(0x03FF0011),
      { ItemSlotOf(0x03FF0012), ItemSlotOf(0x03FF0013), ItemSlotOf(0x03FF0014), ItemSlotOf(0x03FF0015),
        ItemSlotOf(0x03FF0016), ItemSlotOf(0x03FF0017), ItemSlotOf(0x03FF0018), ItemSlotOf(0x03FF0019) } },
};

// The firmware's default performance-core ratio of each entry.
constexpr unsigned kDefaultRatioSlots[kRatioEntries] = {
    ItemSlotOf(0x0300FF13), ItemSlotOf(0x0300FF14), ItemSlotOf(0x0300FF15), ItemSlotOf(0x0300FF16),
    ItemSlotOf(0x0300FF17), ItemSlotOf(0x0300FF19), ItemSlotOf(0x0300FF1A), ItemSlotOf(0x0300FF1B),
};
// clang-format on

// The lowest efficient-core ratio the firmware reports.
constexpr unsigned kEfficientMinRatioSlot = ItemSlotOf(0x0300FF23);

[[nodiscard]] constexpr unsigned IndexOf(RatioCores cores) { return static_cast<unsigned>(cores); }

[[nodiscard]] constexpr CoreTypeInfo const& InfoOf(RatioCores cores) { return kCoreTypes[IndexOf(cores)]; }

// Ratios buffered per core type and entry until a commit; 0 = nothing
// buffered. Shared by the items of a core type; a commit does not clear them.
constinit uint8_t PendingApplyRatios[2][kRatioEntries] = {};
constinit uint8_t PendingSaveRatios[2][kRatioEntries] = {};

[[nodiscard]] bool TurboDisabled() { return RegisterBits(ReadMsr(MSR_MISC_ENABLE), kTurboDisable, 1) != 0; }

[[nodiscard]] bool FullyUnlocked() { return RegisterBits(ReadMsr(MSR_FLEX_RATIO), kOcBinsLow, 3) == kFullyUnlocked; }

[[nodiscard]] uint8_t RatioByte(uint64_t limits, unsigned entry)
{
    return static_cast<uint8_t>(limits >> (8 * entry));
}

// Passes a status record to another item's SetItem; nothing happens when it
// was not built. False when the item answered STS_NOT_SUPPORT (a settings
// write that did not reach the firmware).
[[nodiscard]] bool SetConsulted(unsigned slot, ITEM_STATUS* status)
{
    C_ITEM* item = g_itemTable[slot];
    if (!item)
        return true;
    item->SetItem(status);
    return status->status != STS_NOT_SUPPORT;
}

} // namespace

C_CORE_SELECT_ITEM::C_CORE_SELECT_ITEM(const ITEM_DESCRIPTOR& descriptor, RatioCores cores)
    : C_ITEM(descriptor)
{
    descriptor_.rangeCount = static_cast<uint32_t>(ConsultItemValue(InfoOf(cores).countSlot));
}

void C_CORE_SELECT_ITEM::GetItem(ITEM_STATUS* status)
{
    status->value = selectedIndex_;
    status->status = STS_SUCCESS;
}

void C_CORE_SELECT_ITEM::SetItem(ITEM_STATUS* status)
{
    selectedIndex_ = static_cast<uint8_t>(status->value);
    status->status = STS_SUCCESS;
}

C_TURBO_RATIO_ITEM::C_TURBO_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor, RatioCores cores, RatioSource source)
    : C_ITEM(descriptor)
    , cores_(cores)
    , source_(source)
{
    if (IsDefaultRatioItem())
        return;

    uint64_t const platformInfo = ReadMsr(MSR_PLATFORM_INFO);
    uint64_t const flexRatio = ReadMsr(MSR_FLEX_RATIO);
    int32_t const fallback = cores_ == RatioCores::Performance
        ? static_cast<int32_t>(RegisterBits(platformInfo, kPlatformInfoMaxNonTurboLow, 8))
        : ConsultItemValue(kEfficientMinRatioSlot);
    uint32_t const flex = RegisterBits(flexRatio, kFlexRatioLow, 8);

    int32_t min = fallback;
    if (!RegisterBits(platformInfo, kPlatformInfoProgrammableRatio, 1))
        descriptor_.flags |= ITEM_FLAG_READ_ONLY;
    else if (!TurboDisabled() && flex != 0)
        min = static_cast<int32_t>(flex);
    descriptor_.rangeStart = WithRangeFirst(descriptor_.rangeStart, min);

    uint32_t regs[4] = { 0, 0, 0, 0 };
    ReadCpuid(kCpuidThermalPowerLeaf, 0, regs);
    if (!(regs[0] & kCpuidTurboAvailable))
        descriptor_.flags |= ITEM_FLAG_READ_ONLY;

    // Both core types are tuned through the core domain.
    OC_CAPABILITY capability = {};
    capability.domain = OC_DOMAIN_CORE;
    uint32_t completion = 0;
    (void)OcReadCapability(&capability, &completion);
    if (completion != 0)
        return;
    if (!capability.ratioOcSupported)
        descriptor_.flags |= ITEM_FLAG_READ_ONLY;

    int32_t const max = RegisterBits(flexRatio, kOcBinsLow, 3) == kFullyUnlocked
        ? capability.maxOcRatio
        : RatioByte(ReadMsr(InfoOf(cores_).limitMsr), 0);
    int32_t const count = max - min + 1;
    descriptor_.rangeCount = static_cast<uint32_t>(count < kMinimumRangeCount ? kMinimumRangeCount : count);
}

uint32_t C_TURBO_RATIO_ITEM::MinRatio() const { return static_cast<uint32_t>(RangeFirst(descriptor_.rangeStart)); }

void C_TURBO_RATIO_ITEM::GetItem(ITEM_STATUS* status)
{
    CoreTypeInfo const& info = InfoOf(cores_);
    int32_t const index = ConsultItemValue(info.selectSlot);
    if (index >= 0 && index < static_cast<int32_t>(kRatioEntries)) {
        if (TurboDisabled()) {
            status->value = 0;
        } else {
            uint32_t const ratio = IsDefaultRatioItem()
                ? static_cast<uint32_t>(ConsultItemValue(kDefaultRatioSlots[index]))
                : RatioByte(ReadMsr(info.limitMsr), static_cast<unsigned>(index));
            uint32_t const min = MinRatio();
            status->value = static_cast<int32_t>(ratio > min ? ratio - min : 0);
        }
    }
    Trace("C_TURBO_RATIO_ITEM::GetItem  = 0x%X\n", status->value);
    status->status = STS_SUCCESS;
}

void C_TURBO_RATIO_ITEM::SetItem(ITEM_STATUS* status)
{
    if (IsDefaultRatioItem())
        return;

    unsigned const type = IndexOf(cores_);
    Trace("C_TURBO_RATIO_ITEM::SetItem  = 0x%X\n", status->value);
    int32_t const index = ConsultItemValue(kCoreTypes[type].selectSlot);
    uint8_t const ratio = static_cast<uint8_t>(status->value + static_cast<int32_t>(MinRatio()));
    bool const entry = index >= 0 && index < static_cast<int32_t>(kRatioEntries);
    status->status = STS_SUCCESS;

    // An apply wins when both flags are given.
    if (status->setFlags & SET_APPLY) {
        if (index == kCommitIndex) {
            CommitApply(status);
            if (status->status == STS_NOT_SUPPORT)
                return;
        } else if (entry) {
            PendingApplyRatios[type][index] = ratio;
        } else {
            status->status = STS_NOT_SUPPORT;
        }
        lastOpWasSave_ = 0;
    } else if (status->setFlags & SET_SAVE) {
        if (index == kCommitIndex)
            CommitSave(status);
        else if (entry)
            PendingSaveRatios[type][index] = ratio;
        else
            status->status = STS_NOT_SUPPORT;
        lastOpWasSave_ = 1;
    }
}

void C_TURBO_RATIO_ITEM::CommitApply(ITEM_STATUS* status)
{
    unsigned const type = IndexOf(cores_);
    CoreTypeInfo const& info = kCoreTypes[type];

    // The last write was a save: the saved ratios go to the firmware settings.
    // Every entry is tried; one that did not reach the firmware fails the commit.
    if (lastOpWasSave_) {
        bool written = true;
        for (unsigned i = 0; i < kRatioEntries; ++i) {
            if (!PendingSaveRatios[type][i])
                continue;
            status->value = PendingSaveRatios[type][i];
            status->setFlags = SET_SAVE;
            written &= SetConsulted(info.savedSlots[i], status);
        }
        status->status = written ? STS_SUCCESS : STS_NOT_SUPPORT;
        return;
    }

    uint64_t limits = ReadMsr(info.limitMsr);
    for (unsigned i = 0; i < kRatioEntries; ++i) {
        if (uint8_t const ratio = PendingApplyRatios[type][i])
            limits = (limits & ~(uint64_t { 0xFF } << (8 * i))) | (uint64_t { ratio } << (8 * i));
    }
    WriteMsr(info.limitMsr, limits);
    if (cores_ != RatioCores::Performance)
        return;

    // The core domain's highest ratio follows the highest buffered ratio
    // on a fully unlocked part. Every entry written to the register counts.
    uint8_t largest = 0;
    for (uint8_t const ratio : PendingApplyRatios[IndexOf(RatioCores::Performance)])
        largest = ratio > largest ? ratio : largest;
    // Nothing buffered: the register was written back as it was, and the
    // domain keeps its highest ratio.
    if (!largest || !FullyUnlocked())
        return;

    VfItem vfItem = {};
    vfItem.domain = OC_DOMAIN_CORE;
    uint32_t completion = 0;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    vfItem.VfSettings.MaxOcRatio = largest;
    Trace("VfItem.VfSettings.VoltageTargetMode  = 0x%X\n", vfItem.VfSettings.VoltageTargetMode);
    Trace("VfItem.VfSettings.VoltageTarget  = 0x%X\n", vfItem.VfSettings.VoltageTarget);
    Trace("VfItem.VfSettings.MaxOcRatio  = 0x%X\n", vfItem.VfSettings.MaxOcRatio);
    Trace("VfItem.VfSettings.VoltageOffset  = 0x%X\n", vfItem.VfSettings.VoltageOffset);
    if (OcWriteVfSettings(vfItem, &completion) != ACCESS_SUCCESS || completion != 0)
        status->status = STS_NOT_SUPPORT;
}

void C_TURBO_RATIO_ITEM::CommitSave(ITEM_STATUS* status)
{
    unsigned const type = IndexOf(cores_);
    CoreTypeInfo const& info = kCoreTypes[type];
    // Every entry and the mode are tried; one that did not reach the firmware
    // fails the commit.
    bool written = true;
    for (unsigned i = 0; i < kRatioEntries; ++i) {
        if (!PendingSaveRatios[type][i])
            continue;
        status->value = PendingSaveRatios[type][i];
        written &= SetConsulted(info.savedSlots[i], status);
    }

    // The firmware takes the saved per-entry ratios once the mode says so.
    constexpr int32_t kRatioModePerEntry = 2;
    (void)ConsultItemValue(info.modeSlot);
    ITEM_STATUS mode = {};
    mode.value = kRatioModePerEntry;
    mode.setFlags = SET_SAVE;
    written &= SetConsulted(info.modeSlot, &mode);
    status->status = written ? STS_SUCCESS : STS_NOT_SUPPORT;
}
