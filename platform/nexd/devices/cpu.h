// The processor as far as the board description gives it: CPUID leaves and a
// bank of plain model-specific registers (read and written as stored, reset
// to the description's values at power-on). Registers with behaviour of their
// own (the overclocking mailbox, ...) are separate devices on the MSR bus.
#pragma once

#include <cstdint>

#include "platform/nexd/board.h"

namespace vboard {

class PLATFORM_IMPORT CpuModel final : public Device {
public:
    static constexpr size_t kMaxMsrs = 128;

    // description: {"cpuid": [{"leaf", "subleaf"?, "eax", "ebx", "ecx", "edx"}],
    //               "msrs": {"0xCE": "0x...", ...}}
    CpuModel(Board& board, const nlohmann::json& description);

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct MsrEntry {
        uint32_t index;
        uint32_t reserved;
        uint64_t value;
    };
    struct Registers {
        uint32_t count;
        uint32_t reserved;
        MsrEntry msrs[kMaxMsrs];
    };
    static_assert(sizeof(MsrEntry) == 16 && sizeof(Registers) == 8 + 16 * kMaxMsrs);

    [[nodiscard]] MsrEntry* Find(uint32_t index);

    std::vector<MsrEntry> resetValues_;
    Registers& regs_;
};

} // namespace vboard
