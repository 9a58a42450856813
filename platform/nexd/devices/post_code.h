// The POST-code port (0x80): every byte written is recorded; a read returns
// the last one. The last 256 codes are kept in the shared registers, so any
// process (and `vboard show`) sees what was written most recently.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

class PLATFORM_IMPORT PostCodePort final : public Device {
public:
    // description: {"port": "0x80"}
    PostCodePort(Board& board, const nlohmann::json& description);

    // Codes written by this process since the board was opened, in order.
    [[nodiscard]] const std::vector<uint8_t>& Codes() const { return codes_; }
    void ClearCodes() { codes_.clear(); }
    // The most recent codes of any process on the board, oldest first.
    [[nodiscard]] std::vector<uint8_t> RecentCodes() const;
    [[nodiscard]] uint8_t LastCode() const { return regs_.last; }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint8_t last;
        uint8_t reserved[3];
        uint32_t count;
        uint8_t ring[256];
    };
    static_assert(sizeof(Registers) == 264);

    Registers& regs_;
    std::vector<uint8_t> codes_;
};

} // namespace vboard
