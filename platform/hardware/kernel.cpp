// The real primitives: port instructions, CPUID, iopl, module loading, locked
// pages and the monotonic clock.
#include "platform/hardware/kernel.h"

#include <cpuid.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

// Declared outside the namespace: inside it, the name would mean a different variable that nothing
// defines.
extern char** environ;

namespace hardware {
namespace {

// Returns the errno itself, so 0 means success and a caller need not look at errno afterwards.
int RaiseIoPrivilege() { return iopl(3) == 0 ? 0 : errno; }

// NOTE: a 2- or 4-byte access is one instruction: a device register that
// latches on a word access must never see two byte accesses.
uint32_t PortIn(uint16_t port, unsigned width)
{
    // Widths 1 and 2 are picked out and every other value is treated as 4, so the caller has to
    // check the width first. Narrow results are zero-extended to 32 bits.
    switch (width) {
    case 1: {
        uint8_t v;
        // The constraint "Nd" lets the compiler encode a constant port below 256 in the
        // instruction and otherwise puts the port in DX. Volatile keeps the read even when its
        // result is unused, since reading a port can change the device.
        asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
        return v;
    }
    case 2: {
        uint16_t v;
        asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
        return v;
    }
    default: {
        uint32_t v;
        asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
        return v;
    }
    }
}

void PortOut(uint16_t port, uint32_t value, unsigned width)
{
    switch (width) {
    case 1:
        // Only the low byte, or below the low half, of the value leaves; higher bits are dropped
        // by the cast.
        asm volatile("outb %b0, %w1" : : "a"(static_cast<uint8_t>(value)), "Nd"(port));
        break;
    case 2:
        asm volatile("outw %w0, %w1" : : "a"(static_cast<uint16_t>(value)), "Nd"(port));
        break;
    default:
        asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
        break;
    }
}

// The register block is loaded, one out is made, and the block is stored
// again. OUT is the instruction: "outb %al, $imm" for the ports below 0x100
// (EDX then carries the caller's value), "outb %al, %dx" above (EDX's low
// half is the port). The stack is left below the red zone on x86-64 and
// every register the block names is saved around it.
#if defined(__x86_64__)
#    define HW_OUT_WITH_REGISTERS(OUT, ...)                                                                         \
        asm volatile("lea -128(%%rsp), %%rsp\n\t"                                                                   \
                     "push %%rbx\n\t"                                                                               \
                     "push %%rbp\n\t"                                                                               \
                     "push %%rdi\n\t"                                                                               \
                     "movl 0(%%rdi), %%eax\n\t"                                                                     \
                     "movl 4(%%rdi), %%ebx\n\t"                                                                     \
                     "movl 8(%%rdi), %%ecx\n\t"                                                                     \
                     "movl 12(%%rdi), %%edx\n\t"                                                                    \
                     "movl 16(%%rdi), %%esi\n\t"                                                                    \
                     "movl 24(%%rdi), %%ebp\n\t"                                                                    \
                     "movl 20(%%rdi), %%edi\n\t" OUT "\n\t"                                                         \
                     "xchg %%rdi, (%%rsp)\n\t"                                                                      \
                     "movl %%eax, 0(%%rdi)\n\t"                                                                     \
                     "movl %%ebx, 4(%%rdi)\n\t"                                                                     \
                     "movl %%ecx, 8(%%rdi)\n\t"                                                                     \
                     "movl %%edx, 12(%%rdi)\n\t"                                                                    \
                     "movl %%esi, 16(%%rdi)\n\t"                                                                    \
                     "movl %%ebp, 24(%%rdi)\n\t"                                                                    \
                     "pop %%rax\n\t"                                                                                \
                     "movl %%eax, 20(%%rdi)\n\t"                                                                    \
                     "pop %%rbp\n\t"                                                                                \
                     "pop %%rbx\n\t"                                                                                \
                     "lea 128(%%rsp), %%rsp"                                                                        \
                     : "+D"(block)                                                                                  \
                     : __VA_ARGS__                                                                                  \
                     : "rax", "rcx", "rdx", "rsi", "memory", "cc")
#else
// The 32-bit form needs no step below a red zone, as that ABI has none. In both forms the block's
// address is pushed last, because EDI is itself one of the loaded registers. After the out, xchg
// brings the address back into EDI and leaves the device's EDI on the stack. That value can be
// popped into EAX only once EAX has been stored. EBX and EBP are pushed and popped by hand, since
// the compiler may reserve them for its own use and they are absent from the clobber list.
#    define HW_OUT_WITH_REGISTERS(OUT, ...)                                                                         \
        asm volatile("push %%ebx\n\t"                                                                               \
                     "push %%ebp\n\t"                                                                               \
                     "push %%edi\n\t"                                                                               \
                     "movl 0(%%edi), %%eax\n\t"                                                                     \
                     "movl 4(%%edi), %%ebx\n\t"                                                                     \
                     "movl 8(%%edi), %%ecx\n\t"                                                                     \
                     "movl 12(%%edi), %%edx\n\t"                                                                    \
                     "movl 16(%%edi), %%esi\n\t"                                                                    \
                     "movl 24(%%edi), %%ebp\n\t"                                                                    \
                     "movl 20(%%edi), %%edi\n\t" OUT "\n\t"                                                         \
                     "xchg %%edi, (%%esp)\n\t"                                                                      \
                     "movl %%eax, 0(%%edi)\n\t"                                                                     \
                     "movl %%ebx, 4(%%edi)\n\t"                                                                     \
                     "movl %%ecx, 8(%%edi)\n\t"                                                                     \
                     "movl %%edx, 12(%%edi)\n\t"                                                                    \
                     "movl %%esi, 16(%%edi)\n\t"                                                                    \
                     "movl %%ebp, 24(%%edi)\n\t"                                                                    \
                     "pop %%eax\n\t"                                                                                \
                     "movl %%eax, 20(%%edi)\n\t"                                                                    \
                     "pop %%ebp\n\t"                                                                                \
                     "pop %%ebx"                                                                                    \
                     : "+D"(block)                                                                                  \
                     : __VA_ARGS__                                                                                  \
                     : "eax", "ecx", "edx", "esi", "memory", "cc")
#endif

// The short form of out carries its port inside the instruction, so the port must be a
// compile-time constant. That takes one function for each port, 256 in all.
template <uint8_t Port>
void OutImmediateWithRegisters(Registers* block)
{
    HW_OUT_WITH_REGISTERS("outb %%al, %[port]", [port] "i"(Port));
}

// The port is taken from the edx field of the block, which the caller must have set beforehand.
void OutDxWithRegisters(Registers* block) { HW_OUT_WITH_REGISTERS("outb %%al, %%dx", "m"(*block)); }

// Expands the sequence 0 to 255 into an array of function pointers, so that entry n writes to port
// n.
template <size_t... Ports>
constexpr auto MakeImmediateTable(std::index_sequence<Ports...>)
{
    return std::array<void (*)(Registers*), sizeof...(Ports)> { &OutImmediateWithRegisters<uint8_t(Ports)>... };
}
// Built at compile time, so a lookup costs one index and one indirect call.
constexpr auto kImmediateOuts = MakeImmediateTable(std::make_index_sequence<256>());

void PortOutWithRegisters(uint16_t port, Registers* registers)
{
    // Port 0xB2, for example, goes through entry 0xB2, and EDX reaches the out with the caller's
    // full value. Using DX here would overwrite the low half of a register that the receiver may
    // read.
    if (port < kImmediateOuts.size()) {
        kImmediateOuts[port](registers);
        return;
    }
    // Above 0xFF the port has to travel in DX, so the low half of the caller's EDX is lost:
    // 0x12345678 with port 0x0CF9 becomes 0x12340CF9. The upper half is kept, and the block is
    // changed in place.
    registers->edx = (registers->edx & 0xFFFF0000u) | port;
    OutDxWithRegisters(registers);
}

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    // The results land in the order EAX, EBX, ECX, EDX. The subleaf is passed in ECX, which
    // matters for leaves that have several.
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// Runs modprobe and waits for it, so the calling thread blocks until the module is loaded or
// refused. With neither program present the answer is false.
bool LoadModule(const char* name)
{
    const char* const argv[] = { "modprobe", "-q", name, nullptr };
    pid_t pid = 0;
    // A fixed program from the system's directories, never one found through
    // the caller's PATH.
    for (const char* program : { "/usr/sbin/modprobe", "/sbin/modprobe" }) {
        // A path that is missing or not executable leads to the next one. The first usable program
        // decides the result, and a failure of it is not retried with the other.
        if (access(program, X_OK) != 0)
            continue;
        // posix_spawn takes pointers to non-const characters but does not write to them, hence the
        // cast. It returns an error number rather than setting errno.
        if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            return false;
        int status = 0;
        // A signal can interrupt the wait; without the repeat the exit status would go unread and
        // the child would stay behind as a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        // A child killed by a signal has no exit code and counts as a failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return false;
}

bool HasRawIo()
{
    // Process id 0 means the calling thread. Version 3 of the interface splits the 64 capability
    // bits over two records, so the array must have two elements.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_SYS_RAWIO is number 17, which gives record 0 and bit 17. The effective set is tested
    // because a capability that is merely permitted does not let an access through.
    return (data[CAP_SYS_RAWIO / 32].effective & (1u << (CAP_SYS_RAWIO % 32))) != 0;
}

void* MapLockedPages(size_t size, bool huge)
{
    // The pages are populated at once so that each has a physical frame before anyone looks it up,
    // and locked so that they are not swapped out.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_LOCKED;
    // A huge page comes from the kernel's reserved pool, so this can fail while ordinary memory is
    // plentiful. The size must be a multiple of the huge page size for munmap to accept it later.
    if (huge)
        flags |= MAP_HUGETLB;
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    if (at == MAP_FAILED)
        return nullptr;
    // MAP_LOCKED does not report pages it failed to lock, but mlock does. On failure the mapping
    // is given back, so the caller never holds unlocked memory.
    if (mlock(at, size) != 0) {
        munmap(at, size);
        return nullptr;
    }
    return at;
}

// The size must be the one that was mapped; unmapping also ends the lock.
void UnmapPages(void* address, size_t size) { munmap(address, size); }

uint64_t MonotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. Widening before the
    // multiplication keeps it in 64 bits where time_t is narrower.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void SleepMs(uint32_t ms)
{
    // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec wait { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000 };
    // An interrupted sleep writes the time left into wait, and the next round sleeps only that
    // long. The call returns its error number directly, so errno is not consulted.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) { }
}

} // namespace

// The directory names keep their defaults. Each function pointer starts as null and has to be set
// here, or its first use would call address 0.
Kernel Kernel::Real()
{
    Kernel k;
    k.raiseIoPrivilege = &RaiseIoPrivilege;
    k.portIn = &PortIn;
    k.portOut = &PortOut;
    k.portOutWithRegisters = &PortOutWithRegisters;
    k.cpuid = &Cpuid;
    k.loadModule = &LoadModule;
    k.hasRawIo = &HasRawIo;
    k.mapLockedPages = &MapLockedPages;
    k.unmapPages = &UnmapPages;
    k.monotonicMs = &MonotonicMs;
    k.sleepMs = &SleepMs;
    return k;
}

} // namespace hardware
