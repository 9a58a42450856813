/*
 * Models the MSRs that report and limit the clock ratios. The constructor takes fused limits and
 * power-on values from the description, and Reset packs them into the shared registers. Value
 * composes what a read returns, and Write applies locks and caps before it stores. The
 * overclocking state is asked of the mailbox on each access that depends on it rather than copied
 * here, so stored ratios are not recalculated when that state changes.
 */
#include "platform/nexd/devices/cpu_ratios.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

constexpr uint64_t kProgrammableTurbo = uint64_t(1) << 28;
constexpr uint64_t kFlexWritable = 0x1FF00; // flex ratio and flex enable
constexpr uint32_t kCpuidTurbo = 1u << 1;   // leaf 6 EAX

std::array<uint8_t, 8> Ratios(const nlohmann::json& list, const char* key)
{
    // Exactly eight, because each ratio takes one byte of a 64-bit register.
    if (!list.is_array() || list.size() != 8)
        throw std::runtime_error(std::string("cpu.ratios.") + key + " must list 8 ratios");
    std::array<uint8_t, 8> r {};
    for (size_t i = 0; i < 8; ++i)
        r[i] = static_cast<uint8_t>(ParseU64(list[i]));
    return r;
}

// The first entry goes into the lowest byte: 58, 58 and six times 55 give 0x3737373737373A3A.
uint64_t Pack(const std::array<uint8_t, 8>& ratios)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= uint64_t(ratios[i]) << (8 * i);
    return v;
}

bool Flag(const nlohmann::json& object, const char* key, bool fallback)
{
    // A null counts as missing; a value that is not a boolean makes get throw.
    return object.contains(key) && !object.at(key).is_null() ? object.at(key).get<bool>() : fallback;
}

} // namespace

CpuRatios::CpuRatios(Board& board, const nlohmann::json& description, const OcMailbox& mailbox)
    : Device(board, "cpu_ratios")
    , mailbox_(mailbox)
    , maxNonTurbo_(static_cast<uint8_t>(ParseU64(description, "max_non_turbo", 36)))
    , maxEfficiency_(static_cast<uint8_t>(ParseU64(description, "max_efficiency", 8)))
    , programmable_(Flag(description, "programmable_turbo", true))
    , turboAvailable_(Flag(description, "turbo_available", true))
    , flexReset_(static_cast<uint8_t>(ParseU64(description, "flex_ratio", 0)))
    , miscReset_(ParseU64(description, "misc_enable", 0x850089))
    , ringMax_(static_cast<uint8_t>(ParseU64(description, "ring_max", 47)))
    , ringMin_(static_cast<uint8_t>(ParseU64(description, "ring_min", 8)))
    , regs_(Shared<Registers>())
{
    pcoreFused_ = Ratios(description.value("pcore_turbo", nlohmann::json::array({ 58, 58, 55, 55, 55, 55, 55, 55 })), "pcore_turbo");
    const nlohmann::json ecore = description.value("ecore_turbo", nlohmann::json::array({ 43, 43, 43, 43, 43, 43, 43, 43 }));
    // A null or empty list leaves ecoreFused_ unset. The ecore register is then neither claimed
    // nor shown by Status, and resets to 0.
    if (!ecore.is_null() && !ecore.empty())
        ecoreFused_ = Ratios(ecore, "ecore_turbo");
    // This flag decides the turbo-disable bit in both directions, whatever misc_enable says about
    // it.
    if (Flag(description, "turbo_disabled", false))
        miscReset_ |= kTurboDisable;
    else
        miscReset_ &= ~kTurboDisable;
    // The ring fields are 7 bits wide. Bounding the maximum and keeping the minimum at or below it
    // makes both fit.
    if (ringMax_ > 0x7F || ringMin_ > ringMax_)
        throw std::runtime_error("cpu.ratios: ring_min must not exceed ring_max (at most 127)");

    // CPUID leaf 6: the turbo bit follows the part and MISC_ENABLE's power-on value.
    const bool turbo = turboAvailable_ && !(miscReset_ & kTurboDisable);
    // Existing leaf 6 entries are adjusted, so the description's leaves have to be in the table
    // before this constructor runs. If there is none, one is added that answers for any subleaf.
    bool found = false;
    for (CpuidTable::Leaf leaf : board.Cpuid().Leaves()) {
        if (leaf.leaf != 6)
            continue;
        // Only the turbo bit changes; the other EAX bits keep the described value.
        leaf.regs[0] = turbo ? leaf.regs[0] | kCpuidTurbo : leaf.regs[0] & ~kCpuidTurbo;
        board.Cpuid().Set(leaf);
        found = true;
    }
    if (!found)
        board.Cpuid().Set({ 6, 0, true, { turbo ? kCpuidTurbo : 0, 0, 0, 0 } });

    // The handlers copy msr, since they outlive this call, and one pair of Value and Write serves
    // every register.
    auto claim = [&](RatioMsr msr, const char* name) {
        board.Msrs().Claim(name, uint32_t(msr), 1,
            MsrOps { [this, msr](uint32_t, uint64_t* value) {
                        *value = Value(msr);
                        return true;
                    },
                [this, msr](uint32_t, uint64_t value) { return Write(msr, value); } });
    };
    claim(RatioMsr::PlatformInfo, "cpu.platform_info");
    claim(RatioMsr::FlexRatio, "cpu.flex_ratio");
    claim(RatioMsr::MiscEnable, "cpu.misc_enable");
    claim(RatioMsr::TurboRatioLimit, "cpu.turbo_ratio_limit");
    claim(RatioMsr::RingRatioLimit, "cpu.ring_ratio_limit");
    if (ecoreFused_)
        claim(RatioMsr::EcoreTurboRatioLimit, "cpu.ecore_turbo_ratio_limit");
}

uint64_t CpuRatios::Value(RatioMsr msr) const
{
    switch (msr) {
    case RatioMsr::PlatformInfo:
        // With a non-turbo ratio of 36, an efficiency ratio of 8 and programmable turbo, this
        // gives 0x80010002400.
        return uint64_t(maxNonTurbo_) << 8 | (programmable_ ? kProgrammableTurbo : 0) | uint64_t(maxEfficiency_) << 40;
    case RatioMsr::FlexRatio:
        // Only the flex fields are stored. Bins and lock are merged in from the mailbox at read
        // time: 2 bins and locked, with no flex ratio, read as 0x140000.
        return (regs_.flexRatio & kFlexWritable) | uint64_t(mailbox_.Bins()) << 17 | uint64_t(mailbox_.Locked()) << 20;
    case RatioMsr::MiscEnable: return regs_.miscEnable;
    case RatioMsr::TurboRatioLimit: return regs_.turbo;
    case RatioMsr::RingRatioLimit: return regs_.ring;
    case RatioMsr::EcoreTurboRatioLimit: return regs_.ecoreTurbo;
    }
    return 0;
}

// The highest ratio a core entry may be set to. Without a ratio capability for the core domain, it
// is the fused one. A bin count of 7 lifts the limit to the domain's maximum; otherwise the bins
// are added, so 58 with 2 bins allows 60.
uint8_t CpuRatios::CoreLimit(uint8_t fused) const
{
    const OcMailbox::Capability* core = mailbox_.Domain(OcDomain::Core);
    if (!core || !core->ratio)
        return fused;
    if (mailbox_.Bins() == 7)
        return core->maxRatio;
    // Clamped as an int before narrowing, so a large sum cannot wrap to a small ratio.
    return uint8_t(std::min(fused + mailbox_.Bins(), 0xFF));
}

uint64_t CpuRatios::CapTurbo(uint64_t value, const std::array<uint8_t, 8>& fused) const
{
    std::array<uint8_t, 8> r {};
    // Each byte is capped against its own fused entry. A request for 70 where the limit is 60 is
    // stored as 60, and the write still succeeds.
    for (size_t i = 0; i < 8; ++i)
        r[i] = std::min(uint8_t(value >> (8 * i)), CoreLimit(fused[i]));
    return Pack(r);
}

bool CpuRatios::Write(RatioMsr msr, uint64_t value)
{
    // Returning true accepts the write, even if it was capped or ignored. Breaking out of the
    // switch refuses it, which is how the read-only platform info and the limits of a part without
    // programmable turbo are handled.
    switch (msr) {
    case RatioMsr::PlatformInfo: break;
    case RatioMsr::FlexRatio:
        // While locked, the write is dropped but still reported as accepted.
        if (!mailbox_.Locked())
            regs_.flexRatio = value & kFlexWritable;
        return true;
    // Stored as given. The turbo bit in CPUID leaf 6 was set at construction and does not follow
    // this write.
    case RatioMsr::MiscEnable: regs_.miscEnable = value; return true;
    case RatioMsr::TurboRatioLimit:
        if (!programmable_)
            break;
        regs_.turbo = CapTurbo(value, pcoreFused_);
        return true;
    case RatioMsr::EcoreTurboRatioLimit:
        if (!programmable_)
            break;
        // The dereference relies on the constructor claiming this register only when ecoreFused_
        // is set.
        regs_.ecoreTurbo = CapTurbo(value, *ecoreFused_);
        return true;
    case RatioMsr::RingRatioLimit: {
        if (!programmable_)
            break;
        const OcMailbox::Capability* ring = mailbox_.Domain(OcDomain::Ring);
        // A ring domain with a ratio capability replaces the described maximum, cut to the 7-bit
        // field.
        const uint8_t limit = ring && ring->ratio ? std::min<uint8_t>(ring->maxRatio, 0x7F) : ringMax_;
        const uint8_t max = std::min<uint8_t>(value & 0x7F, limit);
        // The minimum is capped by the already capped maximum, so it cannot exceed it. With a
        // limit of 47, writing 0x3C32 (minimum 60, maximum 50) stores 0x2F2F.
        const uint8_t min = std::min<uint8_t>((value >> 8) & 0x7F, max);
        regs_.ring = uint64_t(max) | uint64_t(min) << 8;
        return true;
    }
    }
    // Reached only by refused writes, so the counter in Status tells how many there were.
    regs_.faultedWrites++;
    return false;
}

void CpuRatios::Reset()
{
    regs_ = Registers {};
    // A ratio of 36 gives 0x12400, the ratio in bits 8-15 and the enable in bit 16; 0 leaves flex
    // off.
    regs_.flexRatio = flexReset_ ? (uint64_t(flexReset_) << 8 | 1u << 16) : 0;
    regs_.miscEnable = miscReset_;
    regs_.turbo = Pack(pcoreFused_);
    regs_.ecoreTurbo = ecoreFused_ ? Pack(*ecoreFused_) : 0;
    regs_.ring = uint64_t(ringMax_) | uint64_t(ringMin_) << 8;
}

nlohmann::json CpuRatios::Status() const
{
    auto ratios = [](uint64_t v) {
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < 8; ++i)
            list.push_back(uint8_t(v >> (8 * i)));
        return list;
    };
    nlohmann::json msrs = nlohmann::json::object();
    // Goes through Value, so the output includes the mailbox's bins and lock just as an MSR read
    // does.
    for (RatioMsr m : { RatioMsr::PlatformInfo, RatioMsr::FlexRatio, RatioMsr::MiscEnable, RatioMsr::TurboRatioLimit, RatioMsr::RingRatioLimit })
        msrs[fmt::format("{:#x}", uint32_t(m))] = fmt::format("{:#018x}", Value(m));
    if (ecoreFused_)
        msrs["0x650"] = fmt::format("{:#018x}", Value(RatioMsr::EcoreTurboRatioLimit));
    nlohmann::json s = { { "msrs", msrs }, { "turbo_disabled", (regs_.miscEnable & kTurboDisable) != 0 },
        { "pcore_turbo", ratios(regs_.turbo) }, { "ring_max", regs_.ring & 0x7F }, { "ring_min", (regs_.ring >> 8) & 0x7F },
        { "faulted_writes", regs_.faultedWrites } };
    if (ecoreFused_)
        s["ecore_turbo"] = ratios(regs_.ecoreTurbo);
    return s;
}

} // namespace vboard
