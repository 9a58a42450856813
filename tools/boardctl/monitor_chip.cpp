#include "tools/boardctl/monitor_chip.h"

#include <fmt/format.h>

#include "common/platform.h"
#include "common/super_io_chip.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/super_io.h"

namespace boardctl {
namespace {

// The items' own wait for the lock.
constexpr uint32_t kLockTries = 3000;

bool Out(uint16_t port, uint8_t value) { return SetPortVal(port, value, 1) != 0; }

uint8_t In(uint16_t port)
{
    uint32_t value = 0xFF;
    if (GetPortVal(port, &value, 1) == 0)
        return 0xFF;
    return static_cast<uint8_t>(value);
}

// The chip id, or false when a port write was refused.
bool ReadChipId(uint16_t* id)
{
    if (!Out(SIO_INDEX_PORT, SIO_ENTER_KEY) || !Out(SIO_INDEX_PORT, SIO_ENTER_KEY))
        return false;
    bool ok = Out(SIO_INDEX_PORT, super_io_chip::kChipIdHighReg);
    uint8_t const high = In(SIO_DATA_PORT);
    ok = ok && Out(SIO_INDEX_PORT, super_io_chip::kChipIdLowReg);
    uint8_t const low = In(SIO_DATA_PORT);
    // Left even after a refused write: configuration mode is never kept.
    ok = Out(SIO_INDEX_PORT, SIO_EXIT_KEY) && ok;
    *id = static_cast<uint16_t>(high << 8 | low);
    return ok;
}

// Bank 0 selected as the items select it (the high bits kept), then read back.
bool MonitorTakesBank()
{
    if (!Out(HWM_INDEX_PORT, HWM_REG_BANK_SELECT))
        return false;
    uint8_t const before = In(HWM_DATA_PORT);
    if (!Out(HWM_INDEX_PORT, HWM_REG_BANK_SELECT) || !Out(HWM_DATA_PORT, before & 0xF0)
        || !Out(HWM_INDEX_PORT, HWM_REG_BANK_SELECT))
        return false;
    return (In(HWM_DATA_PORT) & 0x0F) == 0;
}

} // namespace

MonitorChip IdentifyMonitorChip()
{
    MonitorChip chip;
    if (AcquireGlobalLock(kLockTries) != 1) {
        chip.problem = "the ACPI global lock, which the firmware shares the monitor chip under, was not obtained";
        return chip;
    }
    chip.idRead = ReadChipId(&chip.chipId);
    // Floating ports read all ones (or, behind some bridges, all zeros); any
    // other id is a chip. Its model is not checked: the board's chip is known
    // only by the ports it answers on.
    const bool chipAnswers = chip.chipId != 0xFFFF && chip.chipId != 0x0000;
    if (chip.idRead && chipAnswers)
        chip.monitorAnswers = MonitorTakesBank();
    ReleaseGlobalLock();

    if (!chip.idRead)
        chip.problem = "the Super I/O chip cannot be identified: port writes are refused on this machine";
    else if (!chipAnswers)
        chip.problem = fmt::format("no Super I/O chip answers at port {:#x} (chip id {:#06x})", unsigned(SIO_INDEX_PORT),
            chip.chipId);
    else if (!chip.monitorAnswers)
        chip.problem = fmt::format("the hardware monitor does not answer at port {:#x}", unsigned(HWM_INDEX_PORT));
    chip.identified = chip.problem.empty();
    return chip;
}

} // namespace boardctl
