#include "plugin/items/cpu/internal_voltage_item.h"

#include "common/bytes.h"
#include "plugin/core/item_slots.h"
#include "plugin/core/trace.h"
#include "plugin/hw/register_access.h"
#include "plugin/items/cpu/cpu_item_helpers.h"
#include "plugin/items/cpu/oc_mailbox.h"

namespace {

constexpr unsigned kCoreVoltageModeSlot = ItemSlotOf(0x03FF0090);
constexpr unsigned kEfficientCoreCountSlot = ItemSlotOf(0x0300FF21);

// The field is three bits wide, so the fully unlocked value 7 has all of them set.
constexpr unsigned kOcBinsLow = 17; // MSR 0x194 bits 17-19
constexpr uint32_t kFullyUnlocked = 7;

// One domain's sub-item ranges and the conversions between millivolts and
// the indexes the host exchanges.
struct DomainInfo {
    uint8_t domain;
    int32_t offsetFirst;   // index 0 of the offset sub-item, in mV
    // With first value -999, a count of 1999 covers indexes 0 to 1998, or -999 to +999 mV.
    int32_t offsetCount;
    int32_t targetFirst;   // index 0 of the target sub-item, in mV
    int32_t targetCount;
    // This is an index, not millivolts: for the core domain 750 means 250 + 750 = 1000 mV.
    int32_t targetDefault;
    const char* getTrace;
    const char* setTrace;
    const char* pairTrace;
};

// By InternalVoltageDomain.
// clang-format off
constexpr DomainInfo kDomains[] = {
    { OC_DOMAIN_CORE, -999, 1999, 250, 1671, 750,
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0012\n",
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0012\n",
      "*ptr  : 0x%X, *(ptr + 1)  : 0x%X\n" },
    { OC_DOMAIN_SA,   0,    1000, 700, 901,  300,
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0022\n",
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0022\n",
      "*ptr  : 0x%X, *(ptr + 1) : 0x%X\n" },
    { OC_DOMAIN_L2,   -999, 1999, 700, 1101, 750,
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0023\n",
      "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0023\n",
      "*ptr  : 0x%X, *(ptr + 1)  : 0x%X\n" },
};
// clang-format on

constexpr int32_t kModeCount = 2;

[[nodiscard]] const DomainInfo& InfoOf(InternalVoltageDomain domain) { return kDomains[static_cast<unsigned>(domain)]; }

// Word positions in the sub-item table.
constexpr uint32_t kKeyWord = 0;
// A get rewrites this word of each sub-item; the other words stay as the constructor set them.
constexpr uint32_t kValueWord = 1;
constexpr uint32_t kFlagsWord = 2;
constexpr uint32_t kDefaultWord = 3;
constexpr uint32_t kRangeStartWord = 4;
constexpr uint32_t kRangeStepWord = 5;
constexpr uint32_t kRangeCountWord = 6;

// Anything at or below the first value becomes index 0, including a target of 0 mV. For the core
// domain 1000 mV gives 1000 - 250 = 750.
[[nodiscard]] int32_t TargetIndex(const DomainInfo& info, uint32_t millivolts)
{
    int32_t const mv = static_cast<int32_t>(millivolts);
    return mv > info.targetFirst ? mv - info.targetFirst : 0;
}

// The four fields, in the lines of the record they came from: the settings
// just read (current) or the settings about to be written.
void TraceSettings(bool current, const VfSettings& settings)
{
    if (current) {
        Trace("CurrentVfItem.VfSettings.VoltageTargetMode  = 0x%X\n", settings.VoltageTargetMode);
        Trace("CurrentVfItem.VfSettings.VoltageTarget  = 0x%X\n", settings.VoltageTarget);
        Trace("CurrentVfItem.VfSettings.MaxOcRatio  = 0x%X\n", settings.MaxOcRatio);
        Trace("CurrentVfItem.VfSettings.VoltageOffset  = 0x%X\n", settings.VoltageOffset);
    } else {
        Trace("VfItem.VfSettings.VoltageTargetMode  = 0x%X\n", settings.VoltageTargetMode);
        Trace("VfItem.VfSettings.VoltageTarget  = 0x%X\n", settings.VoltageTarget);
        Trace("VfItem.VfSettings.MaxOcRatio  = 0x%X\n", settings.MaxOcRatio);
        Trace("VfItem.VfSettings.VoltageOffset  = 0x%X\n", settings.VoltageOffset);
    }
}

// Pairs of a set's list, read no further than the terminator and the bytes
// the host says it gave.
class PairList {
public:
    PairList(const uint32_t* data, uint32_t dataSize)
        : data_(data)
        , words_(dataSize / 4)
    {
    }

    // The next pair; false at the terminator or the end of the buffer.
    [[nodiscard]] bool Next(uint32_t* key, uint32_t* value)
    {
        if (at_ >= words_ || data_[at_] == C_GROUP3_CPU_INTERNAL_VOLTAGE::kTerminator || at_ + 1 >= words_)
            return false;
        *key = data_[at_];
        *value = data_[at_ + 1];
        at_ += 2;
        return true;
    }

private:
    const uint32_t* data_;
    uint32_t words_;
    uint32_t at_ = 0;
};

} // namespace

C_GROUP3_CPU_INTERNAL_VOLTAGE::C_GROUP3_CPU_INTERNAL_VOLTAGE(const ITEM_DESCRIPTOR& descriptor,
    InternalVoltageDomain domain)
    : C_ITEM(descriptor)
    , domain_(domain)
{
    DomainInfo const* info = &InfoOf(domain);
    if (domain == InternalVoltageDomain::Core) {
        // Modes 1 and 2 select the external core voltage item instead.
        int32_t const mode = ConsultItemValue(kCoreVoltageModeSlot);
        if (mode == 1 || mode == 2)
            descriptor_.flags |= ITEM_FLAG_INTERNAL;
    } else if (domain == InternalVoltageDomain::L2) {
        // Without efficient cores there is no L2 domain of theirs to tune.
        if (ConsultItemValue(kEfficientCoreCountSlot) == 0)
            descriptor_.flags |= ITEM_FLAG_INTERNAL;
    }

    struct SubItem {
        int32_t first;
        int32_t count;
        int32_t defaultValue;
    };
    SubItem const subs[kSubItemCount] = {
        { info->offsetFirst, info->offsetCount, 0 },
        { info->targetFirst, info->targetCount, info->targetDefault },
        { 0, kModeCount, 0 },
    };
    for (uint32_t key = 0; key < kSubItemCount; ++key) {
        int32_t* sub = &table_[key * kSubItemWords];
        sub[kKeyWord] = static_cast<int32_t>(key);
        sub[kValueWord] = 0;
        sub[kFlagsWord] = static_cast<int32_t>(ITEM_FLAG_RUNTIME);
        sub[kDefaultWord] = subs[key].defaultValue;
        sub[kRangeStartWord] = static_cast<int32_t>(WithRangeFirst(0, subs[key].first));
        sub[kRangeStepWord] = 1;
        sub[kRangeCountWord] = subs[key].count;
    }
    table_[kTableWords - 1] = static_cast<int32_t>(kTerminator);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem(ITEM_STATUS* status)
{
    GetInternalVoltage(status);
    Trace(InfoOf(domain_).getTrace);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem(ITEM_STATUS* status)
{
    SetInternalVoltage(status);
    Trace(InfoOf(domain_).setTrace);
}

bool C_GROUP3_CPU_INTERNAL_VOLTAGE::InRange(uint32_t key, int32_t value) const
{
    return value >= 0 && value < table_[key * kSubItemWords + kRangeCountWord];
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage(ITEM_STATUS* status)
{
    Trace("C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage\n");
    if (!status->data) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    DomainInfo const& info = InfoOf(domain_);

    VfItem vfItem = {};
    vfItem.domain = info.domain;
    uint32_t completion = 0;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    VfSettings const& settings = vfItem.VfSettings;
    table_[kOffsetKey * kSubItemWords + kValueWord] = settings.VoltageOffset - info.offsetFirst;
    table_[kTargetKey * kSubItemWords + kValueWord] = TargetIndex(info, settings.VoltageTarget);
    table_[kModeKey * kSubItemWords + kValueWord] = settings.VoltageTargetMode;

    if (status->dataSize < kTableBytes) {
        status->status = STS_BUFFER_TOO_SMALL;
    } else {
        CopyBytes(status->data, table_, kTableBytes);
        status->dataSize = kTableBytes;
        status->status = STS_SUCCESS;
    }
    TraceSettings(true, settings);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage(ITEM_STATUS* status)
{
    Trace("C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage\n");
    DomainInfo const& info = InfoOf(domain_);

    // A list that asks for a value outside a sub-item's range programs
    // nothing: a regulator driven outside it can damage the processor.
    if (!status->data) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    {
        PairList pairs(status->data, status->dataSize);
        uint32_t key = 0;
        uint32_t value = 0;
        while (pairs.Next(&key, &value)) {
            if (key < kSubItemCount && !InRange(key, static_cast<int32_t>(value))) {
                status->status = STS_NOT_SUPPORT;
                return;
            }
        }
    }

    OC_GLOBAL_CONFIG config = {};
    uint32_t completion = 0;
    (void)OcReadGlobalConfig(&config, &completion);
    config.bit3 = 0;
    (void)OcWriteGlobalConfig(config, &completion);

    VfItem vfItem = {};
    vfItem.domain = info.domain;
    if (OcReadVfSettings(&vfItem, &completion) != ACCESS_SUCCESS || completion != 0) {
        status->status = STS_NOT_SUPPORT;
        return;
    }

    VfSettings& settings = vfItem.VfSettings;
    PairList pairs(status->data, status->dataSize);
    uint32_t key = 0;
    uint32_t value = 0;
    while (pairs.Next(&key, &value)) {
        Trace(info.pairTrace, key, value);
        switch (key) {
        case kOffsetKey:
            settings.VoltageOffset = static_cast<int16_t>(static_cast<int32_t>(value) + info.offsetFirst);
            break;
        case kTargetKey:
            settings.VoltageTarget = static_cast<uint16_t>(value == 0 ? 0 : value + static_cast<uint32_t>(info.targetFirst));
            break;
        case kModeKey:
            settings.VoltageTargetMode = static_cast<uint8_t>(value);
            break;
        default:
            break;
        }
    }
    TraceSettings(false, settings);

    // NOTE: a part that is not fully unlocked takes no target in offset mode.
    if (RegisterBits(ReadMsr(MSR_FLEX_RATIO), kOcBinsLow, 3) != kFullyUnlocked && settings.VoltageTargetMode == 0)
        settings.VoltageTarget = 0;

    uint32_t const result = OcWriteVfSettings(vfItem, &completion);
    status->status = result == ACCESS_SUCCESS && completion == 0 ? STS_SUCCESS : STS_NOT_SUPPORT;
}
