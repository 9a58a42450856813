// Result codes of the hardware access layer: 0 for success, else a code with
// the error bit set, in the firmware's status convention.
#pragma once

#include <stdint.h>

enum : uint32_t {
    ACCESS_SUCCESS = 0,
    // A physical page could not be mapped, or an argument or read-back was unusable.
    ACCESS_INVALID_PARAMETER = 0x80000002u,
    // A device reported an error.
    ACCESS_DEVICE_ERROR = 0x80000007u,
    // A wait ran out.
    ACCESS_TIMEOUT = 0x80000012u,
};
