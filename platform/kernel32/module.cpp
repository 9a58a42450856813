// The exports both kernel32 libraries share: debugger output to the trace
// sink, and the one module ("kernel32.dll") whose one optional function
// (GetSystemFirmwareTable) a deliverable looks up at run time.
#include <strings.h>

#include <cstring>

#include "platform/kernel32/module.h"
#include "platform/kernel32/trace_sink.h"

namespace kernel32 {
namespace {

// The module handle LoadLibraryA hands out for "kernel32.dll".
char g_kernel32Module;

} // namespace
} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL OutputDebugStringA(const char* text) { kernel32::AppendDebugOutput(text); }

PLATFORM_IMPORT void* PLATFORM_CALL LoadLibraryA(const char* name)
{
    if (name && strcasecmp(name, "kernel32.dll") == 0)
        return &kernel32::g_kernel32Module;
    return nullptr;
}

PLATFORM_IMPORT void* PLATFORM_CALL GetProcAddress(void* module, const char* name)
{
    if (module != &kernel32::g_kernel32Module || !name)
        return nullptr;
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0)
        return reinterpret_cast<void*>(kernel32::SystemFirmwareTable());
    return nullptr;
}

} // extern "C"
