// Group 0x11, watchdog: its header and "Watch Dog Timer".
#include "plugin/items/boot/watchdog_item.h"

#include "plugin/core/item_chains.h"
#include "plugin/hw/super_io.h"

namespace {

// The watchdog's registers.
constexpr uint8_t kControlRegister = 0xF0; // in SIO_LDN_FAN_CONTROL
constexpr uint8_t kControlModeBits = 0x18; // cleared on every set
constexpr uint8_t kControlResetOutput = 0x08; // set while the watchdog runs
constexpr uint8_t kEnableWatchdog = 0x10;  // in register 0x30 of SIO_LDN_GPIO_0_1
constexpr uint8_t kCountRegister = 0xF9;   // in SIO_LDN_GPIO_0_1

// clang-format off
constexpr ITEM_DESCRIPTOR kWatchdogHeader = { .id = 0x110600A0, .flags = ITEM_FLAG_READ_ONLY };
constexpr ITEM_DESCRIPTOR kWatchdogTimer  = { .id = 0x11060007, .name = "Watch Dog Timer", .flags = ITEM_FLAG_RUNTIME };
// clang-format on

} // namespace

void C_WATCHDOG_ITEM::SetItem(ITEM_STATUS* status)
{
    const uint8_t count = static_cast<uint8_t>(status->value);
    uint8_t value = 0;

    SioReadReg(SIO_LDN_FAN_CONTROL, kControlRegister, &value);
    value &= static_cast<uint8_t>(~kControlModeBits);
    if (count)
        value |= kControlResetOutput;
    SioWriteReg(SIO_LDN_FAN_CONTROL, kControlRegister, value);

    SioReadReg(SIO_LDN_GPIO_0_1, SIO_REG_ENABLE, &value);
    value = static_cast<uint8_t>(count ? value | kEnableWatchdog : value & ~kEnableWatchdog);
    SioWriteReg(SIO_LDN_GPIO_0_1, SIO_REG_ENABLE, value);

    SioWriteReg(SIO_LDN_GPIO_0_1, kCountRegister, count);
    status->status = STS_SUCCESS;
}

constinit const ItemBuilder kWatchdogChain[] = {
#define ITEM_ROWS_WATCHDOG
#include "plugin/core/item_chain_view.h"
    nullptr,
};
