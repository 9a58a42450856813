#include "plugin/items/power/power_save_item.h"

#include "plugin/core/item_slots.h"
#include "plugin/core/item_table.h"
#include "plugin/core/trace.h"

namespace {

struct PowerSaveRow {
    unsigned slot; // the item written
    int32_t saving;
    int32_t off;
};

// The combinations, in writing order.
// clang-format off
constexpr PowerSaveRow kCombinations[] = {
    { ItemSlotOf(0x0B070060), 1, 1   }, // "Intel(R) SpeedStep(tm)"
    { ItemSlotOf(0x0B070061), 1, 255 }, // "CPU C states"
    { ItemSlotOf(0x0B070062), 6, 255 }, // "Package C State Limit"
    { ItemSlotOf(0x0B070063), 1, 1   }, // "PCI Express Native Power Management"
    { ItemSlotOf(0x0B070064), 1, 0   }, // "Native ASPM"
    { ItemSlotOf(0x0B070065), 2, 0   }, // "PCH DMI ASPM"
    { ItemSlotOf(0x0B070066), 2, 4   }, // "ASPM"
    { ItemSlotOf(0x0B070067), 2, 0   }, // "DMI ASPM"
    { ItemSlotOf(0x0B070068), 2, 0   }, // "DMI Gen3 ASPM"
    { ItemSlotOf(0x0B070069), 3, 0   }, // "PEG - ASPM"
    { ItemSlotOf(0x0B070070), 0, 0   }, // "Hot Plug 1"
    { ItemSlotOf(0x0B070071), 0, 0   }, // "Hot Plug 2"
    { ItemSlotOf(0x0B070072), 0, 0   }, // "Hot Plug 3"
    { ItemSlotOf(0x0B070073), 0, 0   }, // "Hot Plug 4"
    { ItemSlotOf(0x0B070074), 0, 0   }, // "Hot Plug 5"
    { ItemSlotOf(0x0B070075), 0, 0   }, // "Hot Plug 6"
};
// clang-format on

constexpr uint32_t kCStatesId = 0x0B070061;
constexpr uint32_t kPackageLimitId = 0x0B070062;
constexpr int32_t kCStatesOn = 1;
constexpr int32_t kPackageLimitSaving = 6;

[[nodiscard]] bool Succeeded(int32_t status) { return (status & ~STS_IS_DEFAULT) == STS_SUCCESS; }

// Reads a consulted item into *status; false when it is absent or did not answer.
[[nodiscard]] bool Consult(C_ITEM* item, ITEM_STATUS* status)
{
    if (!item)
        return false;
    status->status = STS_UNSET;
    item->GetItem(status);
    return Succeeded(status->status);
}

} // namespace

void C_POWER_SAVE_C_STATE::GetItem(ITEM_STATUS* status)
{
    ITEM_STATUS cStates = {};
    ITEM_STATUS packageLimit = {};
    bool const read = Consult(ItemAt<kCStatesId>(), &cStates);
    bool const readLimit = Consult(ItemAt<kPackageLimitId>(), &packageLimit);
    Trace("C_POWER_SAVE_C_STATE get =0x%X\n", packageLimit.value);
    if (!read || !readLimit) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    status->value = packageLimit.value == kPackageLimitSaving && cStates.value == kCStatesOn ? 1 : 0;
    status->status = STS_SUCCESS;
}

void C_POWER_SAVE_C_STATE::SetItem(ITEM_STATUS* status)
{
    Trace("C_POWER_SAVE_C_STATE set =%d\n", status->value);
    bool const saving = status->value != 0;

    // Every row is written even when one fails: each field stands alone.
    bool allStored = true;
    ITEM_STATUS field = {};
    field.setFlags = SET_SAVE;
    for (PowerSaveRow const& row : kCombinations) {
        C_ITEM* item = g_itemTable[row.slot];
        if (!item) {
            allStored = false;
            continue;
        }
        field.value = saving ? row.saving : row.off;
        field.status = STS_UNSET;
        item->SetItem(&field);
        allStored = allStored && Succeeded(field.status);
    }
    status->status = allStored ? STS_SUCCESS : STS_NOT_SUPPORT;
}
