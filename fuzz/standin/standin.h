// A fuzz-only stand-in for the NEXD and kernel32 imports, linked instead of
// libNEXD: physical memory is a set of chunks built from the fuzz input, each
// mapping is a copy of exactly the mapped length (so a read past it is an
// AddressSanitizer report), allocated physical memory is one exact-size
// buffer that every mapping of it shares, and ports and SMIs go to the
// target's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/platform.h"

namespace fuzz {

// Little-endian fields from the front of the fuzz input; zeros once it is used up.
class Reader {
public:
    Reader(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }

    [[nodiscard]] bool Empty() const { return at_ >= size_; }
    [[nodiscard]] size_t Left() const { return size_ - at_; }
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    // Up to n bytes, fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t n)
    {
        if (n > Left())
            n = Left();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Physical memory: bytes placed at base; a mapping succeeds when its whole
// range lies in one chunk (or one allocation).
void AddChunk(uintptr_t base, std::vector<uint8_t> bytes);
// Drops every chunk; traps when more mappings are open or more allocations
// held than the ones kept for the process.
void EndInput(size_t keepAllocations = 0, size_t keepMappings = 0);
[[nodiscard]] size_t AllocationCount();
[[nodiscard]] size_t MappingCount();
// The linear bytes of allocated physical memory (for SMI handlers), or null.
[[nodiscard]] uint8_t* AllocatedBytes(uintptr_t physical, uint32_t length);

using PortReadHandler = uint32_t (*)(uint16_t port, uint8_t size);
using PortWriteHandler = void (*)(uint16_t port, uint32_t value, uint8_t size);
using SmiHandler = void (*)(uint8_t command, const uint32_t regs[7]);
void SetPortHandlers(PortReadHandler read, PortWriteHandler write);
void SetSmiHandler(SmiHandler handler);
// The function GetProcAddress hands out for GetSystemFirmwareTable; null: none.
void SetFirmwareTable(GetSystemFirmwareTableFn function);

} // namespace fuzz
