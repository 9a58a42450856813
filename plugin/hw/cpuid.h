// CPUID, the one place the plug-in asks for it.
#pragma once

#include <stdint.h>

#include "common/platform.h"

#if defined(_WIN32)
#    include <cpuid.h>
#endif

// EAX, EBX, ECX, EDX of a leaf and sub-leaf.
inline void ReadCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
#if defined(_WIN32)
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#else
    // The Linux builds run on the virtual board, whose driver answers CPUID.
    NEXD_Cpuid(leaf, subleaf, regs);
#endif
}
