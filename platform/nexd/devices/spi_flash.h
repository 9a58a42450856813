// The 16 MiB SPI NOR flash as the chipset decodes it: read through the
// memory window at 0xFF000000 (whose last 1 MiB is also the top window at
// 0xFFF00000), erased and programmed only by the firmware's flash services.
//
// NOR semantics: an erase sets a whole 4 KiB sector to 0xFF; a program can
// only clear bits, and one that would have to set a bit programs what it can
// and fails, as the real part does. Each operation costs the board time of a
// typical 128 Mbit part (45 ms per sector erase, 0.7 ms per 256-byte page).
//
// The content lives in the board directory (FlashStore: a plain image file
// with a write-ahead journal). Every process maps that file privately as its
// window, so it reads every process's changes as they land; a store a host
// makes into the window is dropped when another process changes the flash
// (shared generation), as the chip ignores it. Where the system cannot map
// the file that way (the Windows build) the window is a copy, re-read then.
// The window holds no memory of its own: when a host unmaps a range of it,
// the pages it read there are given back (and a store there is dropped), so
// reading the 16 MiB a piece at a time keeps a host's memory small.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/flash_store.h"

namespace vboard {

class PLATFORM_IMPORT SpiFlash final : public Device {
public:
    static constexpr uint64_t kWindowBase = 0xFF000000;
    static constexpr uint32_t kSize = FlashStore::kSize;
    static constexpr uint32_t kSectorSize = 0x1000;
    static constexpr uint32_t kPageSize = 0x100;
    static constexpr uint32_t kEraseMicroseconds = 45000;
    static constexpr uint32_t kPageProgramMicroseconds = 700;

    enum class Result : uint8_t {
        Ok = 0,
        OutOfRange = 0x01,   // beyond the chip, or not sector-aligned for an erase
        WouldSetBits = 0x02, // a program needed an erase first
        Injected = 0x03,     // a fault the board was told to inject
        StoreFailed = 0x04,  // the board directory could not be written
    };

    // description: {} (the content of a new board is the default firmware image)
    SpiFlash(Board& board, const nlohmann::json& description);
    ~SpiFlash() override;

    // Erases the sector holding offset (length must not cross it).
    [[nodiscard]] Result Erase(uint32_t offset, uint32_t length);
    // What Erase would answer, without erasing or spending time: a driver's
    // check before it commits to an erase.
    [[nodiscard]] Result CheckErase(uint32_t offset, uint32_t length) const;
    // Erases the sector at offset and programs it with bytes (a whole
    // sector) as one operation: the time of both, the faults of both, and
    // one journal record, so the store never holds the erased sector alone.
    [[nodiscard]] Result Rewrite(uint32_t offset, std::span<const uint8_t> bytes);
    [[nodiscard]] Result Program(uint32_t offset, std::span<const uint8_t> bytes);
    // Replaces the whole content (the firmware's own update at reset, tools).
    [[nodiscard]] bool ReplaceAll(std::span<const uint8_t> image);
    // The current content, up to date with every process.
    [[nodiscard]] std::span<const uint8_t> Content();
    // Reads out.size() bytes at offset as the chip answers a read on the SPI
    // bus: from the store, not through the memory window, so that the
    // firmware's own reads leave no window pages in the host process.
    [[nodiscard]] bool Read(uint32_t offset, std::span<uint8_t> out) const;
    // Syncs the image file (when the flash is disabled).
    void Sync();

    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint32_t generation; // bumped by every change of the content
        uint32_t erases;
        uint32_t programs;
        uint32_t failures;
        uint64_t busyMicroseconds; // board time the chip has spent on operations
    };
    static_assert(sizeof(Registers) == 24);

    void Refresh();
    // Before the content changes: what the board wrote before it (the CMOS
    // marker of an update in progress) reaches the disk first.
    void BeforeChange();
    void Spend(uint64_t microseconds);
    [[nodiscard]] bool FaultAt(Fault which, uint32_t offset) const;
    // Sets the window's copy after a store change (the mapped window reads it already).
    void Mirror(uint32_t offset, std::span<const uint8_t> bytes);
    void MirrorErase(uint32_t offset, uint32_t length);
    [[nodiscard]] uint64_t ProgramMicroseconds(uint32_t offset, size_t length) const;

    Registers& regs_;
    std::unique_ptr<FlashStore> store_;
    uint8_t* window_ = nullptr;
    // The window maps the image file (else it holds a copy).
    bool mapped_ = false;
    uint32_t seenGeneration_ = ~0u;
    // What a program leaves (the old bits AND the new), reused.
    std::vector<uint8_t> result_;
};

} // namespace vboard
