// The exported interface of libfwflash64.so: the board and build identity,
// the caller's identity, the progress counter, the status message and the four
// functions, with the status codes, flags, caller ids and the progress record
// they speak in. Hosts include this header and link against (or dlopen) the
// library; fwupdate/flash_map.h has the flash layout and the capsule format.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#    if defined(VELD_EXPORTING)
#        define VELD_API __declspec(dllexport)
#    else
#        define VELD_API __declspec(dllimport)
#    endif
#    define VELD_CALL __cdecl
#else
#    define VELD_API __attribute__((visibility("default")))
#    define VELD_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Board and firmware build this library serves; the host only reads them. */
VELD_API extern char VELD_mb[32];
VELD_API extern char VELD_customer[8];
VELD_API extern char VELD_major_version[4];
VELD_API extern char VELD_minor_version[4];
VELD_API extern char VELD_date[12];
VELD_API extern uint32_t VELD_flash_size;
/* Set by the host before any call; steers which checks and write path apply. */
VELD_API extern int32_t VELD_caller_id;
VELD_API extern uint32_t VELD_systemflag;
VELD_API extern char VELD_Model_String[32];
VELD_API extern uint32_t VELD_pmbase;
VELD_API extern uint32_t VELD_A_S5_Pkg;
VELD_API extern uint32_t VELD_logo;
VELD_API extern uint32_t VELD_product;
VELD_API extern uint32_t VELD_boot_block_version;
VELD_API extern uint32_t VELD_hardware_compatible_version;
/* Progress in 4 KiB flash blocks; written by the library. */
VELD_API extern int32_t VELD_block_count;
/* Zero-terminated text of the last step reached; written by the library. */
VELD_API extern char VELD_message[128];

/* Validation run: capsule and board checks, secure load, progress total. */
VELD_API uint32_t VELD_CALL VELD_check_bios_image(uint8_t* capsule, uint64_t callback, uint32_t flags);
/* Update run (or, with flag 0x80000000, a validation run). */
VELD_API uint32_t VELD_CALL VELD_update_bios_firmware(uint8_t* capsule, uint64_t callback, uint32_t flags);
/* Copies the installed 16 MiB image into buffer; *length: size in, bytes delivered out. */
VELD_API uint32_t VELD_CALL VELD_get_bios_image(uint8_t* buffer, uint32_t* length);
/* Always 1. */
VELD_API uint32_t VELD_CALL VELD_check_bios_sw_version(void);

#ifdef __cplusplus
}
#endif

/* Status codes the functions return besides 0. */
#define VELD_ERR_PROJECT_MISMATCH 0x80000001u
#define VELD_ERR_MODEL_MISMATCH 0x80000002u
#define VELD_ERR_CUSTOMER_MISMATCH 0x80000004u
#define VELD_ERR_OUTDATED 0x80000005u
#define VELD_ERR_VOLUME_HEADER 0x80000009u
#define VELD_ERR_NO_ID_BLOCK 0x80000010u
#define VELD_ERR_DRIVER 0x80000020u
#define VELD_ERR_BACKUP_SIZE 0x80000021u
#define VELD_ERR_CALLER 0x80000022u
/* Every block of the update was sent, but the firmware refused some of them. */
#define VELD_ERR_BLOCKS_FAILED 0x80000040u
#define VELD_ERR_FORMAT 0x80001000u
#define VELD_ERR_SECURE_LOAD 0x80001001u
#define VELD_ERR_SECURITY 0x80001002u
#define VELD_ERR_BACKUP_POLICY 0x80001004u

/* Update flags (the flags argument). */
#define VELD_FLAG_SKIP_IDENTITY 0x00000008u
#define VELD_FLAG_VERIFY_MODE4 0x00000010u
#define VELD_FLAG_PARTIAL 0x00000100u
#define VELD_FLAG_WHOLE_RECORD_AREA 0x00000400u
#define VELD_FLAG_CLEAR_NV 0x00000800u
#define VELD_FLAG_NO_BSA_CARRY 0x00001000u
#define VELD_FLAG_SKIP_VOLUME_CHECK 0x00002000u
#define VELD_FLAG_SET_FTM 0x00008000u
#define VELD_FLAG_VALIDATE 0x80000000u

/* Sizes of the flash the library serves and of a capsule (a 4096-byte header and the image). */
#define VELD_FLASH_SIZE 0x01000000u
#define VELD_CAPSULE_SIZE 0x01001000u

/* Caller ids (VELD_caller_id). The low 16 bits are the caller's code, and
 * their high byte its class: class 0x01 tools write the flash region by
 * region themselves. */
#define VELD_CALLER_DIRECT_WRITE_CLASS 0x01u
#define VELD_CALLER_FIRMWARE_VERIFIED 0x0101u
#define VELD_CALLER_VENDOR_TOOL 0x0200u
#define VELD_CALLER_STRICT_TOOL 0x0300u
/* The direct-write tool the hosts are by default. */
#define VELD_CALLER_DIRECT_TOOL 0x0102u

static inline uint16_t VELD_caller_code(int32_t caller_id) { return (uint16_t)((uint32_t)caller_id & 0xFFFFu); }
static inline uint8_t VELD_caller_class(int32_t caller_id) { return (uint8_t)((uint32_t)caller_id >> 8); }

/* The flags a run goes by: caller 0 runs its update with the flags cleared. */
static inline uint32_t VELD_run_flags(int32_t caller_id, uint32_t flags) { return caller_id == 0 ? 0u : flags; }

/* Whether an update run by this caller with these run flags ends after the
 * firmware's verification: the firmware then writes the staged capsule itself
 * at the next power cycle. */
static inline int VELD_firmware_driven(int32_t caller_id, uint32_t run_flags)
{
    const uint16_t caller = VELD_caller_code(caller_id);
    if (run_flags & VELD_FLAG_VERIFY_MODE4)
        return 0;
    return caller == VELD_CALLER_FIRMWARE_VERIFIED || caller == VELD_CALLER_VENDOR_TOOL
        || caller == VELD_CALLER_STRICT_TOOL || VELD_caller_class(caller_id) != VELD_CALLER_DIRECT_WRITE_CLASS;
}

/* What the progress callback (the callback argument: a function taking a
 * pointer to this record) receives: one record per flash service. */
#pragma pack(push, 1)
typedef struct VELD_progress_record {
    uint32_t dataAddress;  /* physical address of the flash data buffer */
    uint32_t offset;       /* flash offset of the current block */
    uint32_t length;       /* of the current block */
    uint32_t checksum;     /* complement of the 32-bit word sum of the block's data (write only) */
    uint8_t command;       /* flash service of the step */
} VELD_progress_record;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(VELD_progress_record) == 17, "the record is 17 bytes");
#endif
