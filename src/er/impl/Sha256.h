#ifndef SRC_ER_IMPL_SHA256_H
#define SRC_ER_IMPL_SHA256_H

#include <cstddef>
#include <cstdint>

namespace tilecrypt {
namespace er {
namespace impl {

/// One-shot SHA-256 of len bytes into the 32 bytes of out; a failed digest
/// throws "Error calculating sha256".
void sha256(const void* data, size_t len, uint8_t* out);

} // namespace impl
} // namespace er
} // namespace tilecrypt

#endif
