// Cross-process arbitration of the board's device state machines.
//
// Every process that opens a board is one agent on it, as a core, the
// firmware or a BMC is on a real board. A device whose state machine belongs
// to one agent at a time (the SMBus host's in-use semaphore, Super I/O
// configuration mode, a hardware-monitor access, an overclocking mailbox
// command) records the owning agent in a HoldRecord in the shared page. An
// access by any other agent waits until the owner lets go, as a second
// master on a real bus waits for arbitration; an owner that died is found
// (its process is gone) and the device is recovered the way its hardware
// allows, so the next agent proceeds. The wait is bounded: past it the access
// goes ahead and meets the device as the owner left it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

// An agent: a process, told apart from a later one with the same id by its
// start time (0 where the system gives none).
struct AgentId {
    int32_t pid;
    uint32_t reserved;
    uint64_t started;
    bool operator==(const AgentId&) const = default;
};
static_assert(sizeof(AgentId) == 16);

// The shared part of a hold. Fixed-width fields only (32- and 64-bit
// processes share it).
struct HoldRecord {
    AgentId owner; // pid 0: free
    uint64_t sinceMs; // board time the hold was taken
    uint32_t takes; // holds taken since power-on
    uint32_t recoveries; // holds of dead agents cleared since power-on
};
static_assert(sizeof(HoldRecord) == 32);

[[nodiscard]] PLATFORM_IMPORT AgentId ThisAgent();
// False when the agent's process has ended (or its id now names a process
// that started later).
[[nodiscard]] PLATFORM_IMPORT bool AgentAlive(const AgentId& agent);

class PLATFORM_IMPORT Hold {
public:
    // what: the held state, as `vboard show` names it ("in-use semaphore").
    // recover: puts the device back into the state its hardware allows
    // another agent to start from, after the owner died.
    Hold(std::string what, HoldRecord& record, std::function<void()> recover);

    // Records this agent as the owner (the board lock is held by the caller).
    void Take(uint64_t boardTimeMs);
    void Release();
    // Clears the record (power-on).
    void Reset() { record_ = HoldRecord {}; }

    [[nodiscard]] bool Held() const { return record_.owner.pid != 0; }
    [[nodiscard]] bool HeldByThisAgent() const { return Held() && record_.owner == ThisAgent(); }
    // Held by another agent that is still alive; a dead owner's hold is
    // recovered here and reads free.
    [[nodiscard]] bool HeldElsewhere();

    // {"what", "pid", "since_ms"} while held, null when free; recoveries count.
    [[nodiscard]] nlohmann::json Status() const;
    [[nodiscard]] const HoldRecord& Record() const { return record_; }

private:
    std::string what_;
    HoldRecord& record_;
    std::function<void()> recover_;
};

} // namespace vboard
