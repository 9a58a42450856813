// The hardware library's own exports, beside the contract: its status for
// hosts (found by name, see select.h), and what its kernel32 takes from it.
#pragma once

#include <stdint.h>

#include "common/platform.h"

extern "C" {
// "VENDOR NAME (ACPI OEM OEMID/TABLEID)" of the running machine.
PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMachine(void);
PLATFORM_IMPORT int PLATFORM_CALL NEXD_HardwareSupportedBoard(void);
// 1 when write-class accesses reach the hardware.
PLATFORM_IMPORT int PLATFORM_CALL NEXD_HardwareWritesEnabled(void);
PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareWriteLog(void);
// "" when the process has every right it needs, else what it lacks.
PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMissingRights(void);
// "" when MSRs can be reached, else why not.
PLATFORM_IMPORT const char* PLATFORM_CALL NEXD_HardwareMsrProblem(void);
PLATFORM_IMPORT uint64_t PLATFORM_CALL NEXD_HardwareRefusedWrites(void);

PLATFORM_IMPORT uint32_t PLATFORM_CALL NEXD_HardwareFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer,
    uint32_t size);
PLATFORM_IMPORT uint64_t PLATFORM_CALL NEXD_HardwareMonotonicMs(void);
PLATFORM_IMPORT void PLATFORM_CALL NEXD_HardwareSleep(uint32_t milliseconds);
}
