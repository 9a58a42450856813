#include "plugin/items/fan/fan_source_items.h"

#include "plugin/core/item_table.h"
#include "plugin/core/trace.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/super_io.h"
#include "plugin/items/fan/fan_headers.h"

namespace {

constexpr int32_t kEndOfList = -1;

// The source lists sit in consecutive slots of the item pointer table.
constexpr unsigned kFirstSourceListSlot = ItemSlotOf(kFirstFanSourceListId);
static_assert(ItemSlotOf(kFirstFanSourceListId + kFanSourceListCount - 1) == kFirstSourceListSlot + kFanSourceListCount - 1);

[[nodiscard]] C_FAN_SOURCE_LIST* SourceList(uint32_t fanIndex)
{
    return static_cast<C_FAN_SOURCE_LIST*>(g_itemTable[kFirstSourceListSlot + fanIndex]);
}

struct SourceSelector {
    int32_t sourceId;
    uint8_t selector;
};

// clang-format off
constexpr SourceSelector kSourceSelectors[] = {
    { 0x0406002C, 0x0B }, // "GPU Temperature", fed in by the host
    { 0x0406002D, 0x0B }, // a second graphics temperature, on the same input
    { 0x06030012, 0x1C }, // "CPU"
    { 0x06030014, 0x01 }, // "MotherBoard"
    { 0x06030015, 0x10 }, // "CPU Package"
    { 0x06030028, kNoSourceSelector }, // named by the firmware, but the chip has no input for it
    { 0x06030030, 0x07 },
    { 0x06030031, 0x0B },
    { 0x06030032, 0x0B },
    { 0x06030034, 0x0B },
    { 0x06030036, 0x0B },
    { 0x06030038, 0x03 },
    { 0x0603003A, 0x0B },
    { 0x0603003B, 0x0B },
    { 0x0603003C, 0x0B },
    { 0x0603003D, 0x0B },
    { 0x060300F3, 0x0B },
    { 0x060300F4, 0x0B },
    { 0x060300F5, 0x0B },
    { 0x060300F6, 0x0B },
};
// clang-format on

// The source registers of a fan-control bank, and the multi-source enable.
enum FanControlRegister : uint8_t {
    kFirstSourceReg = 0x00,
    kSecondSourceReg = 0x1D,
    kThirdSourceReg = 0x1E,
    kMultiSourceReg = 0x1F,
};
constexpr uint8_t kSourceKeepBits = 0xE0;
constexpr uint8_t kMultiSourceEnable = 0x01;

// On the chip's "wide" control bank selector 0x0B means something else: a
// source that maps to it gets the unused selector there instead, and unused
// source slots get 0x0B.
constexpr uint8_t kWideBank = 0x0B;
constexpr uint8_t kGraphicsSelector = 0x0B;
constexpr uint8_t kUnusedSelector = 0x1F;

// The fan controller stops following its source registers while they change.
constexpr uint8_t kFanControlRegister = 0x28;
constexpr uint8_t kFanControlFollow = 0x10;

constexpr uint32_t kSelectionLockTries = 1000;
constexpr uint32_t kGpuLockTries = 3000;

// The graphics temperature input: bank 0x0C, the same byte in five registers.
constexpr uint8_t kGpuBank = 0x0C;
constexpr uint8_t kGpuTemperatureRegs[] = { 0x2F, 0x31, 0x35, 0x37, 0x39 };

// Entries of a list request are counted up to its -1, and at most this many.
constexpr uint32_t kMaxRequestEntries = 255;

[[nodiscard]] uint8_t BankSelector(int32_t sourceId, bool wide)
{
    const uint8_t selector = SourceSelectorFor(sourceId);
    return wide && selector == kGraphicsSelector ? kUnusedSelector : selector;
}

void SetSourceBits(uint8_t bank, uint8_t reg, uint8_t selector)
{
    uint8_t value = 0;
    HwmReadReg(bank, reg, &value);
    HwmWriteReg(bank, reg, static_cast<uint8_t>((value & kSourceKeepBits) | selector));
}

void SetMultiSource(uint8_t bank, bool on)
{
    uint8_t value = 0;
    HwmReadReg(bank, kMultiSourceReg, &value);
    HwmWriteReg(bank, kMultiSourceReg, static_cast<uint8_t>(on ? value | kMultiSourceEnable : value & ~kMultiSourceEnable));
}

} // namespace

uint8_t SourceSelectorFor(int32_t sourceId)
{
    for (const SourceSelector& s : kSourceSelectors) {
        if (s.sourceId == sourceId)
            return s.selector;
    }
    return kNoSourceSelector;
}

void C_FAN_SOURCE_LIST::GetItem(ITEM_STATUS* status) { status->status = STS_SUCCESS; }

void C_FAN_SOURCE_LIST::SetItem(ITEM_STATUS* status) { status->status = STS_SUCCESS; }

void C_FAN_SOURCE_LIST::SetSourceCnt(uint32_t cnt)
{
    const uint8_t count = static_cast<uint8_t>(cnt);
    if (count < kMaxSources)
        sourceCnt_ = count;
    Trace("SetSourceCnt = %08X:\t", sourceCnt_);
}

void C_FAN_SOURCE_LIST::SetSource(uint32_t i, int32_t id)
{
    const uint8_t index = static_cast<uint8_t>(i);
    if (index < sourceCnt_)
        sources_[index] = id;
    // An index past the sixteen entries has nothing to show: it traces -1.
    Trace("SetSource = %08X:\t", index < kMaxSources ? sources_[index] : kEndOfList);
}

uint8_t C_FAN_SOURCE_LIST::GetSourceCnt()
{
    Trace("GetSourceCnt  = %08X:\t", sourceCnt_);
    return sourceCnt_;
}

int32_t C_FAN_SOURCE_LIST::GetSource(uint32_t i)
{
    const int32_t shown = i < kMaxSources ? sources_[i] : kEndOfList;
    Trace("GetSource = %08X:\t", shown);
    return i < sourceCnt_ ? sources_[i] : kEndOfList;
}

void C_MULTI_SOURCE_SWITCH_ITEM::GetItem(ITEM_STATUS* status)
{
    Trace("Group04 MultiSource Switch - GetItem 0x%x.\n", descriptor_.id);
    if (!status->data) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    const uint32_t fanIndex = static_cast<uint32_t>(status->value);
    C_FAN_SOURCE_LIST* list = fanIndex < kFanSourceListCount ? SourceList(fanIndex) : nullptr;
    uint32_t cnt = 1; // an index without a list answers one -1
    uint32_t needed = 4;
    if (fanIndex < kFanSourceListCount) {
        cnt = list ? list->GetSourceCnt() : 0;
        needed = 4 * (cnt + 1);
    }
    // The list and its terminator must fit the host's buffer; else nothing is written.
    if (status->dataSize < needed) {
        status->status = STS_BUFFER_TOO_SMALL;
        return;
    }
    int32_t* data = reinterpret_cast<int32_t*>(status->data);
    if (fanIndex < kFanSourceListCount) {
        for (uint32_t i = 0; i < cnt; ++i)
            data[i] = list->GetSource(i);
        data[cnt] = kEndOfList;
    } else {
        data[0] = kEndOfList;
    }
    Trace("bSourceCnt = %08X.\n", cnt);
    status->dataSize = 4 * cnt;
    status->status = STS_SUCCESS;
}

void C_MULTI_SOURCE_SWITCH_ITEM::SetItem(ITEM_STATUS* status)
{
    Trace("Group04 MultiSource Switch - SetItem 0x%x.\n", descriptor_.id);
    const int32_t* data = reinterpret_cast<const int32_t*>(status->data);
    // Only whole entries inside dataSize count.
    uint32_t n = 0;
    if (data) {
        while (n < kMaxRequestEntries && 4 * (n + 1) <= status->dataSize && data[n] != kEndOfList)
            ++n;
    }
    Trace("bSourceCnt = %08X.\n", n);
    status->status = STS_SUCCESS;
    if (n < 2)
        return;
    const uint32_t k = n - 1;
    Trace("bSourceCnt = %08X:\n", k);
    const uint8_t fan = static_cast<uint8_t>(data[0]);
    if (fan == 0 || fan >= kFanSourceListCount)
        return;
    if (C_FAN_SOURCE_LIST* list = SourceList(fan)) {
        list->SetSourceCnt(k);
        for (uint32_t i = 0; i < k; ++i)
            list->SetSource(i, data[1 + i]);
    }
    if (k == 3)
        VentoMultiSourceSelection(kEndOfList, fan, data[1], data[2], data[3]);
    else if (k == 2)
        VentoMultiSourceSelection(kEndOfList, fan, data[1], data[2], 0);
    else
        VentoMultiSourceSelection(data[1], fan, 0, 0, 0);
}

void VentoMultiSourceSelection(int32_t source, uint32_t fanIndex, int32_t source1, int32_t source2, int32_t source3)
{
    const uint8_t fan = static_cast<uint8_t>(fanIndex);
    Trace("VentoMultiSourceSelection, FanId = %x, Source = %x \n", fan, source);
    // Fan indexes without a header have no control bank to program.
    const FAN_HEADER_RECORD* header = FanHeaderByIndex(fan);
    if (!header)
        return;
    if (!AcquireGlobalLock(kSelectionLockTries))
        return;
    SioClearBits(SIO_LDN_GPIO_6_TO_9, kFanControlRegister, kFanControlFollow);

    const uint8_t bank = header->controlBank;
    const bool wide = bank == kWideBank;
    const bool multi = source == kEndOfList;
    uint8_t sel1 = kNoSourceSelector, sel2 = kNoSourceSelector, sel3 = kNoSourceSelector;
    if (multi) {
        sel1 = BankSelector(source1, wide);
        sel2 = BankSelector(source2, wide);
        if (source3 != 0)
            sel3 = BankSelector(source3, wide);
        // Missing sources get the bank's unused selector before anything is
        // written, so that no register ever gets 0xFF over its kept bits.
        const uint8_t unused = wide ? kGraphicsSelector : kUnusedSelector;
        uint8_t* const selectors[] = { &sel1, &sel2, &sel3 };
        for (uint8_t* sel : selectors) {
            if (*sel == kNoSourceSelector)
                *sel = unused;
        }
    } else {
        sel1 = BankSelector(source, wide);
    }

    if (bank != kNoControlBank) {
        SetMultiSource(bank, false);
        // A single source the chip has no selector for leaves the first
        // source register as it was.
        if (sel1 != kNoSourceSelector)
            SetSourceBits(bank, kFirstSourceReg, sel1);
        if (multi) {
            SetSourceBits(bank, kFirstSourceReg, sel1);
            SetSourceBits(bank, kSecondSourceReg, sel2);
            SetSourceBits(bank, kThirdSourceReg, sel3);
            SetMultiSource(bank, true);
        }
    }
    SioSetBits(SIO_LDN_GPIO_6_TO_9, kFanControlRegister, kFanControlFollow);
    ReleaseGlobalLock();
}

void C_GPU_TEMPERATURE_ITEM::SetItem(ITEM_STATUS* status)
{
    if (!AcquireGlobalLock(kGpuLockTries))
        return;
    SioClearBits(SIO_LDN_GPIO_6_TO_9, kFanControlRegister, kFanControlFollow);
    const uint8_t celsius = static_cast<uint8_t>(status->value);
    for (uint8_t reg : kGpuTemperatureRegs)
        HwmWriteReg(kGpuBank, reg, celsius);
    SioSetBits(SIO_LDN_GPIO_6_TO_9, kFanControlRegister, kFanControlFollow);
    ReleaseGlobalLock();
    status->status = STS_SUCCESS;
}
