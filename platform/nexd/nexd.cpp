// Placeholder until the board model lands: every call answers as a board with
// nothing on it.
#include "common/platform.h"
#include "platform/nexd/services.h"

namespace vboard::services {
uint32_t GetTickCount() { static uint32_t now; return now += 1; }
void Sleep(uint32_t) { }
bool HasSystemFirmwareTable() { return false; }
uint32_t GetSystemFirmwareTable(uint32_t, uint32_t, void*, uint32_t) { return 0; }
}

extern "C" {
PLATFORM_IMPORT int GetPortVal(uint16_t, uint32_t* value, uint8_t) { *value = 0xFFFFFFFF; return 1; }
PLATFORM_IMPORT int SetPortVal(uint16_t, uint32_t, uint8_t) { return 1; }
PLATFORM_IMPORT int SetPortValReg(uint16_t, uint32_t, uint8_t, uint32_t*) { return 1; }
PLATFORM_IMPORT int NEXD_ReadMSR(uint32_t, uint32_t* value) { value[0] = value[1] = 0; return 1; }
PLATFORM_IMPORT int NEXD_WriteMSR(uint32_t, uint32_t*) { return 1; }
PLATFORM_IMPORT void* MapPhysToLin(uintptr_t, uint32_t, void**) { return nullptr; }
PLATFORM_IMPORT int UnmapPhysicalMemory(void*, void*) { return 1; }
PLATFORM_IMPORT uintptr_t AllocatePhysMemory(uint32_t, void**) { return 0; }
PLATFORM_IMPORT int FreePhysMemory(void*) { return 1; }
PLATFORM_IMPORT void SEG32_CALLBACK(uint64_t, void*) { }
PLATFORM_IMPORT void NEXD_Cpuid(uint32_t, uint32_t, uint32_t* regs) { regs[0] = regs[1] = regs[2] = regs[3] = 0; }
}
