// kernel32 stand-in: the clock and the firmware-table service of the virtual
// board (the debugger output and the module lookup are module.cpp's).
#include "platform/kernel32/module.h"
#include "platform/nexd/services.h"

namespace kernel32 {
namespace {

uint32_t PLATFORM_CALL GetSystemFirmwareTableImpl(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return vboard::services::GetSystemFirmwareTable(provider, tableId, buffer, size);
}

} // namespace

FirmwareTableService SystemFirmwareTable()
{
    return vboard::services::HasSystemFirmwareTable() ? &GetSystemFirmwareTableImpl : nullptr;
}

} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL Sleep(uint32_t milliseconds) { vboard::services::Sleep(milliseconds); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL GetTickCount(void) { return vboard::services::GetTickCount(); }

} // extern "C"
