/*
 * Turns a physical address into a single volatile load or store through a short-lived page
 * mapping. The PCI functions only compute an address and pass it to the physical function of the
 * same width, which picks the template instance; result codes come back unchanged. Nothing is held
 * between calls, so a read followed by a write is not atomic.
 */
#include "plugin/hw/register_access.h"

#include "common/io.h"

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPageMask = kPageSize - 1;

template <class T>
uint32_t PhysRead(uint32_t address, T* out)
{
    uint32_t const offset = address & kPageMask;
    // Only one page gets mapped, so the access must end inside it: a dword at offset 0xFFC fits,
    // one at 0xFFD would need 4097 bytes and is refused.
    if (offset + sizeof(T) > kPageSize)
        return ACCESS_INVALID_PARAMETER;
    // The mapping starts on a page boundary and the offset is added back: 0xE06E0701 maps
    // 0xE06E0000 and reads at 0x701.
    ScopedMapping page(address & ~kPageMask, kPageSize);
    if (!page)
        return ACCESS_INVALID_PARAMETER;
    *out = *reinterpret_cast<volatile const T*>(page.Data() + offset);
    return ACCESS_SUCCESS;
}

template <class T>
uint32_t PhysWrite(uint32_t address, T value)
{
    uint32_t const offset = address & kPageMask;
    if (offset + sizeof(T) > kPageSize)
        return ACCESS_INVALID_PARAMETER;
    ScopedMapping page(address & ~kPageMask, kPageSize);
    if (!page)
        return ACCESS_INVALID_PARAMETER;
    *reinterpret_cast<volatile T*>(page.Data() + offset) = value;
    return ACCESS_SUCCESS;
}

} // namespace

uint32_t PhysReadByte(uint32_t address, uint8_t* out) { return PhysRead(address, out); }
uint32_t PhysReadWord(uint32_t address, uint16_t* out) { return PhysRead(address, out); }
uint32_t PhysReadDword(uint32_t address, uint32_t* out) { return PhysRead(address, out); }
uint32_t PhysWriteByte(uint32_t address, uint8_t value) { return PhysWrite(address, value); }
uint32_t PhysWriteWord(uint32_t address, uint16_t value) { return PhysWrite(address, value); }
uint32_t PhysWriteDword(uint32_t address, uint32_t value) { return PhysWrite(address, value); }

// Bus 0, device 31, function 4, register 0x20 gives 0xC00FC020.
uint32_t PciReadByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t* out)
{
    return PhysReadByte(PciConfigAddress(bus, device, function, reg), out);
}

uint32_t PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t* out)
{
    return PhysReadWord(PciConfigAddress(bus, device, function, reg), out);
}

uint32_t PciReadDword(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t* out)
{
    return PhysReadDword(PciConfigAddress(bus, device, function, reg), out);
}

uint32_t PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t value)
{
    return PhysWriteByte(PciConfigAddress(bus, device, function, reg), value);
}

uint32_t PciWriteWord(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t value)
{
    return PhysWriteWord(PciConfigAddress(bus, device, function, reg), value);
}

uint32_t PciWriteDword(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value)
{
    return PhysWriteDword(PciConfigAddress(bus, device, function, reg), value);
}

void DelayMs(uint32_t n)
{
    uint32_t const end = GetTickCount() + n;
    // The entry tick may be partly spent, so equality keeps waiting: n = 1 from tick 1000 ends at
    // 1002.
    while (GetTickCount() <= end) {
    }
}
