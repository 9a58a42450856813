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

// The load notification: Linux has no attach reasons, so loading is process attach.
extern "C" __attribute__((constructor)) void SetupBridgeOnLoad() { AttachRoutine(kProcessAttach); }

// C++ does not let a function named main take these arguments, so the
// export's symbol name is given to the assembler.
extern "C" __attribute__((visibility("default"))) void PLATFORM_CALL ExportedMain(uint32_t a, uint32_t b,
    uint32_t c, uint32_t d) __asm__("main");

extern "C" {

__attribute__((visibility("default"))) void PLATFORM_CALL ExportedMain(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

__attribute__((visibility("default"))) void PLATFORM_CALL mainA(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

__attribute__((visibility("default"))) void PLATFORM_CALL mainW(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    PluginMain(a, b, c, d);
}

} // extern "C"
