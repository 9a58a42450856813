// SmbusTransfer against a controller whose every status, byte count and data
// byte comes from the fuzz input. The input: kind, count, PEC flag, the bytes
// a write sends, then the controller's answers in the order they are read.
// The caller's buffer holds count bytes (32 for a block read), as the
// interface asks, and a successful read is used as a caller would.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/standin/standin.h"
#include "plugin/hw/access_result.h"
#include "plugin/hw/smbus.h"

namespace {

constexpr uint16_t kBase = 0xEFA0;
// The answer once the input is used up: a device error, which ends every wait.
constexpr uint8_t kExhausted = 0x04;

fuzz::Reader* g_answers = nullptr;

uint32_t ReadPort(uint16_t port, uint8_t)
{
    switch (port - kBase) {
    case 0: // host status
    case 5: // data 0: the block count
    case 7: // block data
        return g_answers->Empty() ? kExhausted : g_answers->U8();
    default:
        return 0;
    }
}

void WritePort(uint16_t, uint32_t, uint8_t) { }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    uint32_t const kind = in.U8() % 10;
    uint32_t count = in.U8() % 41;
    bool const pec = in.U8() & 1;

    uint32_t const n = count > kSmbusMaxBlock ? kSmbusMaxBlock : count;
    size_t const capacity = kind == SMBUS_BLOCK_READ ? kSmbusMaxBlock : (n ? n : 1);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    for (size_t i = 0; i < capacity; ++i)
        buffer[i] = in.U8();

    g_answers = &in;
    fuzz::SetPortHandlers(ReadPort, WritePort);
    uint32_t const result = SmbusTransfer(kBase, 0x20, 0x99, kind, pec, &count, buffer.get());
    g_answers = nullptr;

    if (result == ACCESS_SUCCESS && (kind == SMBUS_BLOCK_READ || kind == SMBUS_BLOCK_WRITE)) {
        // The count handed back says how many bytes of the buffer hold the block.
        if (count > kSmbusMaxBlock)
            __builtin_trap();
        volatile uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i)
            sum = sum + buffer[i];
    }
    return 0;
}
