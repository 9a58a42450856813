// The processor's overclocking mailbox, MSR 0x150:
//
//   bits 0-31   data (request in, reply out)
//   bits 32-39  command on request, completion code on reply
//   bits 40-47  parameter 1 (the domain), bits 48-55 parameter 2 (sub-index)
//   bit 63      run/busy: software sets it to start a command; the processor
//               clears it when the reply is in place
//
// A write with the run bit starts the command; it completes latency_ms of
// board time later (reads meanwhile show it busy, writes meanwhile are
// dropped). A write without the run bit only latches the value.
//
// Each agent (process) on the board reads the register as its own core
// would: after a command completes, an agent reads the reply to its own last
// command (the register as last completed, if it ran none), while the
// processor runs one command at a time. A running command belongs to the
// agent that wrote it: another agent's accesses wait until it completes, and
// a command whose agent died is completed at once.
//
// Commands, per domain (0 core, 1 graphics, 2 ring, 4 system agent, 5 L2):
//   0x01 capability: bits 0-7 max ratio, 8 ratio overclocking, 9 voltage
//        override, 10 voltage offset
//   0x10 read, 0x11 write the voltage/frequency settings: bits 0-7 max
//        ratio, 8-19 target voltage (1/1024 V), 20 target mode, 21-31
//        offset (1/1024 V, 11-bit two's complement)
//   0x14 read, 0x15 write the global configuration word (domain 0)
//   0x1A AVX ratio word (domain 0): bits 5-9 the AVX ratio offset, bit 0 set
//        by the processor when the feature exists; data 0 reads the word,
//        any other data writes its bits 5-9. NOTE: one command both reads and
//        writes; the fixed bit 0 keeps a written-back word from reading as 0.
// Refused commands answer a completion code (OcCompletion) and data 0: the
// processor's overclocking lock refuses every write, a domain or sub-index
// the processor lacks, a ratio or voltage beyond the domain's limits or a
// change the domain does not support. Capabilities, limits and the power-on
// settings come from the description; the settings are volatile.
//
// Faults (named): "oc_mailbox.busy" (the mailbox stays busy: the run bit
// reads set and nothing completes while the fault is set),
// "oc_mailbox.other_agent" (milliseconds, or true for 5: that long after a
// command completes, another agent runs a command of its own in the mailbox,
// changing both halves of the register).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/nexd/board.h"

namespace vboard {

enum class OcDomain : uint8_t {
    Core = 0,
    Gt = 1,
    Ring = 2,
    SystemAgent = 4,
    L2 = 5,
};

enum class OcCommand : uint8_t {
    ReadCapability = 0x01,
    ReadVfSettings = 0x10,
    WriteVfSettings = 0x11,
    ReadGlobalConfig = 0x14,
    WriteGlobalConfig = 0x15,
    AvxRatioOffset = 0x1A,
};

enum class OcCompletion : uint8_t {
    Success = 0x00,
    Locked = 0x01,
    InvalidDomain = 0x02,
    MaxRatioExceeded = 0x03,
    MaxVoltageExceeded = 0x04,
    NotSupported = 0x05,
    UnknownCommand = 0x06,
    InvalidSubIndex = 0x07,
};

// A command as the processor executed it, for tests.
struct OcMailboxRecord {
    uint64_t request; // the register as written (run bit set)
    uint64_t reply;   // the register when the command completed
    uint64_t boardTimeMs;
};

class PLATFORM_IMPORT OcMailbox final : public Device {
public:
    static constexpr uint32_t kMsr = 0x150;
    static constexpr uint64_t kRunBit = uint64_t(1) << 63;
    static constexpr uint32_t kAvxOffsetMask = 0x1F << 5;
    static constexpr uint32_t kAvxPresent = 1u << 0;
    static constexpr size_t kDomains = 8;
    static constexpr size_t kLogLimit = 65536;

    // description (cpu.overclocking): {"latency_ms": 1, "lock": false,
    //   "bins": 7, "global_config": "0x0", "avx": {"supported", "offset",
    //   "max_offset"}, "domains": {"core": {"max_ratio", "ratio",
    //   "voltage_override", "voltage_offset", "max_voltage_mv",
    //   "max_offset_mv", "vf": {"max_ratio", "mode", "target_mv",
    //   "offset_mv"}}, "gt", "ring", "sa", "l2"}}; a domain set to null is
    //   absent.
    OcMailbox(Board& board, const nlohmann::json& description);

    struct Capability {
        uint8_t maxRatio;
        bool ratio;
        bool voltageOverride;
        bool voltageOffset;
        int32_t maxVoltageMv;
        int32_t maxOffsetMv;
    };
    // The settings as the processor keeps them (mailbox units).
    struct VfSettings {
        uint8_t maxRatio;
        uint8_t mode;
        uint16_t target;
        int16_t offset;
        uint16_t reserved;
    };
    static_assert(sizeof(VfSettings) == 8);

    [[nodiscard]] const Capability* Domain(OcDomain domain) const;
    [[nodiscard]] VfSettings Vf(OcDomain domain) const;
    void SetVf(OcDomain domain, const VfSettings& vf);
    [[nodiscard]] uint32_t GlobalConfig() const { return regs_.globalConfig; }
    [[nodiscard]] uint32_t AvxWord() const { return regs_.avxWord; }
    [[nodiscard]] uint8_t AvxOffset() const { return uint8_t((regs_.avxWord & kAvxOffsetMask) >> 5); }
    // The processor's overclocking lock and overclocking bins (7 = fully
    // unlocked), which MSR 0x194 reports.
    [[nodiscard]] bool Locked() const { return lock_; }
    [[nodiscard]] uint8_t Bins() const { return bins_; }

    // Board-wide counts since power-on.
    [[nodiscard]] uint32_t CommandCount() const { return regs_.commands; }
    [[nodiscard]] uint32_t RefusedCount() const { return regs_.refused; }
    [[nodiscard]] uint32_t DroppedWrites() const { return regs_.dropped; }
    // Commands this process saw complete, oldest first.
    [[nodiscard]] const std::deque<OcMailboxRecord>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }

    // Millivolts and mailbox units (1/1024 V), rounded to nearest.
    [[nodiscard]] static int32_t UnitsToMv(int32_t units);
    [[nodiscard]] static int32_t MvToUnits(int32_t mv);

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    // The reply each agent last got; kAgents slots, reused oldest first.
    static constexpr size_t kAgents = 16;
    struct AgentReply {
        AgentId agent;
        uint64_t value;
        uint64_t reserved;
    };
    static_assert(sizeof(AgentReply) == 32);
    struct Agents {
        HoldRecord running; // the agent whose command runs
        AgentReply replies[kAgents];
        uint32_t next;
        uint32_t reserved[3];
    };
    static_assert(sizeof(Agents) == 32 + kAgents * 32 + 16);

    struct Registers {
        uint64_t value; // the register as last completed (or written)
        uint64_t dueMs; // when the running command completes
        uint64_t request;
        uint32_t running;
        uint32_t commands;
        uint32_t refused;
        uint32_t dropped;
        uint32_t globalConfig;
        uint32_t avxWord;
        uint64_t otherAgentAtMs; // 0: no other agent pending
        VfSettings vf[kDomains];
    };
    static_assert(sizeof(Registers) == 24 + 24 + 8 + 8 * kDomains);

    [[nodiscard]] uint64_t ReadRegister();
    void WriteRegister(uint64_t value);
    void CatchUp();
    void Execute();
    [[nodiscard]] OcCompletion Run(uint8_t command, uint8_t domain, uint8_t subIndex, uint32_t data, uint32_t* out);
    [[nodiscard]] OcCompletion WriteVf(uint8_t domain, uint32_t data);
    [[nodiscard]] std::optional<uint64_t> OtherAgentDelay() const;
    [[nodiscard]] bool StuckBusy() const;
    [[nodiscard]] AgentReply* ReplyOf(const AgentId& agent);
    void KeepReply(const AgentId& agent, uint64_t value);

    uint32_t latencyMs_;
    bool lock_;
    uint8_t bins_;
    uint32_t globalConfigReset_;
    bool avxSupported_;
    uint8_t avxOffsetReset_;
    uint8_t avxMaxOffset_;
    std::optional<Capability> caps_[kDomains];
    VfSettings vfReset_[kDomains] {};
    Registers& regs_;
    Agents& agents_;
    Hold command_;
    std::deque<OcMailboxRecord> log_;
};

} // namespace vboard
