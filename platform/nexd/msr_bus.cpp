/*
 * Routes a register access to the claimed range that holds its index, and answers CPUID queries
 * from a list of leaves. Read and Write both look the range up through Find and count a fault when
 * there is no range, no handler, or the handler returns false. Claim keeps ranges disjoint, so the
 * first match is the only one.
 */
#include "platform/nexd/msr_bus.h"

#include <stdexcept>

namespace vboard {

void MsrBus::Claim(const std::string& name, uint32_t first, uint32_t count, MsrOps ops, Hold* hold)
{
    // The sum is widened to 64 bits so that a range may end at the last index: first 0xFFFFFFFF
    // passes with count 1 and is refused with count 2.
    if (count == 0 || uint64_t(first) + count > (uint64_t(1) << 32))
        throw std::runtime_error("MSR range " + name + " is empty or too large");
    for (auto& w : windows_) {
        if (first < uint64_t(w.first) + w.count && w.first < uint64_t(first) + count)
            throw std::runtime_error("MSR range " + name + " overlaps " + w.name);
    }
    windows_.push_back({ name, first, count, std::move(ops), hold });
}

Hold* MsrBus::HoldOf(uint32_t index)
{
    MsrWindow* w = Find(index);
    return w ? w->hold : nullptr;
}

MsrWindow* MsrBus::Find(uint32_t index)
{
    for (auto& w : windows_) {
        // Subtracting avoids first + count, which would wrap to 0 in 32 bits for a range ending at
        // 0xFFFFFFFF.
        if (index >= w.first && index - w.first < w.count)
            return &w;
    }
    return nullptr;
}

bool MsrBus::Read(uint32_t index, uint64_t* value)
{
    MsrWindow* w = Find(index);
    *value = 0;
    // A handler may store a value and still refuse, hence the second zeroing below.
    if (w && w->ops.read && w->ops.read(index, value))
        return true;
    *value = 0;
    ++faulted_;
    return false;
}

bool MsrBus::Write(uint32_t index, uint64_t value)
{
    MsrWindow* w = Find(index);
    if (w && w->ops.write && w->ops.write(index, value))
        return true;
    ++faulted_;
    return false;
}

void CpuidTable::Set(const Leaf& leaf)
{
    for (auto& l : leaves_) {
        if (l.leaf == leaf.leaf && l.subleaf == leaf.subleaf && l.anySubleaf == leaf.anySubleaf) {
            l = leaf;
            return;
        }
    }
    leaves_.push_back(leaf);
}

void CpuidTable::Query(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const
{
    const Leaf* any = nullptr;
    for (auto& l : leaves_) {
        if (l.leaf != leaf)
            continue;
        // An exact subleaf wins and ends the search; an anySubleaf entry is only remembered, since
        // an exact one may follow.
        if (!l.anySubleaf && l.subleaf == subleaf) {
            any = &l;
            break;
        }
        if (l.anySubleaf)
            any = &l;
    }
    for (int i = 0; i < 4; ++i)
        regs[i] = any ? any->regs[i] : 0;
}

} // namespace vboard
