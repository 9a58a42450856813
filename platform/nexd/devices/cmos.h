// CMOS RAM behind the RTC index/data ports: 0x70/0x71 reach bytes 0x00-0x7F
// (bit 7 of the index is the NMI mask and does not select), 0x72/0x73 the
// upper bank 0x80-0xFF. The 256 bytes are non-volatile (cmos.bin in the board
// directory); the index registers are volatile. NOTE: the clock registers
// 0x00-0x0D are plain bytes here; nothing on this board reads the time.
#pragma once

#include <cstdint>

#include "platform/nexd/board.h"
#include "platform/nexd/nv_store.h"

namespace vboard {

class PLATFORM_IMPORT Cmos final : public Device {
public:
    static constexpr size_t kSize = 256;

    // description: {"initial": {"0x0A": "0x26", ...}} for a new board.
    Cmos(Board& board, const nlohmann::json& description);

    [[nodiscard]] uint8_t Get(uint8_t index);
    void Set(uint8_t index, uint8_t value);

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    enum class Port : uint16_t {
        Index = 0,
        Data = 1,
        UpperIndex = 2,
        UpperData = 3,
    };
    struct Registers {
        uint8_t index;      // port 0x70, NMI mask in bit 7
        uint8_t upperIndex; // port 0x72
        uint8_t reserved[2];
    };
    static_assert(sizeof(Registers) == 4);

    Registers& regs_;
    mutable NvStore store_;
};

} // namespace vboard
