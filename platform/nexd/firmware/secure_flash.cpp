/*
 * Takes a firmware capsule in chunks through SMI handlers, checks it, and writes it to the SPI
 * flash at a later reset. Load stages each chunk and feeds the same bytes to a running digest;
 * Verify then judges the digest and the identification block, and may mark the capsule as pending
 * in CMOS. Reset acts on that mark, which ties the steps together across power cycles. While
 * unwritten_ is set the handed-over capsule exists only in staging memory, so the destructor saves
 * it to the board directory for a later Reset to find.
 */
#include "platform/nexd/firmware/secure_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#if !defined(_WIN32)
#    include <sys/mman.h>
#    include <sys/sendfile.h>
#    include <unistd.h>
#endif

#include "platform/nexd/description.h"
#include "platform/nexd/devices/cmos.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"

namespace vboard {
namespace {

constexpr uint32_t kCapabilityAnswerLength = 4;
// Version 1.1, read-back policy (filled in), SHA-256.
constexpr uint8_t kCapabilityAnswer[kCapabilityAnswerLength] = {0x01, 0x01, 0x00, 0x01};
constexpr uint32_t kVerifyConstant = fwupdate::kVerificationConstant;
constexpr uint8_t kRefused = 1;

// ecx is the high half and ebx the low: ecx 1 with ebx 0x2000 gives 0x100002000. The widening must
// come before the shift, or the high half would be lost.
uint64_t RequestAddress(const SmiContext& context) { return uint64_t(context.regs.ecx) << 32 | context.regs.ebx; }

// The identification block's identity fields: offset from the tag and room.
struct IdField {
    uint32_t offset;
    uint32_t room;
    bool text; // zero-terminated within its room; else compared over the whole room
};
// A text field's room runs up to the next field's offset, so the offsets must keep the order
// model, customer, project. In another order the unsigned subtraction would wrap to a huge room.
constexpr IdField kIdFields[] = {
    {firmware::kIdModelOffset, firmware::kIdCustomerOffset - firmware::kIdModelOffset, true},
    {firmware::kIdCustomerOffset, firmware::kIdProjectOffset - firmware::kIdCustomerOffset, true},
    {firmware::kIdProjectOffset, fwupdate::kProjectCodeLength, false},
};

// The view points into the block, which must outlive it. A text field that fills its room needs no
// terminator, and bytes after a terminator do not count in a comparison.
std::string_view FieldOf(const uint8_t* block, const IdField& field)
{
    const char* at = reinterpret_cast<const char*>(block + field.offset);
    return field.text ? std::string_view(at, strnlen(at, field.room)) : std::string_view(at, field.room);
}

// The board's own identification block, for a flash that has lost its own.
std::vector<uint8_t> BoardIdentity()
{
    // Laid out from the tag like a block found in flash, but the tag bytes stay zero:
    // IdentityMatches compares just the fields of kIdFields.
    std::vector<uint8_t> block(fwupdate::kIdBlockExtent, 0);
    std::memcpy(block.data() + firmware::kIdModelOffset, firmware::kBoardModel, sizeof firmware::kBoardModel);
    std::memcpy(block.data() + firmware::kIdCustomerOffset, firmware::kBoardCustomer, sizeof firmware::kBoardCustomer);
    std::memcpy(block.data() + firmware::kIdProjectOffset, firmware::kProjectCode, fwupdate::kProjectCodeLength);
    return block;
}

} // namespace

SecureFlash::Staging::~Staging()
{
#if !defined(_WIN32)
    if (fd_ >= 0)
        ::close(fd_);
#endif
}

#if defined(_WIN32)
bool SecureFlash::Staging::Write(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (uint64_t(offset) + bytes.size() > kCapsuleSize)
        return false;
    // Allocated at the first write and kept for later capsules. The bytes start uninitialized,
    // which is why VerifyStaged insists that the whole capsule has been staged before it reads
    // them.
    if (!bytes_)
        bytes_.reset(new (std::nothrow) uint8_t[kCapsuleSize]);
    if (bytes_)
        std::copy(bytes.begin(), bytes.end(), bytes_.get() + offset);
    return bytes_ != nullptr;
}

bool SecureFlash::Staging::Read(uint32_t offset, std::span<uint8_t> out) const
{
    if (!bytes_ || uint64_t(offset) + out.size() > kCapsuleSize)
        return false;
    std::copy_n(bytes_.get() + offset, out.size(), out.begin());
    return true;
}

bool SecureFlash::Staging::Save(BoardDir& dir, const std::string& name) const
{
    return bytes_ && dir.WriteFile(name, std::span<const uint8_t>(bytes_.get(), kCapsuleSize));
}
#else
bool SecureFlash::Staging::Write(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (uint64_t(offset) + bytes.size() > kCapsuleSize)
        return false;
    // The memory file is created at the first write and reused for later capsules; closing its
    // descriptor in the destructor releases the memory.
    if (fd_ < 0)
        fd_ = ::memfd_create("staged capsule", MFD_CLOEXEC);
    return fd_ >= 0 && PwriteAll(fd_, bytes.data(), bytes.size(), offset);
}

bool SecureFlash::Staging::Read(uint32_t offset, std::span<uint8_t> out) const
{
    return fd_ >= 0 && uint64_t(offset) + out.size() <= kCapsuleSize && PreadAll(fd_, out.data(), out.size(), offset);
}

bool SecureFlash::Staging::Save(BoardDir& dir, const std::string& name) const
{
    if (fd_ < 0)
        return false;
    // The kernel copies the memory file into the new one: no 16 MiB pass
    // through this process.
    return dir.WriteFile(name, [this](int fd) {
        off_t at = 0;
        while (at < off_t(kCapsuleSize)) {
            // sendfile advances the offset itself, so a partial copy continues where it stopped
            // and an interrupted call is repeated. A return of 0 means the memory file ended
            // before kCapsuleSize.
            const ssize_t sent = ::sendfile(fd, fd_, &at, size_t(kCapsuleSize - at));
            if (sent == 0 || (sent < 0 && errno != EINTR))
                return false; // a staged capsule cut short, or a disk error
        }
        return true;
    });
}
#endif

std::optional<std::vector<uint8_t>> SecureFlash::StagedCapsule() const
{
    std::vector<uint8_t> capsule(kCapsuleSize);
    if (!staging_.Read(0, capsule))
        return std::nullopt;
    return capsule;
}

SecureFlash::SecureFlash(Board& board, const nlohmann::json& description)
    : Device(board, "secure-flash")
    , regs_(Shared<Registers>())
    , enabled_(!description.is_object() || description.value("enabled", true))
    , allowReadBack_(description.is_object() && description.value("allow_read_back", false))
{
    if (!enabled_)
        return;
    LiveDevices::Add(this);
    board.Smi().Register(kCapability, "secure flash capability", [this](SmiContext& context) { Capability(context); });
    board.Smi().Register(kLoad, "secure flash load", [this](SmiContext& context) { Load(context); });
    board.Smi().Register(kVerify, "secure flash verify", [this](SmiContext& context) { Verify(context); });
}

SecureFlash::~SecureFlash()
{
    if (!enabled_)
        return;
    // Must run while staging_ still holds the capsule, since the members are destroyed after this
    // body.
    WriteHandedOver();
    LiveDevices::Remove(this);
}

void SecureFlash::WriteHandedOver()
{
    if (!unwritten_)
        return;
    // Cleared first, so a second call does nothing.
    unwritten_ = false;
    auto* cmos = board_.Find<Cmos>();
    // Saves only if the mark still stands, as CMOS may have changed since the handover.
    if (cmos && cmos->Get(kCmosPending) == kPendingMark && !staging_.Save(board_.Dir(), kStagedName))
        cmos->Set(kCmosPending, 0); // nothing for the next power cycle to apply
}

bool SecureFlash::Pending()
{
    auto* cmos = board_.Find<Cmos>();
    std::error_code ignored;
    // The mark alone is not enough: there must also be a capsule to apply, in memory or on disk. A
    // file system error counts as no file instead of throwing.
    return cmos && cmos->Get(kCmosPending) == kPendingMark
        && (unwritten_ || std::filesystem::is_regular_file(board_.Dir().Path() / kStagedName, ignored));
}

void SecureFlash::DropPending()
{
    auto* cmos = board_.Find<Cmos>();
    if (!cmos || cmos->Get(kCmosPending) != kPendingMark)
        return;
    unwritten_ = false;
    // The mark goes before the file. If only the first step happens, a stray file remains, which
    // the next Reset removes.
    cmos->Set(kCmosPending, 0);
    board_.Dir().RemoveFile(kStagedName);
}

void SecureFlash::Reset()
{
    regs_ = Registers {};
    auto* cmos = board_.Find<Cmos>();
    auto* flash = board_.Find<SpiFlash>();
    if (!cmos || !flash)
        return;
    if (cmos->Get(kCmosPending) == kPendingMark) {
        // The capsule still in memory is the one verified when it was handed over.
        const auto staged = unwritten_ ? StagedCapsule() : board_.Dir().ReadFile(kStagedName);
        // The capsule is verified again before the flash is touched, whether it comes from memory
        // or from the file. The applied flag is set only if the replacement succeeds.
        if (staged && firmware::CapsuleVerifies(*staged) && flash->ReplaceAll(firmware::CapsuleImage(*staged)))
            regs_.applied = 1;
    }
    // Applied or stale, the capsule is done with; a torn apply left the mark
    // and the file, so the next power cycle tries again. A capsule loaded
    // but never handed over went with the power.
    const uint8_t mark = cmos->Get(kCmosPending);
    if (regs_.applied || mark != kPendingMark) {
        unwritten_ = false;
        board_.Dir().RemoveFile(kStagedName);
        // Clears only the two marks used here; another value in this CMOS byte is left as it is.
        if (mark == kPendingMark || mark == kLoadedMark)
            cmos->Set(kCmosPending, 0);
    }
}

void SecureFlash::Capability(SmiContext& context)
{
    uint8_t answer[kCapabilityAnswerLength];
    std::memcpy(answer, kCapabilityAnswer, sizeof answer);
    answer[kCapabilityPolicyByte] = allowReadBack_ ? kPolicyReadBack : 0;
    board_.Memory().Write(RequestAddress(context), answer, sizeof answer);
}

// The injected fault names one chunk index or an array of them: [0, 3] refuses the first and the
// fourth chunk.
bool SecureFlash::ChunkRefused(uint32_t index) const
{
    const nlohmann::json* fault = board_.Faults().Named(Fault::SecureFlashRefuseChunk);
    if (!fault)
        return false;
    if (fault->is_array())
        return std::any_of(fault->begin(), fault->end(), [&](const nlohmann::json& at) { return ParseU64(at) == index; });
    return ParseU64(*fault) == index;
}

void SecureFlash::Load(SmiContext& context)
{
    AddressSpace& memory = board_.Memory();
    const uint64_t at = RequestAddress(context);
    LoadRequest request {};
    if (!memory.Read(at, &request, sizeof request))
        return;
    // Offsets must be multiples of kChunkMax, so only the last chunk can be shorter: after a short
    // one, stagedUpTo_ is no longer a multiple and no further offset can match it.
    bool accepted = request.length != 0 && request.length <= kChunkMax
        && uint64_t(request.offset) + request.length <= kCapsuleSize && request.offset % kChunkMax == 0
        && !ChunkRefused(request.offset / kChunkMax);
    if (accepted && request.offset == 0) {
        // Every byte is loaded before it is verified: no need to clear the
        // memory of the last capsule.
        stagedUpTo_ = 0;
        digest_ = std::make_unique<firmware::CapsuleDigest>();
        // A new capsule: whatever was pending is superseded.
        DropPending();
        // Has to follow DropPending, which acts only on kPendingMark: with the loaded mark already
        // set it would leave the old file behind.
        if (auto* cmos = board_.Find<Cmos>())
            cmos->Set(kCmosPending, kLoadedMark);
    }
    // Chunks arrive in order; a gap or a repeat is refused.
    const uint8_t* chunk = accepted && request.offset == stagedUpTo_ && digest_ ? memory.Host(request.chunkAddress, request.length) : nullptr;
    accepted = chunk && staging_.Write(request.offset, {chunk, request.length});
    if (accepted) {
        // The staged bytes have changed, so the cached verdict no longer holds. Digest and
        // stagedUpTo_ advance only after a successful write, which keeps them in step with
        // staging_.
        digestMatches_.reset();
        digest_->Feed(request.offset, {chunk, request.length});
        stagedUpTo_ += request.length;
        ++regs_.chunksAccepted;
    } else {
        ++regs_.chunksRefused;
    }
    const uint8_t state = accepted ? 0 : kRefused;
    // Only the state byte goes back to the caller's request: 0 for accepted, 1 for refused.
    memory.Write(at + offsetof(LoadRequest, state), &state, 1);
}

bool SecureFlash::VerifyStaged(const VerifyRequest& request) const
{
    if ((request.mode != 2 && request.mode != 4) || request.constant != kVerifyConstant || request.imageSize != kCapsuleSize)
        return false;
    if (stagedUpTo_ != kCapsuleSize || board_.Faults().Named(Fault::SecureFlashRefuseVerify))
        return false;
    // Worked out once per staged content, so repeated verify requests reuse the result until Load
    // accepts another chunk.
    if (!digestMatches_)
        digestMatches_ = digest_ && digest_->Matches();
    if (!*digestMatches_)
        return false;
    std::vector<uint8_t> top(fwupdate::kIdSearchLength);
    // The layout is dereferenced only after the digest has matched, which also proves that digest_
    // exists. Just the search area of the ROM image is read, not the whole capsule.
    return staging_.Read(digest_->Layout()->romOffset + fwupdate::kIdSearchOffset, top) && IdentityMatches(top);
}

bool SecureFlash::IdentityMatches(std::span<const uint8_t> top) const
{
    const auto id = firmware::FindIdTag(top);
    auto* flash = board_.Find<SpiFlash>();
    // The whole block must fit behind the tag, or FieldOf would read past the end of the buffer.
    if (!id || *id + fwupdate::kIdBlockExtent > top.size() || !flash)
        return false;
    // The installed block as the firmware reads the chip, not through the window.
    std::vector<uint8_t> installed(fwupdate::kIdSearchLength);
    const auto installedId = flash->Read(fwupdate::kIdSearchOffset, installed) ? firmware::FindIdTag(installed) : std::nullopt;
    // The board's built-in identity stands in when the chip cannot be read, has no tag, or has one
    // too close to the end for a full block.
    const std::vector<uint8_t> own = installedId && *installedId + fwupdate::kIdBlockExtent <= installed.size()
        ? std::vector<uint8_t>(installed.begin() + *installedId, installed.begin() + *installedId + fwupdate::kIdBlockExtent)
        : BoardIdentity();
    return std::all_of(std::begin(kIdFields), std::end(kIdFields), [&](const IdField& field) {
        return FieldOf(top.data() + *id, field) == FieldOf(own.data(), field);
    });
}

void SecureFlash::Verify(SmiContext& context)
{
    AddressSpace& memory = board_.Memory();
    const uint64_t at = RequestAddress(context);
    VerifyRequest request {};
    if (!memory.Read(at, &request, sizeof request))
        return;
    regs_.lastMode = request.mode;
    bool accepted = VerifyStaged(request);
    auto* cmos = board_.Find<Cmos>();
    // While the mark still reads kLoadedMark, a successful verify only reports its result; the
    // handover needs the mark to have changed since Load set it.
    if (accepted && cmos && cmos->Get(kCmosPending) != kLoadedMark) {
        // Handed over: the verified capsule waits for the next power cycle.
        unwritten_ = true;
        cmos->Set(kCmosPending, kPendingMark);
    }
    if (accepted)
        ++regs_.verified;
    else
        ++regs_.refusedVerifications;
    const uint8_t result = accepted ? 0 : kRefused;
    memory.Write(at + offsetof(VerifyRequest, result), &result, 1);
}

nlohmann::json SecureFlash::Status() const
{
    // The counters cover the time since the last Reset, which replaces regs_ as a whole.
    return {
        {"enabled", enabled_},
        {"allow_read_back", ReadBackAllowed()},
        {"chunks_accepted", regs_.chunksAccepted},
        {"chunks_refused", regs_.chunksRefused},
        {"verified", regs_.verified},
        {"refused_verifications", regs_.refusedVerifications},
        {"last_mode", regs_.lastMode},
        {"applied_at_last_reset", regs_.applied != 0},
    };
}

} // namespace vboard
