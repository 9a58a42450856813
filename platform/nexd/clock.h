// Board time in milliseconds, shared by every process on the board (it lives
// in the shared page). Sleep advances it; every GetTickCount advances it by a
// small step, so busy waits end without costing wall time. A power cycle
// starts it again at 0.
//
// Devices that finish something later either keep the board time it is due
// in their registers and compare on access (works across processes), or
// schedule a callback that runs in this process once board time reaches it
// (at the next clock advance or NEXD call of this process).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "platform/nexd/board_dir.h"

namespace vboard {

class PLATFORM_IMPORT Clock {
public:
    Clock(uint64_t& sharedMs, uint32_t tickStepMs);

    [[nodiscard]] uint64_t Now() const;
    // Advances board time and runs the callbacks that became due.
    uint64_t Advance(uint64_t ms);
    // GetTickCount: advance by the tick step, return the low 32 bits.
    uint32_t Tick();
    [[nodiscard]] uint32_t TickStep() const { return tickStep_; }
    void SetTickStep(uint32_t ms) { tickStep_ = ms; }

    using Event = std::function<void()>;
    // Runs event once board time reaches atMs; returns an id for Cancel.
    uint64_t Schedule(uint64_t atMs, Event event);
    void Cancel(uint64_t id);
    // Runs every event that is due; the board calls it on each NEXD entry.
    void RunDue();
    // Power cycle: time back to 0, pending events dropped.
    void Restart();

private:
    std::atomic_ref<uint64_t> now_;
    uint32_t tickStep_;
    struct Pending {
        uint64_t id;
        Event event;
    };
    std::multimap<uint64_t, Pending> events_;
    uint64_t nextId_ = 1;
    bool running_ = false;
};

} // namespace vboard
