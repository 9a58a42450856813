/*
 * Adds to a shared millisecond counter through an atomic reference, then runs this process's
 * callbacks whose due time has been reached, earliest first.
 */
#include "platform/nexd/clock.h"

namespace vboard {

Clock::Clock(uint64_t& sharedMs, uint32_t tickStepMs)
    : now_(sharedMs)
    , tickStep_(tickStepMs)
{
}

uint64_t Clock::Now() const { return now_.load(); }

uint64_t Clock::Advance(uint64_t ms)
{
    const uint64_t now = now_.fetch_add(ms) + ms;
    RunDue();
    return now;
}

uint32_t Clock::Tick() { return static_cast<uint32_t>(Advance(tickStep_)); }

uint64_t Clock::Schedule(uint64_t atMs, Event event)
{
    const uint64_t id = nextId_++;
    events_.emplace(atMs, Pending { id, std::move(event) });
    return id;
}

void Clock::Cancel(uint64_t id)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == id) {
            events_.erase(it);
            return;
        }
    }
}

void Clock::RunDue()
{
    if (running_)
        return; // an event that advances time must not re-enter
    // The destructor clears the flag even when an event throws, so later calls still run events.
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running { running_ = true };
    while (!events_.empty() && events_.begin()->first <= Now()) {
        // Moved out and erased before the call, so the event may schedule or cancel others without
        // touching an entry in use.
        Event event = std::move(events_.begin()->second.event);
        events_.erase(events_.begin());
        event();
    }
}

void Clock::Restart()
{
    now_.store(0);
    events_.clear();
}

} // namespace vboard
