/*
 * Forwards port and physical-memory access to the driver library. The reads pass a 32-bit holder
 * and a width in bytes, then narrow the result.
 */
#include "common/io.h"

#include "common/platform.h"

uint8_t IoReadByte(uint16_t port)
{
    // If the driver call stores nothing, the read returns this 0.
    uint32_t holder = 0;
    GetPortVal(port, &holder, 1);
    return static_cast<uint8_t>(holder);
}

uint16_t IoReadWord(uint16_t port)
{
    uint32_t holder = 0;
    GetPortVal(port, &holder, 2);
    return static_cast<uint16_t>(holder);
}

uint32_t IoReadDword(uint16_t port)
{
    uint32_t holder = 0;
    GetPortVal(port, &holder, 4);
    return holder;
}

int IoWriteByte(uint16_t port, uint32_t value) { return SetPortVal(port, value & 0xFFu, 1); }

void* MapPhysical(uintptr_t physical, uint32_t length, void** handle) { return MapPhysToLin(physical, length, handle); }

int UnmapPhysical(void* handle, void* linear) { return UnmapPhysicalMemory(handle, linear); }
