// SHA-256 of the Windows build: the system's CNG provider (bcrypt.dll).
//
// NOTE: <windows.h> declares kernel32 with its own types, which the board's
// common/platform.h (through digest.h) declares with the contract's; the
// base types and bcrypt.h alone declare nothing of kernel32.
#include "platform/nexd/digest.h"

// clang-format off
#include <windef.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <stdexcept>

namespace vboard {
namespace {

// The algorithm provider, opened once for the life of the process.
BCRYPT_ALG_HANDLE Provider()
{
    static BCRYPT_ALG_HANDLE const provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE(nullptr);
        return handle;
    }();
    return provider;
}

BCRYPT_HASH_HANDLE Hash(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

} // namespace

Sha256::Sha256()
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Without a hash object buffer CNG allocates the object itself.
    if (!Provider() || !BCRYPT_SUCCESS(BCryptCreateHash(Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256: CNG offers no SHA-256");
    state_ = hash;
}

Sha256::~Sha256()
{
    if (state_)
        BCryptDestroyHash(Hash(state_));
}

void Sha256::Update(std::span<const uint8_t> bytes)
{
    // BCryptHashData takes at most 4 GiB at a time.
    constexpr size_t kMaxPiece = 0x40000000;
    for (size_t at = 0; at < bytes.size(); at += kMaxPiece) {
        const size_t piece = std::min(kMaxPiece, bytes.size() - at);
        if (!BCRYPT_SUCCESS(BCryptHashData(Hash(state_), const_cast<PUCHAR>(bytes.data() + at), ULONG(piece), 0)))
            throw std::runtime_error("SHA-256: CNG refused an update");
    }
}

Sha256::Digest Sha256::Finish()
{
    Digest digest {};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(Hash(state_), digest.data(), ULONG(digest.size()), 0)))
        throw std::runtime_error("SHA-256: CNG refused to finish");
    return digest;
}

Sha256::Digest Sha256::Of(std::span<const uint8_t> bytes)
{
    Sha256 hash;
    hash.Update(bytes);
    return hash.Finish();
}

} // namespace vboard
