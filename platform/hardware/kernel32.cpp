// libkernel32.so for real machines: the monotonic clock and the
// firmware-table service from the kernel's copies of the ACPI tables (the
// debugger output and the module lookup are platform/kernel32/module.cpp's).
#include "platform/hardware/exports.h"
#include "platform/kernel32/module.h"

namespace kernel32 {
namespace {

uint32_t PLATFORM_CALL GetSystemFirmwareTableImpl(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return NEXD_HardwareFirmwareTable(provider, tableId, buffer, size);
}

} // namespace

FirmwareTableService SystemFirmwareTable() { return &GetSystemFirmwareTableImpl; }

} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL Sleep(uint32_t milliseconds) { NEXD_HardwareSleep(milliseconds); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL GetTickCount(void)
{
    return static_cast<uint32_t>(NEXD_HardwareMonotonicMs());
}

} // extern "C"
