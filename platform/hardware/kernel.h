// What the hardware library needs from the running kernel and the processor,
// gathered in one record so that tests can hand in fakes: the /dev, /sys and
// /proc trees as directories, and the few primitives that are instructions or
// system calls rather than files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hardware {

// The seven registers SetPortValReg loads, in the contract's order.
struct Registers {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
};
static_assert(sizeof(Registers) == 7 * 4);

struct Kernel {
    std::string devDir = "/dev";
    std::string sysDir = "/sys";
    std::string procDir = "/proc";

    // iopl(3); 0 on success, else the errno.
    int (*raiseIoPrivilege)() = nullptr;
    // One in/out instruction of the given width (1, 2 or 4).
    uint32_t (*portIn)(uint16_t port, unsigned width) = nullptr;
    void (*portOut)(uint16_t port, uint32_t value, unsigned width) = nullptr;
    // Loads the registers, writes the byte in AL with one out, stores the
    // registers as they are after it.
    void (*portOutWithRegisters)(uint16_t port, Registers* registers) = nullptr;
    void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) = nullptr;
    // Loads a kernel module by name; true when it is loaded afterwards.
    bool (*loadModule)(const char* name) = nullptr;
    // Whether the process has CAP_SYS_RAWIO.
    bool (*hasRawIo)() = nullptr;
    // Anonymous memory for a physical buffer: locked and populated, a huge
    // page when huge. Null on failure. The kernel's pagemap tells its frame.
    void* (*mapLockedPages)(size_t size, bool huge) = nullptr;
    void (*unmapPages)(void* address, size_t size) = nullptr;
    // The monotonic clock in milliseconds, and a sleep.
    uint64_t (*monotonicMs)() = nullptr;
    void (*sleepMs)(uint32_t ms) = nullptr;

    // The running machine: the real files, instructions and system calls.
    [[nodiscard]] static Kernel Real();
};

} // namespace hardware
