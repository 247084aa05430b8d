/*
 * Computes a one-shot SHA-256 digest through OpenSSL's EVP_Digest and throws std::runtime_error on
 * a failed digest.
 */
#include "er/impl/Sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace tilecrypt {
namespace er {
namespace impl {

void sha256(const void* data, size_t len, uint8_t* out)
{
  if (EVP_Digest(data, len, out, nullptr, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Error calculating sha256");
}

} // namespace impl
} // namespace er
} // namespace tilecrypt
