/*
 * Claims one I/O port and records each byte written to it twice: in a shared ring for the whole
 * board and in a list private to this process.
 */
#include "platform/nexd/devices/post_code.h"

#include "platform/nexd/description.h"

namespace vboard {

PostCodePort::PostCodePort(Board& board, const nlohmann::json& description)
    : Device(board, "post")
    , regs_(Shared<Registers>())
{
    const auto port = static_cast<uint16_t>(ParseU64(description, "port", 0x80));
    board.Ports().Claim("post", port, 1,
        PortOps::Bytes([this](uint16_t) { return regs_.last; },
            [this](uint16_t, uint8_t value) {
                regs_.last = value;
                // The running count picks the ring slot, so code number 256 (counting from 0)
                // overwrites slot 0.
                regs_.ring[regs_.count % sizeof regs_.ring] = value;
                regs_.count++;
                codes_.push_back(value);
            }));
}

std::vector<uint8_t> PostCodePort::RecentCodes() const
{
    std::vector<uint8_t> out;
    const uint32_t count = regs_.count;
    const uint32_t kept = count < sizeof regs_.ring ? count : uint32_t(sizeof regs_.ring);
    // Starts at the oldest code still held: with 300 written, it walks 44 to 299.
    for (uint32_t i = count - kept; i != count; ++i)
        out.push_back(regs_.ring[i % sizeof regs_.ring]);
    return out;
}

// Clears the shared registers only; codes_ keeps its history until ClearCodes.
void PostCodePort::Reset() { regs_ = Registers {}; }

nlohmann::json PostCodePort::Status() const
{
    return { { "last_code", regs_.last }, { "codes_written", regs_.count }, { "recent", RecentCodes() } };
}

} // namespace vboard
