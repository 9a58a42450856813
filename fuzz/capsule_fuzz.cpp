// The checks an update runs on the capsule and the installed image, the
// record-area merge and the "BSA_" carry-over, on fuzzed bytes. The firmware's
// secure-flash answers come from the input as well.
//
// The input: update flags, caller id, the secure-load chunk the firmware
// refuses (0xFF: none), the verification result, 32 bytes of capsule header,
// an options byte (bit 0: the installed volumes carry their headers), the
// identification block's distance from the flash end and its bytes, then for
// the record area and the "BSA_" area each: a size selector, the new area's
// bytes and the installed area's bytes (both padded with 0xFF to the size),
// and last a byte whose bit 0 runs the installed checks once more as for an
// interrupted update, with no block in the installed image and one in the
// capsule's image: its distance from the image end, a length byte, its bytes.
// The areas are buffers of exactly their size, so that a read or write
// beyond one is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/standin/standin.h"
#include "fwupdate/capsule_checks.h"
#include "fwupdate/flash_layout.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/smi_services.h"
#include "fwupdate/veld.h"

using namespace fwupdate;

namespace {

constexpr uint8_t kAcceptAll = 0xFF;

uint8_t g_refuseChunk = kAcceptAll;
uint8_t g_verifyResult = 0;
uint32_t g_chunk = 0;
// The secure buffers (allocated and mapped) the library keeps for the process.
size_t g_keptAllocations = 0;
size_t g_keptMappings = 0;

uint8_t* Request(const uint32_t regs[7], uint32_t length)
{
    return fuzz::AllocatedBytes(regs[1] | (uintptr_t(regs[2]) << 32), length);
}

void Smi(uint8_t command, const uint32_t regs[7])
{
    switch (command) {
    case kSmiSecureCapability:
        if (uint8_t* buffer = Request(regs, 2))
            buffer[0] = buffer[1] = 1;
        break;
    case kSmiSecureLoad:
        if (uint8_t* bytes = Request(regs, sizeof(LoadRequest))) {
            auto* request = reinterpret_cast<LoadRequest*>(bytes);
            request->state = g_refuseChunk != kAcceptAll && g_chunk == g_refuseChunk % 4 ? 1 : 0;
            ++g_chunk;
        }
        break;
    case kSmiSecureVerify:
        if (uint8_t* bytes = Request(regs, sizeof(VerificationRequest)))
            reinterpret_cast<VerificationRequest*>(bytes)->result = g_verifyResult;
        break;
    default:
        break;
    }
}

uint8_t* Capsule()
{
    static std::unique_ptr<uint8_t[]> capsule(new uint8_t[kCapsuleImageSize]());
    return capsule.get();
}

uint8_t* Flash()
{
    static std::unique_ptr<uint8_t[]> flash(new uint8_t[kFlashSize]());
    return flash.get();
}

void CopyIn(uint8_t* to, const std::vector<uint8_t>& bytes, size_t n)
{
    if (n)
        std::memcpy(to, bytes.data(), n);
}

// An area of exactly size bytes: the given bytes, then 0xFF.
std::unique_ptr<uint8_t[]> Area(const std::vector<uint8_t>& bytes, uint32_t size)
{
    std::unique_ptr<uint8_t[]> area(new uint8_t[size]);
    std::memset(area.get(), 0xFF, size);
    CopyIn(area.get(), bytes, bytes.size() < size ? bytes.size() : size);
    return area;
}

uint32_t AreaSize(fuzz::Reader& in, uint32_t full)
{
    uint8_t const selector = in.U8();
    return selector & 0x80 ? full : in.U32() % (full + 1);
}

void FuzzRecordArea(fuzz::Reader& in)
{
    uint32_t const size = AreaSize(in, kRecordArea.length);
    auto fresh = Area(in.Bytes(in.U16()), size);
    auto installed = Area(in.Bytes(in.U16()), size);
    std::vector<uint8_t> before(fresh.get(), fresh.get() + size);
    bool const merged = MergeRecordArea(fresh.get(), installed.get(), size);
    // Either the installed header leads the merged area, or the new area is untouched.
    if (merged ? std::memcmp(fresh.get(), installed.get(), kRecordAreaHeaderSize) != 0
               : size != 0 && std::memcmp(fresh.get(), before.data(), size) != 0)
        __builtin_trap();
}

void FuzzBsaArea(fuzz::Reader& in)
{
    uint32_t const size = AreaSize(in, kBsaArea.length);
    auto fresh = Area(in.Bytes(in.U16()), size);
    auto installed = Area(in.Bytes(in.U16()), size);
    CarryOverBsaBlock(fresh.get(), installed.get(), size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool const ready = [] {
        fuzz::SetSmiHandler(Smi);
        SetRunState(0, 0);
        // The secure buffers and the capability are set up once per process.
        if (!SetUpSecureBuffers() || !IsSecureFlashCapable())
            __builtin_trap();
        g_keptAllocations = fuzz::AllocationCount();
        g_keptMappings = fuzz::MappingCount();
        return true;
    }();
    (void)ready;

    fuzz::Reader in(data, size);
    SetRunState(in.U32(), 0);
    VELD_caller_id = static_cast<int32_t>(in.U32());
    g_refuseChunk = in.U8();
    g_verifyResult = in.U8();
    g_chunk = 0;

    uint8_t* const capsule = Capsule();
    std::vector<uint8_t> header = in.Bytes(32);
    CopyIn(capsule, header, header.size());
    SecureCheckResult const secure = RunSecureChecks(capsule);
    if (secure.status == 0 && (secure.newImage < capsule || secure.newImage + kFlashSize > capsule + kCapsuleImageSize))
        __builtin_trap(); // the ROM image must lie inside the capsule
    std::memset(capsule, 0, header.size());

    uint8_t* const flash = Flash();
    uint8_t const options = in.U8();
    uint32_t const fromEnd = 1 + in.U16() % kIdSearchLength;
    std::vector<uint8_t> id = in.Bytes(in.U8());
    uint8_t* const idAt = flash + kFlashSize - fromEnd;
    size_t const idLength = id.size() < fromEnd ? id.size() : fromEnd;
    CopyIn(idAt, id, idLength);
    if (options & 1) {
        for (Region region : kVolumeRegions)
            std::memcpy(flash + OffsetOf(region) + kVolumeSignatureOffset, kVolumeSignature, sizeof kVolumeSignature);
    }
    (void)RunInstalledChecks(flash);
    std::memset(idAt, 0, idLength);
    for (Region region : kVolumeRegions)
        std::memset(flash + OffsetOf(region) + kVolumeSignatureOffset, 0, sizeof kVolumeSignature);

    FuzzRecordArea(in);
    FuzzBsaArea(in);

    // An interrupted update left the installed image without its block: the
    // capsule's own block stands in when it is this board's.
    if (in.U8() & 1) {
        uint8_t* const image = capsule + (kCapsuleImageSize - kFlashSize);
        uint32_t const ownFromEnd = 1 + in.U16() % kIdSearchLength;
        std::vector<uint8_t> own = in.Bytes(in.U8());
        uint8_t* const ownAt = image + kFlashSize - ownFromEnd;
        size_t const ownLength = own.size() < ownFromEnd ? own.size() : ownFromEnd;
        CopyIn(ownAt, own, ownLength);
        (void)RunInstalledChecks(flash, image, true);
        std::memset(ownAt, 0, ownLength);
    }

    fuzz::EndInput(g_keptAllocations, g_keptMappings);
    return 0;
}
