#include "plugin/items/boot/enter_setup_item.h"

#include "plugin/hw/mailbox.h"

void C_ENTER_SETUP_ITEM::SetItem(ITEM_STATUS* status)
{
    const SetupVariable& osIndications = SetupVariableOf(kVariable);
    uint32_t byte = 0;
    // A byte that never arrived must not be written back as if it had: that
    // would clear the other requests in it.
    if (ReadSetupVariable(osIndications.name, osIndications.guid->bytes, 0, 1, &byte) != MailboxResult::Delivered
        || WriteSetupVariable(osIndications.name, osIndications.guid->bytes, 0, 1, (byte & 0xFFu) | kBootToFirmwareUi)
            != MailboxResult::Delivered) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    status->status = STS_SUCCESS;
}
