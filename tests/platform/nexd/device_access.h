// What a driver-library caller does, for the device tests: MSR, port and
// mapped physical accesses through the NEXD entry points (so mapping hooks
// and faults apply as they do to the deliverables).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/platform.h"

namespace vboard::testing {

inline uint64_t ReadMsr(uint32_t index, int* ok = nullptr)
{
    uint32_t v[2] = { 0, 0 };
    const int r = NEXD_ReadMSR(index, v);
    if (ok)
        *ok = r;
    return v[0] | uint64_t(v[1]) << 32;
}

inline int WriteMsr(uint32_t index, uint64_t value)
{
    uint32_t v[2] = { uint32_t(value), uint32_t(value >> 32) };
    return NEXD_WriteMSR(index, v);
}

inline uint8_t InByte(uint16_t port)
{
    uint32_t v = 0;
    GetPortVal(port, &v, 1);
    return uint8_t(v);
}

inline void OutByte(uint16_t port, uint8_t value) { SetPortVal(port, value, 1); }

// One access of size bytes at a physical address, mapping and releasing its
// page as the deliverables do. False when the page cannot be mapped.
inline bool PhysRead(uint64_t address, void* out, unsigned size)
{
    void* handle = nullptr;
    auto* page = static_cast<uint8_t*>(MapPhysToLin(uintptr_t(address & ~0xFFFull), 4096, &handle));
    if (!page)
        return false;
    std::memcpy(out, page + (address & 0xFFF), size);
    UnmapPhysicalMemory(handle, page);
    return true;
}

inline bool PhysWrite(uint64_t address, const void* in, unsigned size)
{
    void* handle = nullptr;
    auto* page = static_cast<uint8_t*>(MapPhysToLin(uintptr_t(address & ~0xFFFull), 4096, &handle));
    if (!page)
        return false;
    std::memcpy(page + (address & 0xFFF), in, size);
    UnmapPhysicalMemory(handle, page);
    return true;
}

template <typename T>
T Phys(uint64_t address)
{
    T value;
    std::memset(&value, 0xEE, sizeof value);
    PhysRead(address, &value, sizeof value);
    return value;
}

template <typename T>
bool SetPhys(uint64_t address, T value)
{
    return PhysWrite(address, &value, sizeof value);
}

} // namespace vboard::testing
