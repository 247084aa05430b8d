/*
 * Finds the first position in a packed-to-original dimension map that holds no original dimension,
 * and throws when none is free.
 */
#include "ai/nn/NeuralNetUtils.h"

#include <stdexcept>

namespace tilecrypt {

int NeuralNetUtils::getFirstUnmappedLocation(
  const std::vector<std::optional<int>>& packedToOrig)
{
  for (size_t i = 0; i < packedToOrig.size(); ++i)
    if (!packedToOrig[i].has_value())
      return static_cast<int>(i);
  throw std::runtime_error(
    "Internal: NeuralNetUtils: no unmapped dimensions left");
}

} // namespace tilecrypt
