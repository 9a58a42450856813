// The ACPI walk (RSDP scan, RSDT, the FADT fallback, ReadAcpiTable and the
// PM1a port) and the Name-object scans for RAMB (the mailbox discovery),
// KVBR and KTSB, over physical memory and a firmware-table service built
// from the fuzz input.
//
// The input: an options byte (bit 0: the firmware-table service exists), the
// service's answer (a 32-bit length and up to 65535 bytes it copies), the
// signature looked up (0 FACP, 1 DSDT, 2 FACS, else the next 32 bits), the
// size of the caller's buffer, then memory chunks until the input ends:
// base, size, the offset and length of the bytes placed in it, the bytes.
//
// The walk keeps what it found for the life of the library; the sources are
// compiled into this file so that each input starts from nothing found.
#include "common/acpi.cpp"
#include "plugin/hw/mailbox.cpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/standin/standin.h"
#include "fwupdate/name_object.h"

namespace {

constexpr uint32_t kMaxChunkSize = 0x40000;
constexpr uint32_t kMaxBufferSize = 0x1100;

std::vector<uint8_t> g_serviceBytes;
uint32_t g_serviceLength = 0;

uint32_t PLATFORM_KERNEL32_CALL FirmwareTable(uint32_t, uint32_t, void* buffer, uint32_t size)
{
    size_t const n = g_serviceBytes.size() < size ? g_serviceBytes.size() : size;
    if (n)
        std::memcpy(buffer, g_serviceBytes.data(), n);
    return g_serviceLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t const options = in.U8();
    g_serviceLength = in.U32();
    g_serviceBytes = in.Bytes(in.U16());
    uint32_t signature = 0;
    switch (in.U8()) {
    case 0: signature = acpi::kSignatureFacp; break;
    case 1: signature = acpi::kSignatureDsdt; break;
    case 2: signature = acpi::kSignatureFacs; break;
    default: signature = in.U32(); break;
    }
    uint32_t const bufferSize = in.U16() % kMaxBufferSize;
    while (!in.Empty()) {
        uintptr_t const base = in.U32();
        uint32_t const chunkSize = in.U32() % kMaxChunkSize;
        uint32_t const offset = in.U32();
        std::vector<uint8_t> bytes = in.Bytes(in.U16());
        std::vector<uint8_t> chunk(chunkSize, 0);
        for (size_t i = 0; i < bytes.size() && uint64_t(offset) + i < chunkSize; ++i)
            chunk[offset + i] = bytes[i];
        fuzz::AddChunk(base, std::move(chunk));
    }
    fuzz::SetFirmwareTable(options & 1 ? FirmwareTable : nullptr);

    g_rsdtAddress = 0;
    g_pm1aEventPort = 0;
    g_mailboxAddress = 0;
    g_smiCommandPort = 0;

    (void)FindAcpiTable(signature);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
    (void)ReadAcpiTable(signature, buffer.get(), bufferSize);
    (void)GetPm1aEventPort();
    (void)GetMailboxAddress();
    uint8_t kvbr[32];
    uint8_t ktsb[24];
    (void)fwupdate::DiscoverNameObject("KVBR", sizeof kvbr, kvbr);
    (void)fwupdate::DiscoverNameObject("KTSB", sizeof ktsb, ktsb);

    fuzz::EndInput();
    return 0;
}
