#include "plugin/items/cpu/domain_ratio_items.h"

#include "plugin/core/item_slots.h"
#include "plugin/core/trace.h"
#include "plugin/hw/register_access.h"
#include "plugin/items/cpu/cpu_flags.h"
#include "plugin/items/cpu/cpu_item_helpers.h"
#include "plugin/items/cpu/oc_mailbox.h"

constinit uint8_t IGD_OR_OGD = 0;
constinit uint8_t GtRatioLocked = 1;

namespace {

constexpr int32_t kRingMinRatio = 8;
constexpr uint32_t kRingRatioMask = 0x7F; // MSR 0x620 bits 0-6 (max), 8-14 (min)
constexpr unsigned kRingMinShift = 8;
constexpr unsigned kOcBinsLow = 17;       // MSR 0x194 bits 17-19
constexpr uint32_t kFullyUnlocked = 7;
// The rangeCount a ratio item announces when its limits leave no ratio above
// its minimum: the minimum itself is the only ratio on offer.
constexpr int32_t kMinimumRangeCount = 1;

// Graphics ratio bytes in the chipset's memory-mapped registers.
constexpr uint32_t kGtRatioLimit = 0xFEDC5994;  // written by a set; 0xFF = none
constexpr uint32_t kGtRatioMaximum = 0xFEDC5998; // highest ratio the part supports
constexpr uint8_t kGtNoLimit = 0xFF;

// The host bridge's graphics enables and the graphics function.
constexpr uint16_t kHostBridgeGgc = 0x50;     // bit 1 set: graphics disabled
constexpr uint16_t kHostBridgeDevEn = 0x54;   // bit 4 set: graphics function enabled
constexpr uint32_t kGgcIgdDisabled = 1u << 1;
constexpr uint32_t kDevEnGraphics = 1u << 4;
constexpr uint8_t kGraphicsDevice = 2;

// Where a set keeps the graphics ratio in the firmware settings.
constexpr unsigned kSavedGtRatioSlot = ItemSlotOf(0x03FF0050);

[[nodiscard]] bool FullyUnlocked() { return RegisterBits(ReadMsr(MSR_FLEX_RATIO), kOcBinsLow, 3) == kFullyUnlocked; }

[[nodiscard]] uint32_t ClampedRangeCount(int32_t max, int32_t min)
{
    int32_t const count = max - min + 1;
    return static_cast<uint32_t>(count < kMinimumRangeCount ? kMinimumRangeCount : count);
}

[[nodiscard]] OC_CAPABILITY ReadCapability(OcDomain domain)
{
    OC_CAPABILITY capability = {};
    capability.domain = domain;
    uint32_t completion = 0;
    // A failed read leaves every flag 0: nothing supported.
    (void)OcReadCapability(&capability, &completion);
    return capability;
}

[[nodiscard]] uint8_t ReadPhysicalByte(uint32_t address)
{
    uint8_t byte = 0;
    (void)PhysReadByte(address, &byte);
    return byte;
}

void TraceGtFailure() { Trace("C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage, STS_NOT_SUPPORT\n"); }

} // namespace

uint16_t RunGraphicsChecks()
{
    uint32_t ggc = 0;
    uint32_t devEn = 0;
    (void)PciReadDword(0, 0, 0, kHostBridgeGgc, &ggc);
    (void)PciReadDword(0, 0, 0, kHostBridgeDevEn, &devEn);
    Trace("Reg50 = 0x%x.\n", ggc);
    Trace("Reg54 = 0x%x.\n", devEn);
    IGD_OR_OGD = (!(ggc & kGgcIgdDisabled) && (devEn & kDevEnGraphics)) ? 1 : 0;

    uint16_t vendor = 0xFFFF;
    (void)PciReadWord(0, kGraphicsDevice, 0, 0, &vendor);
    Trace("IGD Present = 0x%x.\n", vendor);
    return vendor;
}

C_RING_RATIO_ITEM::C_RING_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor)
    : C_ITEM(descriptor)
{
    Trace("C_RING_RATIO_ITEM::Constructor Start...\n");
    OC_CAPABILITY const capability = ReadCapability(OC_DOMAIN_RING);
    if (!capability.ratioOcSupported) {
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }
    descriptor_.rangeStart = WithRangeFirst(descriptor_.rangeStart, kRingMinRatio);
    int32_t const max = FullyUnlocked()
        ? capability.maxOcRatio
        : static_cast<int32_t>(ReadMsr(MSR_RING_RATIO_LIMIT) & kRingRatioMask);
    descriptor_.rangeCount = ClampedRangeCount(max, kRingMinRatio);
    Trace("C_RING_RATIO_ITEM::Constructor End...\n");
}

void C_RING_RATIO_ITEM::GetItem(ITEM_STATUS* status)
{
    int32_t const ratio = static_cast<int32_t>(ReadMsr(MSR_RING_RATIO_LIMIT) & kRingRatioMask);
    status->value = ratio - RangeFirst(descriptor_.rangeStart);
    status->status = STS_SUCCESS;
}

void C_RING_RATIO_ITEM::SetItem(ITEM_STATUS* status)
{
    uint8_t const ratio = static_cast<uint8_t>(status->value + RangeFirst(descriptor_.rangeStart));

    // Both the highest and the lowest ring ratio take the new ratio.
    uint64_t limits = ReadMsr(MSR_RING_RATIO_LIMIT);
    limits &= ~uint64_t { kRingRatioMask | (kRingRatioMask << kRingMinShift) };
    limits |= ratio | (uint32_t { ratio } << kRingMinShift);
    WriteMsr(MSR_RING_RATIO_LIMIT, limits);

    VfItem vfItem = {};
    vfItem.domain = OC_DOMAIN_RING;
    uint32_t completion = 0;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    vfItem.VfSettings.MaxOcRatio = ratio;
    uint32_t const result = OcWriteVfSettings(vfItem, &completion);
    status->status = result == ACCESS_SUCCESS && completion == 0 ? STS_SUCCESS : STS_NOT_SUPPORT;
}

GT_RATIO_ITEM::GT_RATIO_ITEM(const ITEM_DESCRIPTOR& descriptor)
    : C_ITEM(descriptor)
{
    Trace("GT_RATIO_ITEM::Constructor Start...\n");
    if (RunGraphicsChecks() != kGraphicsVendorId) {
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }
    descriptor_.defaultValue = static_cast<int32_t>(ReadPhysicalByte(kGtRatioMaximum)) - 1;
    OC_CAPABILITY const capability = ReadCapability(OC_DOMAIN_GT);
    if (!capability.ratioOcSupported) {
        descriptor_.flags |= ITEM_FLAG_READ_ONLY;
        GtRatioLocked = 1;
    } else {
        descriptor_.rangeCount = capability.maxOcRatio;
        GtRatioLocked = 0;
    }
    Trace("GT_RATIO_ITEM::Constructor End...\n");
}

void GT_RATIO_ITEM::GetItem(ITEM_STATUS* status)
{
    VfItem vfItem = {};
    vfItem.domain = OC_DOMAIN_GT;
    uint32_t completion = 0;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        TraceGtFailure();
        status->status = STS_NOT_SUPPORT;
        return;
    }
    int32_t ratio = vfItem.VfSettings.MaxOcRatio;
    if (ratio == 0) {
        ratio = ReadPhysicalByte(kGtRatioLimit);
        if (ratio == kGtNoLimit)
            ratio = ReadPhysicalByte(kGtRatioMaximum);
    }
    Trace("pStatus->value = %d \n", ratio);
    status->value = ratio - 1;
    status->status = STS_SUCCESS;
}

void GT_RATIO_ITEM::SetItem(ITEM_STATUS* status)
{
    uint8_t const ratio = static_cast<uint8_t>(status->value + 1);

    VfItem vfItem = {};
    vfItem.domain = OC_DOMAIN_GT;
    uint32_t completion = 0;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        TraceGtFailure();
        status->status = STS_NOT_SUPPORT;
        return;
    }
    vfItem.VfSettings.MaxOcRatio = ratio;
    if (OcWriteVfSettings(vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        TraceGtFailure();
        status->status = STS_NOT_SUPPORT;
        return;
    }
    PhysWriteByte(kGtRatioLimit, ratio);

    // The settings item stores the ratio when the host asked for a save. A
    // save that did not reach the firmware fails the set, although the
    // domain and the limit byte already hold the new ratio.
    status->setFlags |= SET_APPLY;
    status->value = ratio;
    uint32_t outcome = STS_SUCCESS;
    if (C_ITEM* saved = g_itemTable[kSavedGtRatioSlot]) {
        saved->SetItem(status);
        if (status->status == STS_NOT_SUPPORT)
            outcome = STS_NOT_SUPPORT;
    }
    status->value -= 1;
    Trace("pStatus->value = %X \n", status->value);
    status->status = outcome;
}
