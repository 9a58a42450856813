// Port and physical-memory primitives: thin wrappers over the driver library.
#pragma once

#include <stdint.h>

[[nodiscard]] uint8_t IoReadByte(uint16_t port);
[[nodiscard]] uint16_t IoReadWord(uint16_t port);
[[nodiscard]] uint32_t IoReadDword(uint16_t port);
// Writes the low byte of value; returns the driver's result, which no caller needs.
int IoWriteByte(uint16_t port, uint32_t value);

// Linear address of the physical range, or null when it cannot be mapped.
[[nodiscard]] void* MapPhysical(uintptr_t physical, uint32_t length, void** handle);
int UnmapPhysical(void* handle, void* linear);

// A physical range mapped for the lifetime of the object, so that every path
// out of a look-up unmaps what it mapped.
class ScopedMapping {
public:
    ScopedMapping(uintptr_t physical, uint32_t length)
        : linear_(static_cast<uint8_t*>(MapPhysical(physical, length, &handle_)))
        , length_(length)
    {
    }
    ~ScopedMapping()
    {
        if (linear_)
            UnmapPhysical(handle_, linear_);
    }
    ScopedMapping(const ScopedMapping&) = delete;
    ScopedMapping& operator=(const ScopedMapping&) = delete;

    [[nodiscard]] explicit operator bool() const { return linear_ != nullptr; }
    [[nodiscard]] uint8_t* Data() const { return linear_; }
    [[nodiscard]] uint32_t Length() const { return length_; }

private:
    void* handle_ = nullptr;
    uint8_t* linear_;
    uint32_t length_;
};
