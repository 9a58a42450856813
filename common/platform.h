// The platform contract: every function the deliverables import by name from
// the driver library (NEXD), the host library (QELMA) and kernel32, with the
// exact signatures both sides build against. Nothing else crosses the line.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
// NEXD, QELMA, the item callbacks and the plug-in's exports use the C calling
// convention on Windows too; kernel32 keeps its own (see docs/platform.md).
#    define PLATFORM_CALL __cdecl
#    if defined(PLATFORM_EXPORTING)
#        define PLATFORM_IMPORT __declspec(dllexport)
#    else
#        define PLATFORM_IMPORT __declspec(dllimport)
#    endif
#else
#    define PLATFORM_CALL
#    define PLATFORM_IMPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- NEXD: ports, model-specific registers, physical memory, SMI, progress ---- */
PLATFORM_IMPORT int PLATFORM_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size);
PLATFORM_IMPORT int PLATFORM_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size);
PLATFORM_IMPORT int PLATFORM_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7]);
PLATFORM_IMPORT int PLATFORM_CALL NEXD_ReadMSR(uint32_t index, uint32_t value[2]); /* value[0] = low dword */
PLATFORM_IMPORT int PLATFORM_CALL NEXD_WriteMSR(uint32_t index, uint32_t value[2]);
PLATFORM_IMPORT void* PLATFORM_CALL MapPhysToLin(uintptr_t physical, uint32_t length, void** handle);
PLATFORM_IMPORT int PLATFORM_CALL UnmapPhysicalMemory(void* handle, void* linear);
PLATFORM_IMPORT uintptr_t PLATFORM_CALL AllocatePhysMemory(uint32_t size, void** handle); /* 0 on failure */
PLATFORM_IMPORT int PLATFORM_CALL FreePhysMemory(void* handle);
/* record: the 17-byte progress record */
PLATFORM_IMPORT void PLATFORM_CALL SEG32_CALLBACK(uint64_t callback, void* record);
#if !defined(_WIN32)
/* Linux builds only: EAX, EBX, ECX, EDX of the leaf. Windows builds use the instruction. */
PLATFORM_IMPORT void PLATFORM_CALL NEXD_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
#endif

/* ---- kernel32 ---- */
#if defined(_WIN32)
/* The system's own library, in its own convention (WINAPI). These use the
   contract's types, so a file that includes <windows.h> must not include this
   header as well. */
#    define PLATFORM_KERNEL32_IMPORT __declspec(dllimport)
#    define PLATFORM_KERNEL32_CALL __stdcall
#else
#    define PLATFORM_KERNEL32_IMPORT PLATFORM_IMPORT
#    define PLATFORM_KERNEL32_CALL PLATFORM_CALL
#endif
PLATFORM_KERNEL32_IMPORT void PLATFORM_KERNEL32_CALL OutputDebugStringA(const char* text);
PLATFORM_KERNEL32_IMPORT void PLATFORM_KERNEL32_CALL Sleep(uint32_t milliseconds);
PLATFORM_KERNEL32_IMPORT uint32_t PLATFORM_KERNEL32_CALL GetTickCount(void);
PLATFORM_KERNEL32_IMPORT void* PLATFORM_KERNEL32_CALL LoadLibraryA(const char* name);
PLATFORM_KERNEL32_IMPORT void* PLATFORM_KERNEL32_CALL GetProcAddress(void* module, const char* name);
/* Reached only through GetProcAddress(LoadLibraryA("kernel32.dll"), "GetSystemFirmwareTable"). */
typedef uint32_t(PLATFORM_KERNEL32_CALL* GetSystemFirmwareTableFn)(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size);

/* ---- QELMA: the host library ---- */
typedef void(PLATFORM_CALL* ItemInfoCallback)(void* descriptor);
typedef void(PLATFORM_CALL* ItemGetCallback)(void* status);
typedef void(PLATFORM_CALL* ItemSetCallback)(void* status);
PLATFORM_IMPORT int PLATFORM_CALL Register(ItemInfoCallback info, ItemGetCallback get, ItemSetCallback set);

#ifdef __cplusplus
}
#endif
