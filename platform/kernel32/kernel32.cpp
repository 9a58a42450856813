// kernel32 stand-in: debugger output to a sink the host reads back, the clock
// and the firmware-table service of the virtual board.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/services.h"

namespace kernel32 {
namespace {

// The module handle LoadLibraryA hands out for "kernel32.dll".
char kernel32Module;

uint32_t PLATFORM_CALL GetSystemFirmwareTableImpl(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return vboard::services::GetSystemFirmwareTable(provider, tableId, buffer, size);
}

} // namespace

} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL OutputDebugStringA(const char* text)
{
    kernel32::AppendDebugOutput(text);
}

PLATFORM_IMPORT void PLATFORM_CALL Sleep(uint32_t milliseconds) { vboard::services::Sleep(milliseconds); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL GetTickCount(void) { return vboard::services::GetTickCount(); }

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
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0 && vboard::services::HasSystemFirmwareTable())
        return reinterpret_cast<void*>(&kernel32::GetSystemFirmwareTableImpl);
    return nullptr;
}

} // extern "C"
