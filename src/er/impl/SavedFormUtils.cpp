/*
 * Reads saved forms: readCount checks an element count against a limit before callers allocate,
 * and bytesLeft measures how much of a seekable stream is unread while keeping its read position.
 */
#include "er/impl/SavedFormUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace er {
namespace impl {

int32_t readCount(std::istream& in, int64_t maxCount)
{
  const int32_t count = BinIoUtils::readInt32(in);
  // Negative counts fall to zero here, as zero does.
  if (count <= 0)
    return 0;
  if (count > maxCount)
    throw std::runtime_error("Input stream is corrupt: a count of " +
                             std::to_string(count) +
                             " where the expected maximum is " +
                             std::to_string(maxCount));
  return count;
}

std::optional<uint64_t> bytesLeft(std::istream& in)
{
  if (!in)
    return std::nullopt;
  const std::streampos pos = in.tellg();
  if (pos < 0)
    return std::nullopt;
  in.seekg(0, std::ios_base::end);
  const std::streampos end = in.tellg();
  // The position is restored before the check, so on success the stream is left where it was.
  in.seekg(pos);
  if (end < 0 || !in) {
    // Clearing the fail state first lets the seek back take effect.
    in.clear();
    in.seekg(pos);
    return std::nullopt;
  }
  return static_cast<uint64_t>(end - pos);
}

} // namespace impl
} // namespace er
} // namespace tilecrypt
