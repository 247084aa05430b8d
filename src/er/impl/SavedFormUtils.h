#ifndef SRC_ER_IMPL_SAVEDFORMUTILS_H
#define SRC_ER_IMPL_SAVEDFORMUTILS_H

#include <cstdint>
#include <iostream>
#include <optional>

namespace tilecrypt {
namespace er {
namespace impl {

/// Reads an int32 element count of a record-linkage saved form. A count of
/// zero or less stands for no elements (0 is returned); a count above
/// maxCount throws a corrupt-stream error before anything is allocated.
int32_t readCount(std::istream& in, int64_t maxCount);

/// The number of bytes between the read position and the end of a seekable
/// stream; nothing for a stream that cannot tell.
std::optional<uint64_t> bytesLeft(std::istream& in);

} // namespace impl
} // namespace er
} // namespace tilecrypt

#endif
