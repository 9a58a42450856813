// NOTE: These loops run over the whole 16 MiB flash on every update; they
// are optimised in debug and sanitizer builds too, so those stay usable.
#pragma GCC optimize("O2")

#include "platform/nexd/devices/spi_flash.h"

#include <algorithm>
#include <stdexcept>

#include "platform/nexd/description.h"
#include "platform/nexd/firmware_image.h"

namespace vboard {

SpiFlash::SpiFlash(Board& board, const nlohmann::json&)
    : Device(board, "flash")
    , regs_(Shared<Registers>())
{
    std::string error;
    {
        BoardDir::Lock lock(board.Dir());
        std::vector<std::string> repaired;
        store_ = FlashStore::Open(board.Dir().Path(), [] { return firmware::BuildDefaultImage(); }, &error,
            board.Dir().Mode(), &repaired);
        for (auto& what : repaired)
            board.Dir().NoteRepaired(std::move(what));
    }
    if (!store_)
        throw std::runtime_error("flash: " + error);
    // The callbacks read mapped_ and window_ when they run, so both may still be unset here. Pages
    // are given back only from a mapped window: a copied one holds the content itself and would
    // lose it.
    MemoryOps ops;
    ops.beforeMap = [this](uint64_t, uint64_t) { Refresh(); };
    ops.afterUnmap = [this](uint64_t offset, uint64_t length) {
        if (mapped_)
            FlashStore::Release(window_, uint32_t(offset), uint32_t(length));
    };
    window_ = board.Memory().AddDevice("flash", kWindowBase, kSize, std::move(ops));
}

SpiFlash::~SpiFlash() = default;

void SpiFlash::Populate()
{
    // Differs from the shared count of a new board, so Refresh gets past its early return and
    // fills the window the first time.
    seenGeneration_ = ~0u;
    Refresh();
}

void SpiFlash::Refresh()
{
    // Checked without the lock first, so that the usual call, with nothing changed, costs one
    // load.
    const uint32_t generation = SharedLoad(regs_.generation);
    if (generation == seenGeneration_)
        return;
    BoardDir::Lock lock(board_.Dir());
    // Loaded again under the lock, which every change holds until it has bumped the generation. If
    // 6 was seen above and another process reached 7 meanwhile, 7 is recorded with the content it
    // belongs to.
    seenGeneration_ = SharedLoad(regs_.generation);
    // Mapping again drops whatever a host stored into the window.
    mapped_ = store_->MapInto(window_);
    if (!mapped_ && !store_->ReadAll({window_, kSize}))
        throw std::runtime_error("flash: cannot read the flash image");
}

std::span<const uint8_t> SpiFlash::Content()
{
    Refresh();
    return {window_, kSize};
}

bool SpiFlash::Read(uint32_t offset, std::span<uint8_t> out) const { return store_->Read(offset, out); }

// A copied window must be updated here: the caller records its own new generation as seen, so
// Refresh will not load that change.
void SpiFlash::Mirror(uint32_t offset, std::span<const uint8_t> bytes)
{
    if (!mapped_)
        std::copy(bytes.begin(), bytes.end(), window_ + offset);
}

void SpiFlash::MirrorErase(uint32_t offset, uint32_t length)
{
    if (!mapped_)
        std::fill_n(window_ + offset, length, uint8_t(0xFF));
}

void SpiFlash::BeforeChange() { board_.Dir().FlushSmallFiles(); }

void SpiFlash::Spend(uint64_t microseconds)
{
    // The running total carries the fraction of a millisecond from call to call. Two page programs
    // of 700 us, starting at zero, advance the clock by 0 ms and then by 1400 / 1000 - 700 / 1000
    // = 1 ms.
    const uint64_t before = std::atomic_ref<uint64_t>(regs_.busyMicroseconds).fetch_add(microseconds);
    const uint64_t wholeMs = (before + microseconds) / 1000 - before / 1000;
    if (wholeMs != 0)
        board_.Clock().Advance(wholeMs);
}

uint64_t SpiFlash::ProgramMicroseconds(uint32_t offset, size_t length) const
{
    // Counts pages touched, not bytes: 0x20 bytes at 0x1F0 end at 0x20F, so pages 1 and 2 cost
    // 1400 us. length must not be 0 because of the - 1; both callers check the size first.
    const uint64_t firstPage = offset / kPageSize;
    const uint64_t lastPage = (uint64_t(offset) + length - 1) / kPageSize;
    return (lastPage - firstPage + 1) * kPageProgramMicroseconds;
}

// The fault is a boolean for the whole chip, one address or a list of them. An address stands for
// its sector: 0x3010 hits an operation at 0x3000.
bool SpiFlash::FaultAt(Fault which, uint32_t offset) const
{
    const nlohmann::json* fault = board_.Faults().Named(which);
    if (!fault)
        return false;
    if (fault->is_boolean())
        return fault->get<bool>();
    if (fault->is_array()) {
        return std::any_of(fault->begin(), fault->end(),
                           [&](const nlohmann::json& at) { return ParseU64(at) / kSectorSize == offset / kSectorSize; });
    }
    return ParseU64(*fault) / kSectorSize == offset / kSectorSize;
}

SpiFlash::Result SpiFlash::CheckErase(uint32_t offset, uint32_t length) const
{
    // Summed in 64 bits, because 0xFFFFF000 plus a sector would wrap to 0 in 32 bits and pass.
    if (offset % kSectorSize != 0 || length == 0 || length > kSectorSize || uint64_t(offset) + kSectorSize > kSize)
        return Result::OutOfRange;
    if (FaultAt(Fault::FlashEraseFails, offset))
        return Result::Injected;
    return Result::Ok;
}

SpiFlash::Result SpiFlash::Erase(uint32_t offset, uint32_t length)
{
    BoardDir::Lock lock(board_.Dir());
    // Has to precede the change: recording the new generation as seen would otherwise hide an
    // earlier change by another process that this window has not loaded.
    Refresh();
    const Result check = CheckErase(offset, length);
    if (check == Result::OutOfRange) {
        ++regs_.failures;
        return check;
    }
    // A request out of range costs no time, while one that meets an injected fault takes as long
    // as a good one.
    Spend(kEraseMicroseconds);
    if (check != Result::Ok) {
        ++regs_.failures;
        return check;
    }
    BeforeChange();
    if (!store_->Erase(offset, kSectorSize)) {
        ++regs_.failures;
        return Result::StoreFailed;
    }
    MirrorErase(offset, kSectorSize);
    ++regs_.erases;
    seenGeneration_ = ++regs_.generation;
    return Result::Ok;
}

SpiFlash::Result SpiFlash::Program(uint32_t offset, std::span<const uint8_t> bytes)
{
    BoardDir::Lock lock(board_.Dir());
    Refresh();
    if (bytes.empty() || bytes.size() > FlashStore::kMaxOperation || uint64_t(offset) + bytes.size() > kSize) {
        ++regs_.failures;
        return Result::OutOfRange;
    }
    Spend(ProgramMicroseconds(offset, bytes.size()));
    if (FaultAt(Fault::FlashProgramFails, offset)) {
        ++regs_.failures;
        return Result::Injected;
    }
    result_.resize(bytes.size());
    // Read from the store, since a host may have stored bytes of its own into the window.
    if (!store_->Read(offset, result_)) {
        ++regs_.failures;
        return Result::StoreFailed;
    }
    bool setsBits = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Old 0xF0 programmed with 0x3C leaves 0x30. That differs from 0x3C, so setsBits is noted,
        // yet the cleared bits are still written.
        result_[i] &= bytes[i];
        setsBits |= result_[i] != bytes[i];
    }
    BeforeChange();
    if (!store_->Write(offset, result_)) {
        ++regs_.failures;
        return Result::StoreFailed;
    }
    Mirror(offset, result_);
    ++regs_.programs;
    seenGeneration_ = ++regs_.generation;
    if (setsBits) {
        ++regs_.failures;
        return Result::WouldSetBits;
    }
    return Result::Ok;
}

SpiFlash::Result SpiFlash::Rewrite(uint32_t offset, std::span<const uint8_t> bytes)
{
    BoardDir::Lock lock(board_.Dir());
    Refresh();
    // Only the range answer counts here; the faults are looked up below, each after the time of
    // its step is spent.
    if (bytes.size() != kSectorSize || CheckErase(offset, kSectorSize) == Result::OutOfRange) {
        ++regs_.failures;
        return Result::OutOfRange;
    }
    Spend(kEraseMicroseconds);
    if (FaultAt(Fault::FlashEraseFails, offset)) {
        ++regs_.failures;
        return Result::Injected;
    }
    Spend(ProgramMicroseconds(offset, bytes.size()));
    if (FaultAt(Fault::FlashProgramFails, offset)) {
        // The erase went through; the program did not.
        ++regs_.failures;
        BeforeChange();
        if (!store_->Erase(offset, kSectorSize))
            return Result::StoreFailed;
        MirrorErase(offset, kSectorSize);
        ++regs_.erases;
        seenGeneration_ = ++regs_.generation;
        return Result::Injected;
    }
    // Programmed onto an erased sector every byte is taken as it is.
    BeforeChange();
    if (!store_->Write(offset, bytes)) {
        ++regs_.failures;
        return Result::StoreFailed;
    }
    Mirror(offset, bytes);
    ++regs_.erases;
    ++regs_.programs;
    seenGeneration_ = ++regs_.generation;
    return Result::Ok;
}

// Needs no Refresh, as Mirror overwrites the whole copy. It spends no board time and leaves the
// counters alone.
bool SpiFlash::ReplaceAll(std::span<const uint8_t> image)
{
    BoardDir::Lock lock(board_.Dir());
    if (image.size() != kSize)
        return false;
    BeforeChange();
    if (!store_->WriteAll(image))
        return false;
    Mirror(0, image);
    seenGeneration_ = ++regs_.generation;
    return true;
}

void SpiFlash::Sync() { store_->Sync(); }

nlohmann::json SpiFlash::Status() const
{
    return {
        {"erases", regs_.erases},
        {"programs", regs_.programs},
        {"failures", regs_.failures},
        {"busy_ms", regs_.busyMicroseconds / 1000},
    };
}

} // namespace vboard
