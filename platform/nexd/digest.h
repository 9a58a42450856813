// SHA-256 for the digest the firmware checks on a staged capsule, from the
// platform's crypto library: libcrypto's EVP interface on Linux
// (digest_libcrypto.cpp), CNG (bcrypt) in the Windows build
// (platform/windows/nexd/digest_cng.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/platform.h"

namespace vboard {

class PLATFORM_IMPORT Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::span<const uint8_t> bytes);
    // The digest of everything updated so far; the object is spent afterwards.
    [[nodiscard]] Digest Finish();

    [[nodiscard]] static Digest Of(std::span<const uint8_t> bytes);

private:
    // The crypto library's own hash state.
    void* state_ = nullptr;
};

} // namespace vboard
