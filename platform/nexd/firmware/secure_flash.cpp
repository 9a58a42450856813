#include "platform/nexd/firmware/secure_flash.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#if !defined(_WIN32)
#    include <sys/mman.h>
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

uint64_t RequestAddress(const SmiContext& context) { return uint64_t(context.regs.ecx) << 32 | context.regs.ebx; }

// The identification block's identity fields: offset from the tag and room.
struct IdField {
    uint32_t offset;
    uint32_t room;
    bool text; // zero-terminated within its room; else compared over the whole room
};
constexpr IdField kIdFields[] = {
    {firmware::kIdModelOffset, firmware::kIdCustomerOffset - firmware::kIdModelOffset, true},
    {firmware::kIdCustomerOffset, firmware::kIdProjectOffset - firmware::kIdCustomerOffset, true},
    {firmware::kIdProjectOffset, fwupdate::kProjectCodeLength, false},
};

// The secure-flash devices of the boards open in this process, for the exit
// handler that writes out their handed-over capsules.
struct LiveDevices {
    std::mutex mutex;
    std::vector<SecureFlash*> devices;
};
LiveDevices& Live()
{
    static LiveDevices* live = new LiveDevices; // never destroyed: the exit handler needs it
    return *live;
}

std::string_view FieldOf(const uint8_t* block, const IdField& field)
{
    const char* at = reinterpret_cast<const char*>(block + field.offset);
    return field.text ? std::string_view(at, strnlen(at, field.room)) : std::string_view(at, field.room);
}

// The board's own identification block, for a flash that has lost its own.
std::vector<uint8_t> BoardIdentity()
{
    std::vector<uint8_t> block(fwupdate::kIdBlockExtent, 0);
    std::memcpy(block.data() + firmware::kIdModelOffset, firmware::kBoardModel, sizeof firmware::kBoardModel);
    std::memcpy(block.data() + firmware::kIdCustomerOffset, firmware::kBoardCustomer, sizeof firmware::kBoardCustomer);
    std::memcpy(block.data() + firmware::kIdProjectOffset, firmware::kProjectCode, fwupdate::kProjectCodeLength);
    return block;
}

// Room for a staged capsule. Every byte is loaded before it is read, so on
// Linux the pages are made at once, in one pass of the kernel, rather than
// a fault at a time while the chunks arrive.
uint8_t* NewStaging()
{
#if defined(_WIN32)
    return new (std::nothrow) uint8_t[SecureFlash::kCapsuleSize];
#else
    void* bytes = ::mmap(nullptr, SecureFlash::kCapsuleSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return bytes == MAP_FAILED ? nullptr : static_cast<uint8_t*>(bytes);
#endif
}

} // namespace

void SecureFlash::StagingRelease::operator()(uint8_t* bytes) const
{
#if defined(_WIN32)
    delete[] bytes;
#else
    ::munmap(bytes, kCapsuleSize);
#endif
}

SecureFlash::SecureFlash(Board& board, const nlohmann::json& description)
    : Device(board, "secure-flash")
    , regs_(Shared<Registers>())
    , enabled_(!description.is_object() || description.value("enabled", true))
    , allowReadBack_(description.is_object() && description.value("allow_read_back", false))
{
    if (!enabled_)
        return;
    {
        std::lock_guard lock(Live().mutex);
        static const bool registered = std::atexit(&SecureFlash::WriteAllHandedOver) == 0;
        (void)registered;
        Live().devices.push_back(this);
    }
    board.Smi().Register(kCapability, "secure flash capability", [this](SmiContext& context) { Capability(context); });
    board.Smi().Register(kLoad, "secure flash load", [this](SmiContext& context) { Load(context); });
    board.Smi().Register(kVerify, "secure flash verify", [this](SmiContext& context) { Verify(context); });
}

SecureFlash::~SecureFlash()
{
    if (!enabled_)
        return;
    WriteHandedOver();
    std::lock_guard lock(Live().mutex);
    std::erase(Live().devices, this);
}

void SecureFlash::WriteAllHandedOver()
{
    std::lock_guard lock(Live().mutex);
    for (SecureFlash* device : Live().devices)
        device->WriteHandedOver();
}

void SecureFlash::WriteHandedOver()
{
    if (!unwritten_)
        return;
    unwritten_ = false;
    auto* cmos = board_.Find<Cmos>();
    if (cmos && cmos->Get(kCmosPending) == kPendingMark && !board_.Dir().WriteFile(kStagedName, Staged()))
        cmos->Set(kCmosPending, 0); // nothing for the next power cycle to apply
}

bool SecureFlash::Pending()
{
    auto* cmos = board_.Find<Cmos>();
    std::error_code ignored;
    return cmos && cmos->Get(kCmosPending) == kPendingMark
        && (unwritten_ || std::filesystem::is_regular_file(board_.Dir().Path() / kStagedName, ignored));
}

void SecureFlash::DropPending()
{
    auto* cmos = board_.Find<Cmos>();
    if (!cmos || cmos->Get(kCmosPending) != kPendingMark)
        return;
    unwritten_ = false;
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
        std::optional<std::vector<uint8_t>> file;
        if (!unwritten_)
            file = board_.Dir().ReadFile(kStagedName);
        const std::span<const uint8_t> staged = unwritten_ ? Staged() : file ? std::span<const uint8_t>(*file) : std::span<const uint8_t>();
        if (!staged.empty() && firmware::CapsuleVerifies(staged) && flash->ReplaceAll(firmware::CapsuleImage(staged)))
            regs_.applied = 1;
    }
    // Applied or stale, the capsule is done with; a torn apply left the mark
    // and the file, so the next power cycle tries again. A capsule loaded
    // but never handed over went with the power.
    const uint8_t mark = cmos->Get(kCmosPending);
    if (regs_.applied || mark != kPendingMark) {
        unwritten_ = false;
        board_.Dir().RemoveFile(kStagedName);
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
    bool accepted = request.length != 0 && request.length <= kChunkMax
        && uint64_t(request.offset) + request.length <= kCapsuleSize && request.offset % kChunkMax == 0
        && !ChunkRefused(request.offset / kChunkMax);
    if (accepted && request.offset == 0) {
        // Every byte is loaded before it is verified: no need to clear the
        // buffer of the last capsule.
        if (!staging_)
            staging_.reset(NewStaging());
        stagedUpTo_ = 0;
        // A new capsule: whatever was pending is superseded.
        DropPending();
        if (auto* cmos = board_.Find<Cmos>())
            cmos->Set(kCmosPending, kLoadedMark);
    }
    // Chunks arrive in order; a gap or a repeat is refused.
    accepted = accepted && request.offset == stagedUpTo_ && staging_
        && memory.Read(request.chunkAddress, staging_.get() + request.offset, request.length);
    if (accepted) {
        digestMatches_.reset();
        stagedUpTo_ += request.length;
        ++regs_.chunksAccepted;
    } else {
        ++regs_.chunksRefused;
    }
    const uint8_t state = accepted ? 0 : kRefused;
    memory.Write(at + offsetof(LoadRequest, state), &state, 1);
}

bool SecureFlash::VerifyStaged(const VerifyRequest& request) const
{
    if ((request.mode != 2 && request.mode != 4) || request.constant != kVerifyConstant || request.imageSize != kCapsuleSize)
        return false;
    if (stagedUpTo_ != kCapsuleSize || board_.Faults().Named(Fault::SecureFlashRefuseVerify))
        return false;
    if (!digestMatches_)
        digestMatches_ = firmware::CapsuleVerifies(Staged());
    if (!*digestMatches_)
        return false;
    return IdentityMatches(firmware::CapsuleImage(Staged()));
}

bool SecureFlash::IdentityMatches(std::span<const uint8_t> image) const
{
    const auto id = firmware::FindIdBlock(image);
    if (!id || *id + fwupdate::kIdBlockExtent > image.size())
        return false;
    auto* flash = board_.Find<SpiFlash>();
    if (!flash)
        return false;
    const auto installed = flash->Content();
    const auto installedId = firmware::FindIdBlock(installed);
    const std::vector<uint8_t> own = installedId && *installedId + fwupdate::kIdBlockExtent <= installed.size()
        ? std::vector<uint8_t>(installed.begin() + *installedId, installed.begin() + *installedId + fwupdate::kIdBlockExtent)
        : BoardIdentity();
    return std::all_of(std::begin(kIdFields), std::end(kIdFields), [&](const IdField& field) {
        return FieldOf(image.data() + *id, field) == FieldOf(own.data(), field);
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
