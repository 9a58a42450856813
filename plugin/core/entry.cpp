// What the operating system and the host see of the library: the attach
// routine run at load, and the exports main, mainA and mainW.
#include <stdint.h>

#include "common/platform.h"
#include "plugin/core/item_chains.h"

namespace {

// The exports do nothing. mainA and mainW reach this function directly, never
// through the symbol "main", which a host program's own main would interpose.
void PluginMain(uint32_t, uint32_t, uint32_t, uint32_t) { }

} // namespace

#if defined(_WIN32)
// The Windows build names the exports in its module definition
// (cmake/windows/setupbridge32.def), where main is ExportedMain.
#    define PLUGIN_EXPORT
#    define PLUGIN_MAIN_SYMBOL

// The DLL entry point (the Windows build names it to the linker): the
// loader's notification with its reason, in the system's convention.
extern "C" int __stdcall SetupBridgeDllEntry(void*, uint32_t reason, void*)
{
    return static_cast<int>(AttachRoutine(reason));
}
#else
#    define PLUGIN_EXPORT __attribute__((visibility("default")))
// C++ does not let a function named main take these arguments, so the
// export's symbol name is given to the assembler.
#    define PLUGIN_MAIN_SYMBOL __asm__("main")

// The load notification: Linux has no attach reasons, so loading is process attach.
extern "C" __attribute__((constructor)) void SetupBridgeOnLoad() { AttachRoutine(kProcessAttach); }
#endif

extern "C" PLUGIN_EXPORT void PLATFORM_CALL ExportedMain(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    PLUGIN_MAIN_SYMBOL;

extern "C" {

PLUGIN_EXPORT void PLATFORM_CALL ExportedMain(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

PLUGIN_EXPORT void PLATFORM_CALL mainA(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

PLUGIN_EXPORT void PLATFORM_CALL mainW(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

} // extern "C"
