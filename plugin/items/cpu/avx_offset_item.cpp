#include "plugin/items/cpu/avx_offset_item.h"

#include "plugin/core/trace.h"
#include "plugin/hw/access_result.h"
#include "plugin/items/cpu/oc_mailbox.h"

namespace {

constexpr uint32_t kAvxCommand = OcCommandWord(OC_CMD_AVX_RATIO_OFFSET);
constexpr unsigned kOffsetShift = 5;
constexpr uint32_t kOffsetMask = 0x1Fu << kOffsetShift; // bits 5-9
constexpr int32_t kMaxOffset = 30;

// The command's data word, true when both the result and the completion code are 0.
[[nodiscard]] bool ReadAvxWord(uint32_t* word)
{
    uint32_t data = 0;
    uint32_t completion = 0;
    if (OcMailboxTransact(kOcInterfaceMsr, kAvxCommand, &data, &completion) != ACCESS_SUCCESS || completion != 0)
        return false;
    *word = data;
    return true;
}

// A word of 0x60 gives 0x60 >> 5 = 3.
[[nodiscard]] int32_t OffsetOf(uint32_t word) { return static_cast<int32_t>((word & kOffsetMask) >> kOffsetShift); }

} // namespace

C_AVX_OFFSET_ITEM::C_AVX_OFFSET_ITEM(const ITEM_DESCRIPTOR& descriptor)
    : C_ITEM(descriptor)
{
    uint32_t word = 0;
    if (ReadAvxWord(&word))
        descriptor_.defaultValue = OffsetOf(word);
}

void C_AVX_OFFSET_ITEM::GetItem(ITEM_STATUS* status)
{
    Trace("C_AVX_OFFSET_ITEM::GetItem\n");
    uint32_t word = 0;
    if (!ReadAvxWord(&word)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    status->value = OffsetOf(word);
    status->status = STS_SUCCESS;
}

void C_AVX_OFFSET_ITEM::SetItem(ITEM_STATUS* status)
{
    Trace("C_AVX_OFFSET_ITEM::SetItem\n");
    uint32_t word = 0;
    // The range test comes first, so a refused value causes no mailbox traffic. 31 would fit the
    // field but is refused as well.
    if (status->value < 0 || status->value > kMaxOffset || !ReadAvxWord(&word)) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    // For word 0x3E7 and value 3, clearing leaves 0x07 and the result is 0x67.
    word = (word & ~kOffsetMask) | (static_cast<uint32_t>(status->value) << kOffsetShift);
    uint32_t completion = 0;
    uint32_t const result = OcMailboxTransact(kOcInterfaceMsr, kAvxCommand, word, &completion);
    status->status = result == ACCESS_SUCCESS && completion == 0 ? STS_SUCCESS : STS_NOT_SUPPORT;
}
