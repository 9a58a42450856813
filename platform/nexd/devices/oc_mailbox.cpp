/*
 * Emulates the overclocking mailbox, one register through which agents read and change ratio and
 * voltage settings per domain. WriteRegister() records a request and its due time in shared
 * registers; with no background work, CatchUp() completes it at the first register access on or
 * after that time. Execute() decodes the request, Run() checks and performs it, and the reply goes
 * to the register and to the slot of the agent that issued it. Settings, request and replies are
 * shared, while capabilities, lock and power-on values come from each process's description.
 */
#include "platform/nexd/devices/oc_mailbox.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

struct DomainName {
    OcDomain domain;
    const char* key;
};

// Drives both the parsing of the description and the status output, so a domain missing here can
// be neither configured nor shown.
constexpr DomainName kDomainNames[] = {
    { OcDomain::Core, "core" },
    { OcDomain::Gt, "gt" },
    { OcDomain::Ring, "ring" },
    { OcDomain::SystemAgent, "sa" },
    { OcDomain::L2, "l2" },
};

// Domain 3 exists on no processor of this board: the other agent's command
// is refused, so its reply differs from any the board's software gets.
constexpr uint8_t kOtherAgentDomain = 3;

// A missing or null entry gives the fallback; a value that is not a boolean makes get<bool>()
// throw.
bool Flag(const nlohmann::json& object, const char* key, bool fallback)
{
    if (!object.contains(key) || object.at(key).is_null())
        return fallback;
    return object.at(key).get<bool>();
}

int32_t SignedMv(const nlohmann::json& object, const char* key)
{
    if (!object.contains(key) || object.at(key).is_null())
        return 0;
    const auto& v = object.at(key);
    // Only a JSON integer can carry a sign here; other forms go through ParseU64(). Capping that
    // unsigned result first keeps a huge number from turning negative in the cast.
    const int64_t mv = v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(std::min<uint64_t>(ParseU64(v), INT32_MAX));
    // Any value beyond the field's reach is clamped by the caller; keep it
    // inside int32_t so that the conversion to units cannot overflow.
    return static_cast<int32_t>(std::clamp<int64_t>(mv, INT32_MIN, INT32_MAX));
}

// Data word of commands 0x10/0x11.
uint32_t PackVf(const OcMailbox::VfSettings& vf)
{
    // Bits 0-7 hold the ratio, 8-19 the target, 20 the mode and 21-31 the offset in two's
    // complement. An offset of -50 units becomes 0x7CE, which lands in the word as 0xF9C00000.
    return uint32_t(vf.maxRatio) | uint32_t(vf.target & 0xFFF) << 8 | uint32_t(vf.mode & 1) << 20 | (uint32_t(vf.offset) & 0x7FF) << 21;
}

OcMailbox::VfSettings UnpackVf(uint32_t data)
{
    OcMailbox::VfSettings vf {};
    vf.maxRatio = uint8_t(data);
    vf.target = uint16_t((data >> 8) & 0xFFF);
    vf.mode = uint8_t((data >> 20) & 1);
    // Extends the sign of the 11-bit offset: 0x7CE has bit 0x400 set, so 1998 - 2048 gives -50.
    const int32_t field = int32_t(data >> 21) & 0x7FF;
    vf.offset = int16_t(field & 0x400 ? field - 0x800 : field);
    return vf;
}

} // namespace

// Both conversions work in 64 bits: a description may give any int32_t, and
// the result is clamped back into int32_t.
int32_t OcMailbox::UnitsToMv(int32_t units)
{
    // 1024 units make 1000 mV. Adding half the divisor rounds to nearest, and working on the
    // magnitude rounds both signs alike: -51 units give -50 mV, and MvToUnits() turns -50 mV back
    // into -51.
    const int64_t mv = (std::abs(int64_t(units)) * 1000 + 512) / 1024;
    return static_cast<int32_t>(units < 0 ? -mv : mv);
}

int32_t OcMailbox::MvToUnits(int32_t mv)
{
    const int64_t units = std::min<int64_t>((std::abs(int64_t(mv)) * 1024 + 500) / 1000, INT32_MAX);
    return static_cast<int32_t>(mv < 0 ? -units : units);
}

OcMailbox::OcMailbox(Board& board, const nlohmann::json& description)
    : Device(board, "oc_mailbox")
    , latencyMs_(static_cast<uint32_t>(ParseU64(description, "latency_ms", 1)))
    , lock_(Flag(description, "lock", false))
    , bins_(static_cast<uint8_t>(ParseU64(description, "bins", 7)))
    , globalConfigReset_(static_cast<uint32_t>(ParseU64(description, "global_config", 0)))
    , regs_(Shared<Registers>())
    , agents_(Shared<Agents>("agents"))
    , command_("mailbox command", agents_.running, [this] {
        // The action given to the hold finishes a pending request. Without the test, a request
        // already completed would run a second time.
        if (regs_.running)
            Execute();
    })
{
    if (bins_ > 7)
        throw std::runtime_error("cpu.overclocking.bins must be 0 to 7");
    const nlohmann::json avx = description.value("avx", nlohmann::json::object());
    avxSupported_ = Flag(avx, "supported", true);
    avxOffsetReset_ = static_cast<uint8_t>(ParseU64(avx, "offset", 0));
    avxMaxOffset_ = static_cast<uint8_t>(ParseU64(avx, "max_offset", 31));
    // The offset occupies five bits from bit 5 of the AVX word, so a value above 31 would spill
    // into its neighbours.
    if (avxOffsetReset_ > 31 || avxMaxOffset_ > 31)
        throw std::runtime_error("cpu.overclocking.avx: offsets are 0 to 31");

    const nlohmann::json domains = description.value("domains", nlohmann::json::object());
    for (const DomainName& d : kDomainNames) {
        // A domain left out keeps an empty capability entry, and commands that need one answer
        // InvalidDomain.
        if (!domains.contains(d.key) || domains.at(d.key).is_null())
            continue;
        const auto& c = domains.at(d.key);
        Capability cap {};
        cap.maxRatio = static_cast<uint8_t>(ParseU64(c, "max_ratio", 0));
        cap.ratio = Flag(c, "ratio", false);
        cap.voltageOverride = Flag(c, "voltage_override", false);
        cap.voltageOffset = Flag(c, "voltage_offset", false);
        cap.maxVoltageMv = static_cast<int32_t>(ParseU64(c, "max_voltage_mv", 1520));
        cap.maxOffsetMv = static_cast<int32_t>(ParseU64(c, "max_offset_mv", 500));
        caps_[size_t(d.domain)] = cap;
        const nlohmann::json vf = c.value("vf", nlohmann::json::object());
        VfSettings& r = vfReset_[size_t(d.domain)];
        r.maxRatio = static_cast<uint8_t>(ParseU64(vf, "max_ratio", 0));
        r.mode = static_cast<uint8_t>(ParseU64(vf, "mode", 0) & 1);
        // Limits both voltages to their fields in the data word: 12 unsigned bits for the target,
        // 11 signed bits for the offset. A target of 1200 mV becomes 1229 units; an offset of
        // -1200 mV would be -1229 and is clamped to -1024.
        r.target = static_cast<uint16_t>(std::min(MvToUnits(static_cast<int32_t>(std::min<uint64_t>(ParseU64(vf, "target_mv", 0), INT32_MAX))), 0xFFF));
        r.offset = static_cast<int16_t>(std::clamp(MvToUnits(SignedMv(vf, "offset_mv")), -1024, 1023));
    }

    // Both handlers report success even for a refused or dropped command; software learns of a
    // refusal from the completion code in the register.
    board.Msrs().Claim("oc_mailbox", kMsr, 1,
        MsrOps { [this](uint32_t, uint64_t* value) {
                    *value = ReadRegister();
                    return true;
                },
            [this](uint32_t, uint64_t value) {
                WriteRegister(value);
                return true;
            } },
        &command_);
}

const OcMailbox::Capability* OcMailbox::Domain(OcDomain domain) const
{
    // The modulo keeps any enum value inside the array; the result is null for a domain the
    // description lacks.
    const auto& cap = caps_[size_t(domain) % kDomains];
    return cap ? &*cap : nullptr;
}

OcMailbox::VfSettings OcMailbox::Vf(OcDomain domain) const { return regs_.vf[size_t(domain) % kDomains]; }

void OcMailbox::SetVf(OcDomain domain, const VfSettings& vf) { regs_.vf[size_t(domain) % kDomains] = vf; }

// The fault's value is the delay in milliseconds after a command's due time; true means 5, and
// false or null turns it off.
std::optional<uint64_t> OcMailbox::OtherAgentDelay() const
{
    const nlohmann::json* f = board_.Faults().Named(Fault::OcMailboxOtherAgent);
    if (!f || f->is_null() || (f->is_boolean() && !f->get<bool>()))
        return std::nullopt;
    return f->is_boolean() ? 5 : ParseU64(*f);
}

// Any value of the fault other than false keeps the mailbox busy.
bool OcMailbox::StuckBusy() const
{
    const nlohmann::json* busy = board_.Faults().Named(Fault::OcMailboxBusy);
    return busy && !(busy->is_boolean() && !busy->get<bool>());
}

OcMailbox::AgentReply* OcMailbox::ReplyOf(const AgentId& agent)
{
    for (auto& r : agents_.replies) {
        // A pid of 0 marks an empty slot, the state Reset() leaves.
        if (r.agent.pid != 0 && r.agent == agent)
            return &r;
    }
    return nullptr;
}

void OcMailbox::KeepReply(const AgentId& agent, uint64_t value)
{
    AgentReply* slot = ReplyOf(agent);
    if (!slot) {
        // Slots are reused in turn. An agent whose slot was taken over no longer has a reply of
        // its own and reads the shared value instead.
        slot = &agents_.replies[agents_.next % kAgents];
        agents_.next = (agents_.next + 1) % kAgents;
        *slot = AgentReply { agent, 0, 0 };
    }
    slot->value = value;
}

uint64_t OcMailbox::ReadRegister()
{
    CatchUp();
    uint64_t value = regs_.value;
    // While a command runs, every agent sees the shared request with its run bit; afterwards an
    // agent with a kept reply sees that one, even if another agent has used the mailbox since.
    if (!regs_.running) {
        if (const AgentReply* own = ReplyOf(ThisAgent()))
            value = own->value;
    }
    return StuckBusy() ? value | kRunBit : value;
}

void OcMailbox::WriteRegister(uint64_t value)
{
    CatchUp();
    // A write to a busy mailbox is lost and only counted, so the pending request stays intact.
    if (regs_.running || StuckBusy()) {
        regs_.dropped++;
        return;
    }
    regs_.value = value;
    // Zero means nothing is scheduled: a new write cancels another agent's command that has not
    // yet taken effect.
    regs_.otherAgentAtMs = 0;
    // Kept even without the run bit, so the agent reads back what it wrote rather than an older
    // reply.
    KeepReply(ThisAgent(), value);
    if (!(value & kRunBit))
        return;
    regs_.request = value;
    regs_.running = 1;
    regs_.dueMs = board_.Clock().Now() + latencyMs_;
    // Records this agent as the command's owner, which Execute() needs to file the reply.
    command_.Take(board_.Clock().Now());
}

// Both steps can happen in one call, and their order matters. With a request written at 1000,
// latency 1 and a delay of 5, the command is due at 1001 and the other agent's at 1006: an access
// at 1003 finds the own reply, while a first access at 1010 runs both steps and finds only the
// other agent's.
void OcMailbox::CatchUp()
{
    const uint64_t now = board_.Clock().Now();
    if (regs_.running && !StuckBusy() && now >= regs_.dueMs) {
        Execute();
        if (auto delay = OtherAgentDelay())
            regs_.otherAgentAtMs = regs_.dueMs + *delay;
    }
    if (!regs_.running && regs_.otherAgentAtMs && now >= regs_.otherAgentAtMs) {
        regs_.otherAgentAtMs = 0;
        uint32_t out = 0;
        // Calls Run() directly, so this command appears in neither the counters nor the log.
        const OcCompletion c = Run(uint8_t(OcCommand::ReadCapability), kOtherAgentDomain, 0, 0, &out);
        regs_.value = out | uint64_t(c) << 32 | uint64_t(kOtherAgentDomain) << 40;
        // The other agent's command changes the register every agent reads.
        for (auto& r : agents_.replies)
            r.value = regs_.value;
    }
}

void OcMailbox::Execute()
{
    // The low 32 bits are data, followed by one byte each for command, domain and sub-index:
    // 0x0000021100000000 plus the run bit is command 0x11 for domain 2.
    const uint64_t request = regs_.request;
    const uint8_t command = uint8_t(request >> 32);
    const uint8_t domain = uint8_t(request >> 40);
    const uint8_t subIndex = uint8_t(request >> 48);
    uint32_t out = 0;
    const OcCompletion c = Run(command, domain, subIndex, uint32_t(request), &out);
    regs_.commands++;
    if (c != OcCompletion::Success) {
        regs_.refused++;
        out = 0;
    }
    // The completion code replaces the command byte and the run bit is gone, which tells polling
    // software that the reply is ready. Domain and sub-index are echoed.
    regs_.value = out | uint64_t(c) << 32 | uint64_t(domain) << 40 | uint64_t(subIndex) << 48;
    regs_.running = 0;
    // The reply is filed before the release, because the owner is read from the hold's record.
    if (command_.Held())
        KeepReply(agents_.running.owner, regs_.value);
    command_.Release();
    if (log_.size() == kLogLimit)
        log_.pop_front();
    log_.push_back({ request, regs_.value, board_.Clock().Now() });
}

OcCompletion OcMailbox::Run(uint8_t command, uint8_t domain, uint8_t subIndex, uint32_t data, uint32_t* out)
{
    // Null for a domain that is out of range or not described, so the commands below need only one
    // test.
    const Capability* cap = domain < kDomains && caps_[domain] ? &*caps_[domain] : nullptr;
    switch (OcCommand(command)) {
    case OcCommand::ReadCapability:
        if (!cap)
            return OcCompletion::InvalidDomain;
        *out = cap->maxRatio | uint32_t(cap->ratio) << 8 | uint32_t(cap->voltageOverride) << 9 | uint32_t(cap->voltageOffset) << 10;
        return OcCompletion::Success;
    case OcCommand::ReadVfSettings:
        if (!cap)
            return OcCompletion::InvalidDomain;
        if (subIndex != 0)
            return OcCompletion::InvalidSubIndex;
        *out = PackVf(regs_.vf[domain]);
        return OcCompletion::Success;
    case OcCommand::WriteVfSettings:
        // The lock is tested first, so a locked mailbox answers Locked even for an unknown domain;
        // the read commands do not consult it.
        if (lock_)
            return OcCompletion::Locked;
        if (!cap)
            return OcCompletion::InvalidDomain;
        if (subIndex != 0)
            return OcCompletion::InvalidSubIndex;
        return WriteVf(domain, data);
    case OcCommand::ReadGlobalConfig:
        if (domain != 0)
            return OcCompletion::InvalidDomain;
        *out = regs_.globalConfig;
        return OcCompletion::Success;
    case OcCommand::WriteGlobalConfig:
        if (lock_)
            return OcCompletion::Locked;
        if (domain != 0)
            return OcCompletion::InvalidDomain;
        regs_.globalConfig = data;
        return OcCompletion::Success;
    case OcCommand::AvxRatioOffset: {
        if (!avxSupported_)
            return OcCompletion::NotSupported;
        if (domain != 0)
            return OcCompletion::InvalidDomain;
        // Zero data only reads. An offset of 2 is written as 0x40; to write offset 0, some bit
        // outside the offset field must be set, and that bit is otherwise ignored.
        if (data != 0) {
            if (lock_)
                return OcCompletion::Locked;
            if (((data & kAvxOffsetMask) >> 5) > avxMaxOffset_)
                return OcCompletion::MaxRatioExceeded;
            regs_.avxWord = (regs_.avxWord & ~kAvxOffsetMask) | (data & kAvxOffsetMask);
        }
        *out = regs_.avxWord;
        return OcCompletion::Success;
    }
    }
    return OcCompletion::UnknownCommand;
}

// Every check precedes the single assignment at the end, so a refused write leaves the settings
// untouched. Run() has already made sure that the capability exists.
OcCompletion OcMailbox::WriteVf(uint8_t domain, uint32_t data)
{
    const Capability& cap = *caps_[domain];
    const VfSettings vf = UnpackVf(data);
    VfSettings& current = regs_.vf[domain];
    // Repeating the current ratio is accepted without ratio control, so software can read the
    // settings, change only a voltage and write them back.
    if (vf.maxRatio != current.maxRatio && !cap.ratio)
        return OcCompletion::NotSupported;
    if (vf.maxRatio > cap.maxRatio)
        return OcCompletion::MaxRatioExceeded;
    if ((vf.mode || vf.target) && !cap.voltageOverride)
        return OcCompletion::NotSupported;
    // Compared in units, as the field is: the default limit of 1520 mV allows up to 1556.
    if (vf.target > MvToUnits(cap.maxVoltageMv))
        return OcCompletion::MaxVoltageExceeded;
    if (vf.offset && !cap.voltageOffset)
        return OcCompletion::NotSupported;
    // The limit holds in both directions; the default of 500 mV allows -512 to 512 units.
    if (std::abs(vf.offset) > MvToUnits(cap.maxOffsetMv))
        return OcCompletion::MaxVoltageExceeded;
    current = vf;
    return OcCompletion::Success;
}

void OcMailbox::Reset()
{
    // Drops a pending request as well. Clearing agents_ empties the reply slots and the command
    // hold's record, which lives there.
    regs_ = Registers {};
    agents_ = Agents {};
    regs_.globalConfig = globalConfigReset_;
    regs_.avxWord = avxSupported_ ? kAvxPresent | uint32_t(avxOffsetReset_) << 5 : 0;
    for (size_t d = 0; d < kDomains; ++d)
        regs_.vf[d] = vfReset_[d];
}

nlohmann::json OcMailbox::Status() const
{
    // NOTE: a command that is due completes at the next access of the
    // register; until then the register shows the request.
    nlohmann::json domains = nlohmann::json::object();
    for (const DomainName& d : kDomainNames) {
        const Capability* cap = Domain(d.domain);
        if (!cap)
            continue;
        const VfSettings& vf = regs_.vf[size_t(d.domain)];
        domains[d.key] = { { "max_ratio", vf.maxRatio }, { "mode", vf.mode ? "override" : "adaptive" },
            { "target_mv", UnitsToMv(vf.target) }, { "offset_mv", UnitsToMv(vf.offset) } };
    }
    // Shows the shared register value, which can differ from the reply an agent gets through
    // ReadRegister().
    return { { "register", fmt::format("{:#018x}", regs_.value) }, { "busy", StuckBusy() || regs_.running != 0 }, { "lock", lock_ },
        { "bins", bins_ }, { "global_config", fmt::format("{:#010x}", regs_.globalConfig) }, { "avx_offset", AvxOffset() },
        { "domains", domains }, { "commands", regs_.commands }, { "refused", regs_.refused }, { "dropped_writes", regs_.dropped },
        { "held", command_.Status() }, { "recovered_holds", agents_.running.recoveries } };
}

} // namespace vboard
