// SHA-256, for the digest the firmware checks on a staged capsule. Small and
// self-contained so that the 32-bit board builds without a crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/platform.h"

namespace vboard {

class PLATFORM_IMPORT Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void Update(std::span<const uint8_t> bytes);
    [[nodiscard]] Digest Finish();

    [[nodiscard]] static Digest Of(std::span<const uint8_t> bytes);

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_ {};
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

} // namespace vboard
