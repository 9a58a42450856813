// libkernel32.so for real machines: the trace sink the tools read, the
// monotonic clock, and the firmware-table service from the kernel's copies
// of the ACPI tables.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/hardware/exports.h"
#include "platform/kernel32/trace_sink.h"

namespace kernel32 {
namespace {

char kernel32Module;

uint32_t PLATFORM_CALL GetSystemFirmwareTableImpl(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return NEXD_HardwareFirmwareTable(provider, tableId, buffer, size);
}

} // namespace

} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL OutputDebugStringA(const char* text)
{
    kernel32::AppendDebugOutput(text);
}

PLATFORM_IMPORT void PLATFORM_CALL Sleep(uint32_t milliseconds) { NEXD_HardwareSleep(milliseconds); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL GetTickCount(void)
{
    return static_cast<uint32_t>(NEXD_HardwareMonotonicMs());
}

PLATFORM_IMPORT void* PLATFORM_CALL LoadLibraryA(const char* name)
{
    if (name && strcasecmp(name, "kernel32.dll") == 0)
        return &kernel32::kernel32Module;
    return nullptr;
}

PLATFORM_IMPORT void* PLATFORM_CALL GetProcAddress(void* module, const char* name)
{
    if (module != &kernel32::kernel32Module || !name)
        return nullptr;
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0)
        return reinterpret_cast<void*>(&kernel32::GetSystemFirmwareTableImpl);
    return nullptr;
}

} // extern "C"
