// Model-specific registers: devices claim ranges of MSR indexes. An index
// nobody claims faults like rdmsr/wrmsr of an unimplemented register: the
// call fails and a read yields 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform.h"

namespace vboard {

struct MsrOps {
    // False: the register refuses the access (#GP).
    std::function<bool(uint32_t index, uint64_t* value)> read;
    std::function<bool(uint32_t index, uint64_t value)> write;
};

class Hold;

struct MsrWindow {
    std::string name;
    uint32_t first;
    uint32_t count;
    MsrOps ops;
    Hold* hold = nullptr; // the device's cross-process hold, if it has one
};

class PLATFORM_IMPORT MsrBus {
public:
    // Throws when the range overlaps another.
    // hold: the state another agent may own (see hold.h), or null.
    void Claim(const std::string& name, uint32_t first, uint32_t count, MsrOps ops, Hold* hold = nullptr);
    bool Read(uint32_t index, uint64_t* value);
    bool Write(uint32_t index, uint64_t value);
    [[nodiscard]] const std::vector<MsrWindow>& Windows() const { return windows_; }
    // Accesses that faulted, for tests.
    [[nodiscard]] uint64_t Faulted() const { return faulted_; }
    // The hold of the range holding the index, or null.
    [[nodiscard]] Hold* HoldOf(uint32_t index);

private:
    MsrWindow* Find(uint32_t index);
    std::vector<MsrWindow> windows_;
    uint64_t faulted_ = 0;
};

// CPUID leaves, from the description (the CPU device fills it).
class PLATFORM_IMPORT CpuidTable {
public:
    struct Leaf {
        uint32_t leaf;
        uint32_t subleaf;
        bool anySubleaf; // the leaf ignores ECX
        uint32_t regs[4]; // EAX, EBX, ECX, EDX
    };
    void Set(const Leaf& leaf);
    // Unknown leaves answer zeros.
    void Query(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const;
    [[nodiscard]] const std::vector<Leaf>& Leaves() const { return leaves_; }

private:
    std::vector<Leaf> leaves_;
};

} // namespace vboard
