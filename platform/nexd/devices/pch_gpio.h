// The PCH's GPIO pads, in the sideband register space at 0xE0000000: each
// community answers at 0xE0000000 | port id << 16, and pad n of a group has
// its 16-byte configuration at the group's first pad offset + n * 16 of its
// community (DW0, DW1, two reserved words). Every pad of the twenty groups
// exists; the description names the pads the board wires up and gives their
// power-on DW0.
//
//   DW0  bit 0 TX state (output level), bit 1 RX state (read-only: the
//        pad's level as the input buffer sees it), bit 8 RX disable, bit 9
//        TX disable, bits 10-12 pad mode, bits 30-31 reset configuration;
//        the other bits are plain.
//   DW1  plain (termination and interrupt selection).
//
// RX state reads 0 with the input buffer off; with it on, the driven level
// when the output buffer is on, else the level outside the pad drives (set
// by the board's devices or tests, SetInputLevel). A pad can carry a
// two-level rail whose select line it drives: the rail is at its high level
// while the pad drives high (output buffer on, TX state 1), else at its low
// level.
//
// Other devices wire pads of their own by describing them (DefinePad) while
// the board is built. Writes through a mapping take effect when it is
// released; bytes of the communities outside pad configurations read 0.
// The pads are volatile: a power cycle brings back the power-on DW0s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

enum GpioDw0Bit : uint32_t {
    GPIO_DW0_TX_STATE = 1u << 0,
    GPIO_DW0_RX_STATE = 1u << 1,
    GPIO_DW0_RX_DISABLE = 1u << 8,
    GPIO_DW0_TX_DISABLE = 1u << 9,
};

struct GpioGroupInfo {
    uint8_t portId;
    uint16_t firstPadOffset;
    uint8_t padCount;
};

class PLATFORM_IMPORT PchGpio final : public Device {
public:
    static constexpr uint64_t kSidebandBase = 0xE0000000;
    static constexpr uint32_t kPadStride = 16;
    static constexpr uint32_t kDefaultDw0 = 0x44000300; // GPIO mode, both buffers off

    // description: {"pads": {"0x08000014": {"name": "...", "dw0": "0x44000200",
    //   "input": 0, "rail": {"name": "...", "low_mv": 1800, "high_mv": 1900}}}}
    PchGpio(Board& board, const nlohmann::json& description);

    struct Rail {
        std::string name;
        int32_t lowMv;
        int32_t highMv;
    };
    // Names a pad and sets its power-on DW0 and outside level; for devices
    // built after this one. A pad the description wires keeps the
    // description's values. Throws for a pad that does not exist or that
    // another device wired.
    void DefinePad(uint32_t pad, std::string name, uint32_t resetDw0, bool input = false);

    // The pad's group (port id, first pad offset, pads); null when none.
    [[nodiscard]] static const GpioGroupInfo* Group(uint32_t pad);
    // Physical address of the pad's DW0; 0 for a pad that does not exist.
    [[nodiscard]] static uint64_t Dw0Address(uint32_t pad);

    [[nodiscard]] uint32_t Dw0(uint32_t pad) const;
    void SetDw0(uint32_t pad, uint32_t value);
    [[nodiscard]] uint32_t Dw1(uint32_t pad) const;
    // The level outside the pad (what an input sees when nothing drives it).
    void SetInputLevel(uint32_t pad, bool level);
    // Output buffer on and TX state 1.
    [[nodiscard]] bool DrivesHigh(uint32_t pad) const;
    // A rail's voltage from its pad; 0 for a pad without a rail.
    [[nodiscard]] int32_t RailMv(uint32_t pad) const;
    // DW0 writes that changed a pad since power-on (board-wide).
    [[nodiscard]] uint32_t WriteCount(uint32_t pad) const;

    void Reset() override;
    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    static constexpr size_t kPads = 419;
    static constexpr uint8_t kFirstPort = 0x69;
    static constexpr uint8_t kPorts = 6;
    static constexpr uint64_t kWindowBase = kSidebandBase | uint64_t(kFirstPort) << 16;
    static constexpr uint64_t kWindowSize = uint64_t(kPorts) << 16;

    struct PadState {
        uint32_t dw0; // RX state is computed on read
        uint32_t dw1;
        uint8_t input; // the level outside the pad
        uint8_t reserved[3];
        uint32_t writes;
    };
    struct Registers {
        PadState pads[kPads];
    };
    static_assert(sizeof(PadState) == 16 && sizeof(Registers) == 16 * kPads);

    struct Wired {
        uint32_t pad;
        std::string name;
        uint32_t resetDw0;
        bool input;
        bool described; // by the board description
        bool hasRail;
        Rail rail;
    };

    [[nodiscard]] static int Index(uint32_t pad);
    [[nodiscard]] static uint64_t WindowOffset(int index);
    [[nodiscard]] uint32_t Visible(int index) const;
    [[nodiscard]] const Wired* FindWired(uint32_t pad) const;
    void ApplyDw0(int index, uint32_t value);
    void Render(uint64_t offset, uint64_t length);
    void Commit(uint64_t offset, uint64_t length);

    Registers& regs_;
    uint8_t* window_ = nullptr;
    std::vector<Wired> wired_;
    // DW0 and DW1 of every pad as this process last rendered them.
    std::vector<uint32_t> shown_;
};

} // namespace vboard
