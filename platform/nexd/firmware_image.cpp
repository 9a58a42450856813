// NOTE: These loops run over the whole 16 MiB flash on every update; they
// are optimised in debug and sanitizer builds too, so those stay usable.
#pragma GCC optimize("O2")

#include "platform/nexd/firmware_image.h"

#include <algorithm>
#include <cstring>

namespace vboard::firmware {
namespace {

using fwupdate::kIdTag;
constexpr uint32_t kIdTagLength = sizeof(kIdTag) - 1;
constexpr uint32_t kIdBlockLength = 0x100;
constexpr uint32_t kTopSearchOffset = fwupdate::kIdSearchOffset;
constexpr uint32_t kTopSearchLength = fwupdate::kIdSearchLength;

// 0x38 bytes of fixed fields, one 8-byte block map entry and the 8 zero bytes that end the map.
constexpr uint32_t kVolumeHeaderLength = 0x48;
constexpr uint32_t kVolumeBlockSize = 0x1000;
// EFI_FIRMWARE_FILE_SYSTEM2_GUID {8C8CE578-8A3D-4F1C-9935-896185C32DD3}.
constexpr uint8_t kFileSystemGuid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                         0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr uint32_t kVolumeAttributes = 0x0004FEFF;

constexpr uint32_t kBsaBlockLength = 0x200;
constexpr uint32_t kRecordAreaHeaderLength = 8;

// The records of the default record area besides "SICF", in order.
struct RecordRow {
    char tag[4];
    // Payload bytes only; the 8 bytes of tag and length and the padding come on top.
    uint32_t length;
};
constexpr RecordRow kOtherRecords[] = {
    {{'O', 'E', 'M', 'D'}, 0x24}, // OEM data
    {{'S', 'M', 'B', 'I'}, 0x80}, // SMBIOS strings
    {{'L', 'O', 'G', 'O'}, 0x11}, // logo selection (odd length: padded to 4)
};
constexpr char kSicfTag[4] = {'S', 'I', 'C', 'F'};
constexpr uint32_t kSicfLength = 0x31;

// Deterministic filler standing in for compressed firmware code.
class Filler {
public:
    // A xorshift generator never leaves state 0, and the added constant keeps seed 0 away from it.
    // The multiplier is odd, so different seeds start from different states.
    explicit Filler(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) { }
    uint8_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return uint8_t(state_ >> 8);
    }
    void Fill(uint8_t* at, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
            at[i] = Next();
    }

private:
    uint32_t state_;
};

// Writes byte by byte, so the result is little-endian on any host and the target needs no
// alignment.
void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void Put16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Clears the header first: the upper half of the 64-bit length, the checksum field and the end of
// the block map all rely on being zero.
void WriteVolumeHeader(uint8_t* at, uint32_t length)
{
    std::memset(at, 0, kVolumeHeaderLength);
    std::memcpy(at + 0x10, kFileSystemGuid, sizeof kFileSystemGuid);
    Put32(at + 0x20, length);
    std::memcpy(at + kVolumeSignatureOffset, "_FVH", 4);
    Put32(at + 0x2C, kVolumeAttributes);
    Put16(at + 0x30, kVolumeHeaderLength);
    at[0x37] = 2; // revision
    // One map entry describes the whole volume, so the length should be a multiple of 4 KiB;
    // 0x200000 gives 0x200 blocks.
    Put32(at + 0x38, length / kVolumeBlockSize);
    Put32(at + 0x3C, kVolumeBlockSize);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < kVolumeHeaderLength; i += 2)
        sum = uint16_t(sum + (at[i] | at[i + 1] << 8));
    // Makes the header's 16-bit words add up to 0 modulo 0x10000: a sum of 0x1234 stores 0xEDCC.
    // The field must still be zero while the sum is taken, so any change to the header has to come
    // before the loop.
    Put16(at + 0x32, uint16_t(0x10000 - sum));
}

// The part of a region that holds content; the rest stays erased.
uint32_t BodyStart(const Region& region) { return region.offset + (region.volume ? kVolumeHeaderLength : 0); }
// About 70 percent of the region, with the division rounded down first: a length of 0x100000 ends
// the body at 0xB332F. A volume must be long enough for this to lie past its header, or the
// unsigned fill length wraps.
uint32_t BodyEnd(const Region& region) { return region.offset + region.length / 10 * 7; }

void WriteBsaBlock(uint8_t* image, uint32_t seed)
{
    uint8_t* at = image + kBsaBlockOffset;
    std::memcpy(at, "BSA_", 4);
    Put32(at + 4, kBsaBlockLength);
    Filler(0xB5A0 + seed).Fill(at + 8, kBsaBlockLength);
}

// Returns the position for the next record. The length field keeps the unpadded size while the
// position advances by the padded one: 0x11 is stored as 17 but takes 20 bytes after the 8-byte
// header. The caller makes sure there is room.
uint8_t* AppendRecord(uint8_t* at, const char tag[4], uint32_t length, uint32_t seed)
{
    std::memcpy(at, tag, 4);
    Put32(at + 4, length);
    uint32_t padded = (length + 3) & ~3u;
    std::memset(at + 8, 0, padded);
    Filler(seed).Fill(at + 8, length);
    return at + 8 + padded;
}

void WriteIdBlock(uint8_t* image)
{
    uint8_t* id = image + kIdBlockOffset;
    std::memset(id, 0, kIdBlockLength);
    std::memcpy(id, kIdTag, kIdTagLength);
    id[9] = 0x02; // block version
    std::memcpy(id + kIdModelOffset, kBoardModel, sizeof kBoardModel);
    std::memcpy(id + kIdCustomerOffset, kBoardCustomer, sizeof kBoardCustomer);
    std::memcpy(id + kIdProjectOffset, kProjectCode, fwupdate::kProjectCodeLength);
    std::memcpy(id + 112, "1203", 4);
    std::memcpy(id + 120, "03/04/2022", 10);
}

// Finds the block by its tag and not at the fixed offset, so it also works on an image that
// carries the block elsewhere in the last MiB.
bool SetText(std::vector<uint8_t>& image, uint32_t field, size_t room, const std::string& text)
{
    auto at = FindIdBlock(image);
    // One byte of the room is reserved for the terminating zero, so text as long as the room is
    // refused.
    if (!at || text.size() >= room)
        return false;
    // Clears the whole field first, so a shorter text leaves no tail of the old one.
    std::memset(image.data() + *at + field, 0, room);
    std::memcpy(image.data() + *at + field, text.data(), text.size());
    return true;
}

} // namespace

// Compares names exactly and returns a pointer into kRegions that the caller must not free, or
// null for an unknown name.
const Region* FindRegion(const std::string& name)
{
    for (const Region& region : kRegions) {
        if (name == region.name)
            return &region;
    }
    return nullptr;
}

std::vector<uint8_t> BuildDefaultImage()
{
    std::vector<uint8_t> image(kFlashSize, 0xFF);
    uint8_t* data = image.data();
    for (const Region& region : kRegions) {
        if (region.volume)
            WriteVolumeHeader(data + region.offset, region.length);
        if (region.id != fwupdate::Region::Gap)
            Filler(region.offset).Fill(data + BodyStart(region), BodyEnd(region) - BodyStart(region));
    }
    // Flash descriptor signature.
    Put32(data + 0x10, 0x0FF0A55A);
    WriteBsaBlock(data, 0);
    SetSicfRecords(image, 1, 0);
    WriteIdBlock(data);
    // Reset vector: a near jump back into the boot block.
    const uint8_t resetVector[] = {0x90, 0x90, 0xE9, 0x1B, 0xF0};
    std::memcpy(data + kFlashSize - 0x10, resetVector, sizeof resetVector);
    return image;
}

// Gives a region new, repeatable content for the seed. A volume's header is left alone, and its
// checksum stays valid because it covers the header only.
bool ChangeRegion(std::vector<uint8_t>& image, const Region& region, uint32_t seed)
{
    if (image.size() != kFlashSize)
        return false;
    uint8_t* data = image.data();
    // The added 1 makes even seed 0 differ from the default image, which seeds with the plain
    // offset.
    Filler(region.offset ^ (seed * 0x01000193u + 1)).Fill(data + BodyStart(region), BodyEnd(region) - BodyStart(region));
    // The filler may have run over the structures inside this region, so they are written again.
    // They use seed + 1 because the default image was built with 0.
    if (region.offset <= kBsaBlockOffset && kBsaBlockOffset < region.offset + region.length)
        WriteBsaBlock(data, seed + 1);
    if (region.offset <= kRecordAreaOffset && kRecordAreaOffset < region.offset + region.length)
        SetSicfRecords(image, 1, seed + 1);
    return true;
}

bool SetOutdated(std::vector<uint8_t>& image, bool outdated)
{
    auto at = FindIdBlock(image);
    if (!at)
        return false;
    image[*at + kIdOutdatedOffset] = outdated ? 1 : 0;
    return true;
}

bool SetModel(std::vector<uint8_t>& image, const std::string& model) { return SetText(image, kIdModelOffset, kIdCustomerOffset - kIdModelOffset, model); }

bool SetCustomer(std::vector<uint8_t>& image, const std::string& customer)
{
    return SetText(image, kIdCustomerOffset, kIdProjectOffset - kIdCustomerOffset, customer);
}

bool SetProjectCode(std::vector<uint8_t>& image, const std::string& code)
{
    auto at = FindIdBlock(image);
    if (!at || code.size() != 5)
        return false;
    std::memcpy(image.data() + *at + kIdProjectOffset, code.data(), 5);
    return true;
}

bool RemoveVolumeHeader(std::vector<uint8_t>& image, const Region& region)
{
    if (image.size() != kFlashSize || !region.volume)
        return false;
    // Erasing the signature alone is enough to stop the header being recognised; its other fields
    // stay.
    std::memset(image.data() + region.offset + kVolumeSignatureOffset, 0xFF, 4);
    return true;
}

bool RemoveIdBlock(std::vector<uint8_t>& image)
{
    bool removed = false;
    // Breaking the tag's first byte makes the next search pass over this block, so the loop ends
    // once every copy in the last MiB is gone.
    while (auto at = FindIdBlock(image)) {
        image[*at] = 0xFF;
        removed = true;
    }
    return removed;
}

// Rebuilds the whole record area, so earlier records do not survive. The image must already reach
// past the area. A count of 0 leaves only the other records.
void SetSicfRecords(std::vector<uint8_t>& image, unsigned count, uint32_t seed)
{
    uint8_t* area = image.data() + kRecordAreaOffset;
    std::memset(area, 0xFF, kRecordAreaSize);
    std::memcpy(area, "$RCA", 4);
    Put16(area + 4, 1); // area version
    Put16(area + 6, 0);
    uint8_t* next = area + kRecordAreaHeaderLength;
    unsigned sicfLeft = count;
    // One "SICF" record sits behind the others, where an update's merge puts
    // it; several are spread among them.
    for (const RecordRow& row : kOtherRecords) {
        next = AppendRecord(next, row.tag, row.length, row.length);
        // With count 2 the order is OEMD, SICF, SMBI, SICF, LOGO; with count 1 the single SICF
        // record is left to the loop after this one.
        if (sicfLeft > 0 && count > 1) {
            // count - sicfLeft is the record's index, starting at 0, so the SICF records of one
            // image are filled from different seeds.
            next = AppendRecord(next, kSicfTag, kSicfLength, 0x5C1F + seed + (count - sicfLeft));
            --sicfLeft;
        }
    }
    // Records that would run past the area are left out.
    constexpr uint32_t kSicfRecordSize = 8 + ((kSicfLength + 3) & ~3u);
    // Each record takes 8 + 52 = 60 bytes, as 0x31 is padded from 49 to 52. The bound is tested
    // before each append.
    for (; sicfLeft > 0 && next + kSicfRecordSize <= area + kRecordAreaSize; --sicfLeft)
        next = AppendRecord(next, kSicfTag, kSicfLength, 0x5C1F + seed + (count - sicfLeft));
}

std::optional<uint32_t> FindIdBlock(std::span<const uint8_t> image)
{
    if (image.size() < kFlashSize)
        return std::nullopt;
    const auto at = FindIdTag(image.subspan(kTopSearchOffset, kTopSearchLength));
    return at ? std::optional<uint32_t>(kTopSearchOffset + *at) : std::nullopt;
}

std::optional<uint32_t> FindIdTag(std::span<const uint8_t> top)
{
    if (top.size() < kTopSearchLength)
        return std::nullopt;
    for (uint32_t at = 0; at + kIdTagLength <= kTopSearchLength; ++at) {
        const void* dollar = std::memchr(top.data() + at, kIdTag[0], kTopSearchLength - kIdTagLength + 1 - at);
        if (!dollar)
            break;
        at = uint32_t(static_cast<const uint8_t*>(dollar) - top.data());
        if (std::memcmp(top.data() + at, kIdTag, kIdTagLength) == 0)
            return at;
    }
    return std::nullopt;
}

// Wraps a flash image in a capsule of fixed size. A shorter image leaves zeros behind it and a
// longer one is cut at kFlashSize.
std::vector<uint8_t> BuildCapsule(std::span<const uint8_t> image)
{
    std::vector<uint8_t> capsule(kCapsuleSize, 0);
    std::memcpy(capsule.data(), kCapsuleGuid, sizeof kCapsuleGuid);
    Put32(capsule.data() + 16, kCapsuleHeaderSize);
    Put32(capsule.data() + 20, kCapsuleFlags);
    Put32(capsule.data() + 24, kCapsuleSize);
    Put16(capsule.data() + 28, uint16_t(kCapsuleHeaderSize));
    std::memcpy(capsule.data() + kCapsuleDigestTagOffset, kCapsuleDigestTag, sizeof kCapsuleDigestTag);
    std::copy_n(image.begin(), std::min<size_t>(image.size(), kFlashSize), capsule.begin() + kCapsuleHeaderSize);
    // Computed last because the digest covers header fields and image alike. The result is used
    // without a test, so the fields written above must stay in line with what ReadCapsuleLayout
    // accepts.
    auto digest = ComputeCapsuleDigest(capsule);
    std::copy(digest->begin(), digest->end(), capsule.begin() + kCapsuleDigestOffset);
    return capsule;
}

std::optional<CapsuleLayout> ReadCapsuleHeader(std::span<const uint8_t> header)
{
    if (header.size() < kCapsuleHeaderSize || std::memcmp(header.data(), kCapsuleGuid, sizeof kCapsuleGuid) != 0)
        return std::nullopt;
    auto get32 = [&](size_t at) {
        return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16
            | uint32_t(header[at + 3]) << 24;
    };
    CapsuleLayout layout {get32(16), get32(24), uint32_t(header[28] | header[29] << 8)};
    if (layout.headerSize != kCapsuleHeaderSize || layout.imageSize != kCapsuleSize
        || uint64_t(layout.romOffset) + kFlashSize > layout.imageSize)
        return std::nullopt;
    return layout;
}

std::optional<CapsuleLayout> ReadCapsuleLayout(std::span<const uint8_t> capsule)
{
    auto layout = ReadCapsuleHeader(capsule);
    if (!layout || capsule.size() < layout->imageSize)
        return std::nullopt;
    return layout;
}

void CapsuleDigest::Feed(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (spoilt_ || offset != fed_ || (offset == 0 && !(layout_ = ReadCapsuleHeader(bytes)))) {
        spoilt_ = true;
        return;
    }
    if (offset == 0)
        std::copy_n(bytes.begin() + kCapsuleDigestOffset, carried_.size(), carried_.begin());
    fed_ += uint32_t(bytes.size());
    // The digested stretches of the capsule in order: the header's first
    // bytes, then the ROM image without the adapted areas.
    const uint64_t end = uint64_t(offset) + bytes.size();
    auto take = [&](uint64_t from, uint64_t to) {
        from = std::max<uint64_t>(from, offset);
        to = std::min(to, end);
        if (from < to)
            hash_.Update(bytes.subspan(from - offset, to - from));
    };
    take(0, kCapsuleDigestOffset);
    const uint64_t rom = layout_->romOffset;
    uint64_t at = 0;
    for (const auto& [areaOffset, length] : kUndigestedAreas) {
        take(rom + at, rom + areaOffset);
        at = areaOffset + length;
    }
    take(rom + at, rom + kFlashSize);
}

std::optional<Sha256::Digest> CapsuleDigest::Finish()
{
    if (spoilt_ || !layout_ || fed_ != layout_->imageSize)
        return std::nullopt;
    spoilt_ = true;
    return hash_.Finish();
}

bool CapsuleDigest::Matches()
{
    const auto digest = Finish();
    return digest && *digest == carried_;
}

std::optional<Sha256::Digest> ComputeCapsuleDigest(std::span<const uint8_t> capsule)
{
    auto layout = ReadCapsuleLayout(capsule);
    if (!layout)
        return std::nullopt;
    CapsuleDigest digest;
    digest.Feed(0, capsule.first(layout->imageSize));
    return digest.Finish();
}

// A capsule whose layout is refused has no digest and counts as not verified.
bool CapsuleVerifies(std::span<const uint8_t> capsule)
{
    auto digest = ComputeCapsuleDigest(capsule);
    return digest && std::equal(digest->begin(), digest->end(), capsule.begin() + kCapsuleDigestOffset);
}

// Returns a view into the caller's buffer, valid only as long as that buffer. It checks the layout
// but not the digest; CapsuleVerifies does that.
std::span<const uint8_t> CapsuleImage(std::span<const uint8_t> capsule)
{
    auto layout = ReadCapsuleLayout(capsule);
    if (!layout)
        return {};
    return capsule.subspan(layout->romOffset, kFlashSize);
}

} // namespace vboard::firmware
