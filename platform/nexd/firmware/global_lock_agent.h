// The firmware's side of the ACPI global lock: the lock word at offset 16 of
// the FACS in board memory, taken and released with real atomic
// compare-and-exchange operations, as the firmware does while it uses the
// hardware it shares with the operating system.
//
// The firmware holds the lock for a stretch of board time: from power-on as
// the description says ("global_lock": {"firmware_hold_ms": 250}, or
// "forever"), or when a test asks (Hold). When the operating system owns the
// lock at that moment, the firmware sets the pending bit and takes the lock
// once it is free (it checks every millisecond of board time). It releases
// like firmware: bits 0 and 1 cleared in one exchange, and when the pending
// bit was set, the release is signalled to the operating system with
// GBL_RLS in PM1_CNT. Everything it does is recorded (Events).
//
// Board memory belongs to each process, so each process has its own lock
// word and agent; the holds of the description apply in every process.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

struct GlobalLockEvent {
    enum Kind : uint8_t {
        Acquired,   // the firmware took the lock
        Pending,    // it found the lock owned and set the pending bit
        Released,   // it gave the lock back
        OsReleased, // the operating system signalled its release (BIOS_RLS)
    };
    Kind kind;
    uint64_t boardTimeMs;
    uint32_t wordBefore;
    uint32_t wordAfter;
    bool signalled; // Released: GBL_RLS was raised for a waiter
};

class PLATFORM_IMPORT GlobalLockAgent final : public Device {
public:
    static constexpr uint32_t kPending = 1u << 0;
    static constexpr uint32_t kOwned = 1u << 1;
    static constexpr uint32_t kLockWordOffset = 16;

    // description: the "global_lock" part.
    GlobalLockAgent(Board& board, const nlohmann::json& description);

    // The firmware takes the lock now (or as soon as it is free) and keeps
    // it for forMs of board time after taking it; nullopt: for ever. A hold
    // in progress is replaced.
    void Hold(std::optional<uint64_t> forMs);
    // Ends a hold now (releasing like firmware); a wait for the lock is dropped.
    void Release();
    [[nodiscard]] bool Holding() const { return holding_; }

    [[nodiscard]] uint32_t Word() const;
    void SetWord(uint32_t value);
    [[nodiscard]] const std::vector<GlobalLockEvent>& Events() const { return events_; }
    void ClearEvents() { events_.clear(); }

    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    [[nodiscard]] uint32_t* LockWord() const;
    void TryTake();
    void ScheduleRelease();
    void CancelScheduled();
    void Record(GlobalLockEvent::Kind kind, uint32_t before, uint32_t after, bool signalled = false);
    void WatchOsRelease();

    std::optional<uint64_t> powerOnHoldMs_; // nullopt: none; UINT64_MAX: for ever
    std::optional<uint64_t> holdMs_;        // the hold in progress: nullopt for ever
    bool holding_ = false; // owns the lock
    bool waiting_ = false; // wants it, pending set
    uint64_t scheduled_ = 0;
    uint32_t seenBiosReleases_ = 0;
    std::vector<GlobalLockEvent> events_;
};

} // namespace vboard
