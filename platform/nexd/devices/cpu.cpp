/*
 * Puts the described CPUID leaves into the board's table and serves plain MSRs from a shared bank.
 * The constructor only records the power-on values in resetValues_ and claims their addresses;
 * Reset is what fills the bank. The handlers look up each access with Find and return false when
 * the bank has no entry for the index.
 */
#include "platform/nexd/devices/cpu.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {

CpuModel::CpuModel(Board& board, const nlohmann::json& description)
    : Device(board, "cpu")
    , regs_(Shared<Registers>())
{
    for (const auto& leaf : description.value("cpuid", nlohmann::json::array())) {
        CpuidTable::Leaf l {};
        l.leaf = static_cast<uint32_t>(ParseU64(leaf.at("leaf")));
        // Without a subleaf key the entry is marked as answering for any subleaf, and the stored
        // subleaf is 0.
        l.anySubleaf = !leaf.contains("subleaf");
        l.subleaf = static_cast<uint32_t>(ParseU64(leaf, "subleaf", 0));
        const char* names[4] = { "eax", "ebx", "ecx", "edx" };
        for (int i = 0; i < 4; ++i)
            l.regs[i] = static_cast<uint32_t>(ParseU64(leaf, names[i], 0));
        board.Cpuid().Set(l);
    }
    const nlohmann::json msrs = description.value("msrs", nlohmann::json::object());
    for (const auto& [key, value] : msrs.items()) {
        // Keeps resetValues_ within the fixed array in the shared block, which lets Reset append
        // without a bounds check.
        if (resetValues_.size() == kMaxMsrs)
            throw std::runtime_error(fmt::format("cpu.msrs: more than {} registers", kMaxMsrs));
        resetValues_.push_back({ static_cast<uint32_t>(ParseU64(nlohmann::json(key))), 0, ParseU64(value) });
    }
    for (const MsrEntry& entry : resetValues_) {
        board.Msrs().Claim(fmt::format("cpu.{:#x}", entry.index), entry.index, 1,
            MsrOps {
                [this](uint32_t index, uint64_t* value) {
                    MsrEntry* e = Find(index);
                    if (e)
                        *value = e->value;
                    return e != nullptr;
                },
                [this](uint32_t index, uint64_t value) {
                    MsrEntry* e = Find(index);
                    if (e)
                        e->value = value;
                    return e != nullptr;
                } });
    }
}

CpuModel::MsrEntry* CpuModel::Find(uint32_t index)
{
    // The count is read from shared memory, so the loop is also bounded by the array size.
    for (uint32_t i = 0; i < regs_.count && i < kMaxMsrs; ++i) {
        if (regs_.msrs[i].index == index)
            return &regs_.msrs[i];
    }
    return nullptr;
}

void CpuModel::Reset()
{
    // Clearing also sets count to 0, so the copy below starts at the first slot and values written
    // since power-on are lost.
    regs_ = Registers {};
    for (const MsrEntry& entry : resetValues_)
        regs_.msrs[regs_.count++] = entry;
}

nlohmann::json CpuModel::Status() const
{
    nlohmann::json msrs = nlohmann::json::object();
    for (uint32_t i = 0; i < regs_.count && i < kMaxMsrs; ++i)
        msrs[fmt::format("{:#x}", regs_.msrs[i].index)] = fmt::format("{:#018x}", regs_.msrs[i].value);
    return { { "msrs", msrs }, { "cpuid_leaves", board_.Cpuid().Leaves().size() } };
}

} // namespace vboard
