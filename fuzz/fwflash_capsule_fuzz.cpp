// The update tool's own checks of a capsule file and of the images it reads:
// the capsule header (GUID, header size, declared size, ROM offset) in memory
// and through a capsule file read whole (a sparse file in /dev/shm), and the
// identification block of the capsule's ROM image and of the installed image.
//
// The input: an options byte (bit 0: also read the capsule from a file; bit 1:
// the installed image gets an identification block too), a size selector
// (bit 7: the capsule's size; bit 6: that size plus a signed 16-bit
// difference; else a small file of a 16-bit size), 32 header bytes, then for
// the capsule's ROM image and the installed image each: a 32-bit position
// (counted from the image's end, within its top 1 MiB and a little below),
// a length byte and the bytes placed there.
//
// The capsule and the installed image are buffers of exactly their size,
// reused: only the bytes an input placed are cleared after it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/standin/standin.h"
#include "tools/fwflash/veld_host.h"

using namespace fwflash;

namespace {

constexpr size_t kHeaderBytes = 32;
constexpr uint32_t kIdSearchOffset = 0xF00000;
// Positions reach a little below the searched top 1 MiB.
constexpr uint32_t kPlacementReach = 0x110000;

std::filesystem::path g_dir;
std::string g_file;

void RemoveDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

uint8_t* Capsule()
{
    static std::unique_ptr<uint8_t[]> capsule(new uint8_t[kCapsuleSize]());
    return capsule.get();
}

uint8_t* Installed()
{
    static std::unique_ptr<uint8_t[]> image(new uint8_t[kFlashSize]());
    return image.get();
}

// Bytes placed in a buffer, cleared again at the end of the input.
struct Placed {
    uint8_t* at = nullptr;
    size_t length = 0;
    void Clear() const
    {
        if (length)
            std::memset(at, 0, length);
    }
};

// Places the input's next bytes into image (of kFlashSize bytes, inside a
// buffer that ends at limit) at a position counted from the image's end.
Placed Place(fuzz::Reader& in, uint8_t* image, const uint8_t* limit)
{
    uint32_t const fromEnd = 1 + in.U32() % kPlacementReach;
    std::vector<uint8_t> bytes = in.Bytes(in.U8());
    Placed placed;
    placed.at = image + kFlashSize - fromEnd;
    size_t const room = size_t(limit - placed.at);
    placed.length = bytes.size() < room ? bytes.size() : room;
    if (placed.length)
        std::memcpy(placed.at, bytes.data(), placed.length);
    return placed;
}

// A found block lies in the searched area with its fields inside the image,
// and its texts are no longer than their fields.
void CheckIdBlock(const uint8_t* image)
{
    auto const id = ReadIdBlock(image);
    if (!id)
        return;
    if (id->offset < kIdSearchOffset || id->offset + 111 > kFlashSize || std::memcmp(image + id->offset, "$BOOTEFI$", 9) != 0)
        __builtin_trap();
    if (id->model.size() > 60 || id->customer.size() > 32 || id->project.size() > 5)
        __builtin_trap();
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length, off_t offset)
{
    while (length) {
        ssize_t const n = ::pwrite(fd, bytes, length, offset);
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
        offset += n;
    }
    return true;
}

// The capsule file: size bytes, sparse, with the header and the placed bytes
// of the capsule buffer; ReadCapsule must agree with the header check.
void FuzzFile(uint64_t size, const Placed& id, bool headerPasses)
{
    int const fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    const uint8_t* const capsule = Capsule();
    bool written = ::ftruncate(fd, off_t(size)) == 0
        && WriteAll(fd, capsule, size < kHeaderBytes ? size_t(size) : kHeaderBytes, 0);
    if (written && id.length && uint64_t(id.at - capsule) + id.length <= size)
        written = WriteAll(fd, id.at, id.length, off_t(id.at - capsule));
    ::close(fd);
    if (!written)
        std::abort();

    // The file is mapped under a lease where the file system grants one, so
    // an input does not cost 16 MiB of fresh pages.
    std::string error;
    const auto read = ReadCapsule(g_file, &error);
    bool const ok = read.has_value();
    if (ok != (size == kCapsuleSize && headerPasses) || ok == !error.empty())
        __builtin_trap(); // every refusal says why, and only a refusal does
    if (ok) {
        if (read->size() != kCapsuleSize || std::memcmp(read->data(), capsule, kHeaderBytes) != 0
            || (id.length && std::memcmp(read->data() + (id.at - capsule), id.at, id.length) != 0))
            __builtin_trap();
        CheckIdBlock(read->data() + RomOffset(*read));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = "/dev/shm/fuzz_fwflash_capsule.XXXXXX";
    if (!mkdtemp(dir.data()))
        std::abort();
    g_dir = dir;
    g_file = (g_dir / "capsule.cap").string();
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t const options = in.U8();
    uint8_t const selector = in.U8();
    uint64_t fileSize = kCapsuleSize;
    if (!(selector & 0x80))
        fileSize = selector & 0x40 ? uint64_t(int64_t(kCapsuleSize) + int16_t(in.U16())) : in.U16();

    uint8_t* const capsule = Capsule();
    std::vector<uint8_t> const header = in.Bytes(kHeaderBytes);
    if (!header.empty())
        std::memcpy(capsule, header.data(), header.size());

    // The ROM image where the header puts it, inside the capsule buffer.
    uint32_t const rom = RomOffset(capsule) < kCapsuleSize - kFlashSize ? RomOffset(capsule) : kCapsuleSize - kFlashSize;
    Placed const capsuleId = Place(in, capsule + rom, capsule + kCapsuleSize);

    std::string error;
    bool const passes = CheckCapsuleHeader(capsule, fileSize, "capsule.cap", &error);
    if (passes == !error.empty())
        __builtin_trap(); // every refusal says why, and only a refusal does
    if (passes && fileSize == kCapsuleSize) {
        if (RomOffset(capsule) != rom)
            __builtin_trap(); // a passing header keeps the ROM image inside the capsule
        CheckIdBlock(capsule + rom);
    }

    if (options & 1)
        FuzzFile(fileSize, capsuleId, passes);

    Placed installedId;
    if (options & 2) {
        installedId = Place(in, Installed(), Installed() + kFlashSize);
        CheckIdBlock(Installed());
    }

    capsuleId.Clear();
    installedId.Clear();
    std::memset(capsule, 0, header.size());
    return 0;
}
