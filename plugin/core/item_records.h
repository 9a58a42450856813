// The records a host and the plug-in exchange: the item descriptor, the
// status record of a read or write, the status codes and the flags. Hosts
// include this header to read what the callbacks hand them.
#pragma once

#include <stdint.h>

// Descriptor flags passed to the host.
enum : uint32_t {
    ITEM_FLAG_READ_ONLY = 0x40000000u,
    ITEM_FLAG_MONITOR = 0x20000000u,
    ITEM_FLAG_RUNTIME = 0x08000000u,
    ITEM_FLAG_INTERNAL = 0x04000000u,
};

// Status codes written into ITEM_STATUS::status.
enum : int32_t {
    STS_NOT_SUPPORT = 0,
    STS_SUCCESS = 1,
    STS_NOT_IMPLEMENTED = 2,
    STS_IS_DEFAULT = 0x20,
    STS_BUFFER_TOO_SMALL = 0x40,
    STS_UNSET = -1,
};

// setFlags of a write.
enum : uint32_t {
    SET_SAVE = 0x1u,
    SET_APPLY = 0x2u,
};

// Fields an item does not use are zero, so descriptors can be written with
// designated initialisers naming only the fields in use.
struct ITEM_DESCRIPTOR {
    uint32_t id = 0;
    const char* name = nullptr;
    uint32_t flags = 0;
    int32_t defaultValue = 0;
    uint32_t rangeStart = 0; // bits 31-24: signed display scale code
    uint32_t rangeStep = 0;
    uint32_t rangeCount = 0;
    const char* const* optionNames = nullptr;
    int32_t displayMin = 0;
    int32_t displayMax = 0;
};

struct ITEM_STATUS {
    int32_t status;
    uint32_t reserved1;
    int32_t value;
    uint32_t setFlags;
    uint32_t reserved4;
    uint32_t reserved5;
    uint32_t dataSize;
    uint32_t* data;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ITEM_DESCRIPTOR) == 40, "the host reads 40-byte descriptors");
static_assert(sizeof(ITEM_STATUS) == 32, "the host passes 32-byte status records");
#endif
