/*
 * Hashes through libcrypto's EVP calls: the constructor allocates and initialises one context,
 * kept in state_, Update feeds it and Finish reads the result out. A null or failing return from
 * libcrypto becomes a std::runtime_error.
 */
#include "platform/nexd/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vboard {
namespace {

// Fetched once: an implicit fetch on every init costs a lookup in the
// provider tables.
const EVP_MD* Sha256Method()
{
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

EVP_MD_CTX* Context(void* state) { return static_cast<EVP_MD_CTX*>(state); }

} // namespace

Sha256::Sha256()
    : state_(EVP_MD_CTX_new())
{
    if (!state_ || !Sha256Method() || EVP_DigestInit_ex(Context(state_), Sha256Method(), nullptr) != 1)
        throw std::runtime_error("SHA-256: libcrypto offers no SHA-256");
}

Sha256::~Sha256() { EVP_MD_CTX_free(Context(state_)); }

void Sha256::Update(std::span<const uint8_t> bytes)
{
    // An empty span may carry a null data pointer, so it never reaches libcrypto and leaves the
    // hash as it was.
    if (!bytes.empty() && EVP_DigestUpdate(Context(state_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256: libcrypto refused an update");
}

Sha256::Digest Sha256::Finish()
{
    Digest digest {};
    unsigned int length = 0;
    // The reported length must equal the 32 bytes of Digest.
    if (EVP_DigestFinal_ex(Context(state_), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256: libcrypto refused to finish");
    return digest;
}

Sha256::Digest Sha256::Of(std::span<const uint8_t> bytes)
{
    Sha256 hash;
    hash.Update(bytes);
    return hash.Finish();
}

} // namespace vboard
