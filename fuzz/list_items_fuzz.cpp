// The list-valued item inputs on the default virtual board (created in a
// temporary directory): the multi-source switch, the adaptive-voltage pair
// lists of the three internal-voltage items and the EQ switch data, with
// fuzzed data and dataSize.
//
// The input: the operation, the record's value, dataSize, a flag for a null
// data pointer, then the data bytes. The host's buffer holds exactly
// dataSize bytes, so that a read or write beyond them is an
// AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/standin/standin.h"
#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/control.h"
#include "plugin/core/item_builder.h"
#include "plugin/core/item_chains.h"
#include "plugin/core/item_records.h"
#include "plugin/core/item_slots.h"

namespace {

constexpr uint32_t kMaxDataSize = 512;

struct Operation {
    unsigned slot;
    bool set;
};

constexpr Operation kOperations[] = {
    { ItemSlotOf(0x040D002B), false }, // multi-source switch
    { ItemSlotOf(0x040D002B), true },
    { ItemSlotOf(0x030D0012), false }, // core internal voltage
    { ItemSlotOf(0x030D0012), true },
    { ItemSlotOf(0x030D0022), false }, // system agent
    { ItemSlotOf(0x030D0022), true },
    { ItemSlotOf(0x030D0023), false }, // L2
    { ItemSlotOf(0x030D0023), true },
    { ItemSlotOf(0x040D007D), true }, // EQ switches
    { ItemSlotOf(0x040D006D), true },
    { ItemSlotOf(0x040D005D), true },
    { ItemSlotOf(0x040D006D), false },
};

} // namespace

namespace {

std::string g_boardDir;

void RemoveBoard()
{
    vboard::CloseBoard();
    std::error_code ignored;
    std::filesystem::remove_all(g_boardDir, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz_list_items.XXXXXX").string();
    if (!mkdtemp(dir.data()))
        std::abort();
    g_boardDir = dir;
    std::atexit(RemoveBoard);
    std::string error;
    if (!vboard::CreateBoard(dir, "", &error) || !vboard::UseBoard(dir, &error))
        std::abort();
    BuildAllItems();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The plug-in's trace lines of one input are of no use to the next.
    kernel32::ClearDebugOutput();
    fuzz::Reader in(data, size);
    Operation const& op = kOperations[in.U8() % (sizeof kOperations / sizeof kOperations[0])];
    int32_t const value = static_cast<int32_t>(in.U32());
    uint32_t const dataSize = in.U16() % (kMaxDataSize + 1);
    bool const nullData = in.U8() & 1;

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[dataSize]);
    std::memset(buffer.get(), 0xEE, dataSize);
    for (uint32_t i = 0; i < dataSize && !in.Empty(); ++i)
        buffer[i] = in.U8();

    ITEM_STATUS status = {};
    status.value = value;
    status.dataSize = dataSize;
    status.data = nullData ? nullptr : reinterpret_cast<uint32_t*>(buffer.get());
    if (op.set)
        item_builder::RunSet(op.slot, &status);
    else
        item_builder::RunGet(op.slot, &status);
    // A get reports no more data than the host's buffer holds.
    if (!op.set && status.status == STS_SUCCESS && status.data && status.dataSize > dataSize)
        __builtin_trap();
    return 0;
}
