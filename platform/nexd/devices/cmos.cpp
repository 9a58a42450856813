/*
 * Backs the four index/data ports with a non-volatile 256-byte store. A data port acts on the
 * index last written to its own bank, so the index has to be written first. Get and Set work on
 * the store and can also be called directly, without disturbing the index registers, which are
 * shared and are all that Reset clears.
 */
#include "platform/nexd/devices/cmos.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

std::vector<uint8_t> InitialContent(const nlohmann::json& description)
{
    std::vector<uint8_t> bytes(Cmos::kSize, 0);
    if (description.contains("initial")) {
        for (auto& [key, value] : description.at("initial").items()) {
            // Keys are JSON strings, so they are wrapped to go through the same parser as values:
            // "0x0A" and "10" both mean byte 10.
            const uint64_t index = ParseU64(nlohmann::json(key));
            if (index >= Cmos::kSize)
                throw std::runtime_error("cmos.initial: index " + key + " is beyond the CMOS");
            bytes[index] = static_cast<uint8_t>(ParseU64(value));
        }
    }
    return bytes;
}

} // namespace

Cmos::Cmos(Board& board, const nlohmann::json& description)
    : Device(board, "cmos")
    , regs_(Shared<Registers>())
    , store_(board.Dir(), "cmos.bin", InitialContent(description), FixedSizeFormat(InitialContent(description).size(), "CMOS RAM"),
          /*inPlace=*/true)
{
    board.Ports().Claim("cmos", 0x70, 4,
        PortOps::Bytes(
            [this](uint16_t offset) -> uint8_t {
                switch (Port(offset)) {
                case Port::Index: return regs_.index;
                // Masking drops the NMI bit: index 0x8A selects byte 0x0A.
                case Port::Data: return Get(regs_.index & 0x7F);
                case Port::UpperIndex: return regs_.upperIndex;
                // Setting bit 7 keeps the access in the upper bank, so index 0x05 reaches byte
                // 0x85.
                case Port::UpperData: return Get(0x80 | regs_.upperIndex);
                }
                return 0xFF;
            },
            [this](uint16_t offset, uint8_t value) {
                switch (Port(offset)) {
                case Port::Index: regs_.index = value; break;
                case Port::Data: Set(regs_.index & 0x7F, value); break;
                case Port::UpperIndex: regs_.upperIndex = value; break;
                case Port::UpperData: Set(0x80 | regs_.upperIndex, value); break;
                }
            }));
}

uint8_t Cmos::Get(uint8_t index)
{
    const auto& bytes = store_.Bytes();
    // A store shorter than the index reads as 0xFF.
    return index < bytes.size() ? bytes[index] : 0xFF;
}

void Cmos::Set(uint8_t index, uint8_t value)
{
    store_.Update([&](std::vector<uint8_t>& bytes) {
        // Grown to full size before the write; an 8-bit index is then within bounds whatever its
        // value.
        if (bytes.size() < kSize)
            bytes.resize(kSize, 0);
        bytes[index] = value;
    });
}

void Cmos::Reset() { regs_ = Registers {}; }

nlohmann::json Cmos::Status() const
{
    const auto& bytes = store_.Bytes();
    nlohmann::json nonzero = nlohmann::json::object();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i])
            nonzero[fmt::format("{:#04x}", i)] = bytes[i];
    }
    return { { "nonzero", nonzero } };
}

} // namespace vboard
