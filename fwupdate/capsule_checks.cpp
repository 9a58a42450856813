/*
 * Gates a firmware update and carries installed data into the new image. RunSecureChecks validates
 * the capsule and yields a pointer to the ROM image inside it; RunInstalledChecks compares the
 * identification block found in the flash with this board's constants, and can fall back on the
 * block in that new image. MergeRecordArea and CarryOverBsaBlock then work on matching areas of
 * equal size, rewriting the new one in place from the installed one. Both checks return early at
 * the first failure, with an error code that is 0 on success.
 */
#include "fwupdate/capsule_checks.h"

#include "common/bytes.h"
#include "fwupdate/flash_layout.h"
#include "fwupdate/messages.h"
#include "fwupdate/phys_buffer.h"
#include "fwupdate/smi_services.h"
#include "fwupdate/status_message.h"
#include "fwupdate/veld.h"

namespace fwupdate {
namespace {

// The identification tag as the byte search takes it: kIdTag, widened.
constexpr char16_t kIdTagWide[] = u"$BOOTEFI$";
constexpr uint32_t kIdTagLength = sizeof(kIdTag) - 1;
constexpr bool WideTagMatches()
{
    // The bound is inclusive so that the terminators are compared too.
    for (uint32_t i = 0; i <= kIdTagLength; ++i) {
        if (kIdTagWide[i] != char16_t(kIdTag[i]))
            return false;
    }
    return true;
}
// The size comparison stands first, so the tags are compared element by element only when both
// arrays have the same length.
static_assert(sizeof(kIdTagWide) / sizeof(char16_t) == sizeof(kIdTag) && WideTagMatches());
constexpr char16_t kBsaTag[] = u"BSA_";
constexpr uint32_t kBsaHeaderSize = 8;
constexpr uint32_t kRecordHeaderSize = 8;

constexpr uint8_t kVerifyModeStandard = 2;
constexpr uint8_t kVerifyModeStrict = 4;

uint16_t CallerCode() { return VELD_caller_code(VELD_caller_id); }

uint8_t CallerClass() { return VELD_caller_class(VELD_caller_id); }

// Which verification request a run sends: 0 for none, else the mode.
uint8_t VerificationMode(uint32_t flags, bool validation)
{
    // This flag wins over the rest: it requests strict mode even in a validation run, where other
    // callers may get 0.
    if (flags & VELD_FLAG_VERIFY_MODE4)
        return kVerifyModeStrict;
    if (validation)
        return CallerClass() == VELD_CALLER_DIRECT_WRITE_CLASS && CallerCode() != VELD_CALLER_FIRMWARE_VERIFIED
            ? kVerifyModeStandard
            : 0;
    return CallerCode() == VELD_CALLER_STRICT_TOOL ? kVerifyModeStrict : kVerifyModeStandard;
}

bool EndsAsFirmwareDrivenUpdate(uint32_t flags) { return VELD_firmware_driven(VELD_caller_id, flags) != 0; }

struct Record {
    // Offset of the record's header from the start of the area, not from the end of the area
    // header.
    uint32_t position;
    uint32_t size; // header, data and alignment bytes
    uint32_t tag;
};

// Walks the records of an area from behind its header. A record that would
// end beyond the area ends the walk, as the terminator tag does.
class RecordWalk {
public:
    RecordWalk(const uint8_t* area, uint32_t size) : area_(area), size_(size) { }

    [[nodiscard]] bool Next(Record& record)
    {
        // The sum is formed in 64 bits, so a position near the 32-bit limit cannot wrap and pass
        // the test.
        if (uint64_t(position_) + kRecordHeaderSize > size_)
            return false;
        uint32_t tag = LoadLe32(area_ + position_);
        if (tag == kRecordTagEnd)
            return false;
        // The stored length covers the data alone and is rounded up to a multiple of 4: a length
        // of 5 gives 8 + 8 = 16 bytes. Widening before the addition keeps a length such as
        // 0xFFFFFFFF from rounding to 0.
        uint64_t size = kRecordHeaderSize + ((uint64_t(LoadLe32(area_ + position_ + 4)) + 3) & ~uint64_t(3));
        if (position_ + size > size_)
            return false;
        record = {position_, uint32_t(size), tag};
        // The step is at least the 8 header bytes, so the walk moves on even over a record without
        // data.
        position_ += uint32_t(size);
        return true;
    }

private:
    const uint8_t* area_;
    uint32_t size_;
    uint32_t position_ = kRecordAreaHeaderSize;
};

int32_t FindTag(const uint8_t* data, uint32_t length, const char16_t* tag)
{
    return FindWideInBytes(data, length, tag);
}

} // namespace

// The returned image pointer refers to the capsule's own memory, so it is valid only as long as
// the capsule is. The pointer is null on every failure.
SecureCheckResult RunSecureChecks(uint8_t* capsule)
{
    const uint32_t flags = UpdateFlags();
    const bool validation = IsValidationRun();

    if (!IsSecureFlashCapable())
        return {VELD_ERR_SECURITY, false, nullptr};
    // The null test must come first, since the comparisons after it read from the capsule.
    if (!capsule || CompareBytes(capsule + kCapsuleGuidOffset, kCapsuleGuid, sizeof(kCapsuleGuid)) != 0
        || LoadLe32(capsule + kCapsuleHeaderSizeOffset) != kCapsuleHeaderSize) {
        SetMessage(messages::kFileFormat);
        return {VELD_ERR_FORMAT, false, nullptr};
    }
    const uint32_t imageSize = LoadLe32(capsule + kCapsuleImageSizeOffset);
    if (imageSize != kCapsuleImageSize) {
        SetMessage(messages::kSecureLoadFailed);
        return {VELD_ERR_SECURE_LOAD, false, nullptr};
    }
    // The ROM image must lie inside the capsule before anything reads it.
    const uint32_t romOffset = LoadLe16(capsule + kCapsuleRomOffsetOffset);
    if (romOffset + kFlashSize > imageSize) {
        SetMessage(messages::kFileFormat);
        return {VELD_ERR_FORMAT, false, nullptr};
    }
    if (validation && !SecureLoad(capsule, kCapsuleImageSize)) {
        SetMessage(messages::kSecureLoadFailed);
        return {VELD_ERR_SECURE_LOAD, false, nullptr};
    }
    // Mode 0 means no request is due, and the short circuit then skips the call and counts as a
    // pass.
    if (uint8_t mode = VerificationMode(flags, validation); mode != 0 && !RequestVerification(mode, imageSize)) {
        SetMessage(messages::kSecurityVerificationFailed);
        return {VELD_ERR_SECURITY, false, nullptr};
    }
    uint8_t* newImage = capsule + romOffset;
    if (!validation && EndsAsFirmwareDrivenUpdate(flags))
        return {0, true, newImage};
    return {0, false, newImage};
}

namespace {

const uint8_t* FindIdBlock(const uint8_t* image)
{
    // A tag so near the end that its fields would lie beyond the flash does not count.
    const uint32_t searchLength = kIdSearchLength - (kIdBlockExtent - kIdTagLength);
    // Shortening the search makes the last possible hit leave room for the whole block. With a
    // search area of 100 bytes, an extent of 30 and the 9-byte tag, 79 bytes are searched, so the
    // last hit starts at 70 and its block ends at 100.
    const int32_t found = FindTag(image + kIdSearchOffset, searchLength, kIdTagWide);
    return found < 0 ? nullptr : image + kIdSearchOffset + found;
}

bool CarriesBoardIdentity(const uint8_t* id)
{
    return CompareBytes(id + kIdProjectOffset, kProjectCode, kProjectCodeLength) == 0
        && CompareBytes(id + kIdModelOffset, kBoardModel, sizeof(kBoardModel)) == 0
        && CompareBytes(id + kIdCustomerOffset, kBoardCustomer, sizeof(kBoardCustomer)) == 0;
}

} // namespace

uint32_t RunInstalledChecks(const uint8_t* flash, const uint8_t* newImage, bool interrupted)
{
    const uint32_t flags = UpdateFlags();
    const uint8_t* id = FindIdBlock(flash);
    // An update interrupted while the identification block was erased left
    // none: the capsule's own block stands in, if it is this board's.
    if (!id && interrupted && newImage) {
        // The substitute must carry this board's identity even when the flags skip the identity
        // comparisons below.
        const uint8_t* own = FindIdBlock(newImage);
        if (own && CarriesBoardIdentity(own))
            id = own;
    }
    if (!id)
        return VELD_ERR_NO_ID_BLOCK;

    // Skipping identity also skips the volume signatures and the outdated mark, but an
    // identification block must still have been found.
    const bool checkIdentity = (flags & VELD_FLAG_SKIP_IDENTITY) == 0;
    if (checkIdentity) {
        if (CompareBytes(id + kIdProjectOffset, kProjectCode, kProjectCodeLength) != 0)
            return VELD_ERR_PROJECT_MISMATCH;
        if (CompareBytes(id + kIdModelOffset, kBoardModel, sizeof(kBoardModel)) != 0)
            return VELD_ERR_MODEL_MISMATCH;
        if (CompareBytes(id + kIdCustomerOffset, kBoardCustomer, sizeof(kBoardCustomer)) != 0)
            return VELD_ERR_CUSTOMER_MISMATCH;
        if ((flags & VELD_FLAG_PARTIAL) && !(flags & VELD_FLAG_SKIP_VOLUME_CHECK)) {
            for (Region region : kVolumeRegions) {
                if (CompareBytes(flash + OffsetOf(region) + kVolumeSignatureOffset, kVolumeSignature, sizeof(kVolumeSignature)) != 0)
                    return VELD_ERR_VOLUME_HEADER;
            }
        }
    }
    SetMessage(messages::kImageOutdated);
    if (checkIdentity && id[kIdOutdatedOffset] != 0)
        return VELD_ERR_OUTDATED;
    return 0;
}

// Returns true only when newArea has been rewritten; on false it is untouched. The optional
// noScratch tells a failed allocation from the other reasons for false.
bool MergeRecordArea(uint8_t* newArea, const uint8_t* installedArea, uint32_t size, bool* noScratch)
{
    if (noScratch)
        *noScratch = false;
    if (size < kRecordAreaHeaderSize)
        return false;
    Record newSicf = {};
    bool found = false;
    RecordWalk newWalk(newArea, size);
    for (Record record; newWalk.Next(record);) {
        if (record.tag == kRecordTagSicf) {
            newSicf = record;
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    PhysBuffer scratch;
    if (!AllocateAndMap(scratch, size)) {
        if (noScratch)
            *noScratch = true;
        return false;
    }
    // Whatever the copied records do not cover stays 0xFF, as in erased flash.
    FillBytes(scratch.linear, 0xFF, size);
    CopyBytes(scratch.linear, installedArea, kRecordAreaHeaderSize);
    uint32_t next = kRecordAreaHeaderSize;
    RecordWalk installedWalk(installedArea, size);
    for (Record record; installedWalk.Next(record);) {
        // Installed records with this tag are dropped, because the one from the new area takes
        // their place at the end.
        if (record.tag == kRecordTagSicf)
            continue;
        // Kept records come from an area of the same size, so they always fit.
        CopyBytes(scratch.linear + next, installedArea + record.position, record.size);
        next += record.size;
    }
    // A new record that does not fit behind the kept ones leaves the area as it is.
    const bool fits = uint64_t(next) + newSicf.size <= size;
    // For a size of 100 with 80 bytes used, a 20-byte record still fits and a 24-byte one does
    // not.
    if (fits) {
        CopyBytes(scratch.linear + next, newArea + newSicf.position, newSicf.size);
        CopyBytes(newArea, scratch.linear, size);
    }
    // Reached whether or not the record fitted, so the scratch memory is given back on both paths.
    Release(scratch);
    return fits;
}

// Copies only the payload behind the 8-byte header of tag and length; the new header stays. A
// missing tag, differing lengths or a block crossing the end leaves newArea unchanged, without a
// report to the caller.
void CarryOverBsaBlock(uint8_t* newArea, const uint8_t* installedArea, uint32_t size)
{
    const int32_t installed = FindTag(installedArea, size, kBsaTag);
    if (installed < 0)
        return;
    const int32_t fresh = FindTag(newArea, size, kBsaTag);
    if (fresh < 0)
        return;
    // Both headers must lie inside their areas before the length fields at offset 4 are read.
    if (uint64_t(installed) + kBsaHeaderSize > size || uint64_t(fresh) + kBsaHeaderSize > size)
        return;
    const uint32_t length = LoadLe32(installedArea + installed + 4);
    if (LoadLe32(newArea + fresh + 4) != length)
        return;
    // Neither copy may reach beyond its area.
    if (uint64_t(installed) + kBsaHeaderSize + length > size || uint64_t(fresh) + kBsaHeaderSize + length > size)
        return;
    CopyBytes(newArea + fresh + kBsaHeaderSize, installedArea + installed + kBsaHeaderSize, length);
}

} // namespace fwupdate
