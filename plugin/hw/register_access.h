// Platform register access: bytes, words and dwords of physical memory,
// PCI configuration registers through the memory-mapped configuration space,
// model-specific registers, and the millisecond busy wait.
//
// Every physical or PCI access maps the page it touches, makes one access of
// its width and releases the page again; nothing is cached.
#pragma once

#include <stdint.h>

#include "common/platform.h"
#include "plugin/hw/access_result.h"

// Physical memory. A failed mapping answers ACCESS_INVALID_PARAMETER and
// leaves out untouched. A word or dword must not run past the end of its
// page; such an access is refused the same way.
[[nodiscard]] uint32_t PhysReadByte(uint32_t address, uint8_t* out);
[[nodiscard]] uint32_t PhysReadWord(uint32_t address, uint16_t* out);
[[nodiscard]] uint32_t PhysReadDword(uint32_t address, uint32_t* out);
uint32_t PhysWriteByte(uint32_t address, uint8_t value);
uint32_t PhysWriteWord(uint32_t address, uint16_t value);
uint32_t PhysWriteDword(uint32_t address, uint32_t value);

// The memory-mapped PCI configuration space starts at this fixed address.
inline constexpr uint32_t kPciConfigBase = 0xC0000000u;

[[nodiscard]] constexpr uint32_t PciConfigAddress(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg)
{
    return kPciConfigBase | (uint32_t { bus } << 20) | (uint32_t { device } << 15) | (uint32_t { function } << 12)
        | reg;
}

// PCI configuration registers: the physical operation of the same width at
// PciConfigAddress. A function that does not exist reads as the hardware
// answers (all ones); callers test the values.
[[nodiscard]] uint32_t PciReadByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t* out);
[[nodiscard]] uint32_t PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t* out);
[[nodiscard]] uint32_t PciReadDword(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t* out);
uint32_t PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t value);
uint32_t PciWriteWord(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t value);
uint32_t PciWriteDword(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value);

// Model-specific registers used by the items.
enum : uint32_t {
    MSR_PLATFORM_INFO = 0xCE,
    MSR_OC_MAILBOX = 0x150,
    MSR_FLEX_RATIO = 0x194,
    MSR_MISC_ENABLE = 0x1A0,
    MSR_TURBO_RATIO_LIMIT = 0x1AD,
    MSR_RING_RATIO_LIMIT = 0x620,
    MSR_TURBO_RATIO_LIMIT_EFFICIENT = 0x650,
};

// The register's 64-bit value. The driver reports no failure the callers
// could act on; a register it cannot read yields what it left in the buffer (0).
[[nodiscard]] inline uint64_t ReadMsr(uint32_t index)
{
    uint32_t halves[2] = { 0, 0 };
    NEXD_ReadMSR(index, halves);
    return (uint64_t { halves[1] } << 32) | halves[0];
}

inline void WriteMsr(uint32_t index, uint64_t value)
{
    uint32_t halves[2] = { static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32) };
    NEXD_WriteMSR(index, halves);
}

// Bits [low, low + width) of a register value.
[[nodiscard]] constexpr uint32_t RegisterBits(uint64_t value, unsigned low, unsigned width)
{
    return static_cast<uint32_t>((value >> low) & ((uint64_t { 1 } << width) - 1));
}

// Returns once the tick count exceeds its value at entry plus n. A busy wait:
// at least n ms, often one tick more; near the counter's wrap-around it can
// end early.
void DelayMs(uint32_t n);
