#ifndef SRC_MATH_COMPRESSIONCACHEITEM_H
#define SRC_MATH_COMPRESSIONCACHEITEM_H

#include <utility>
#include <vector>

#include "math/FlatIndexDetails.h"
#include "math/TTShape.h"

namespace tilecrypt {

/// One remembered answer of the layout compression: for an uncompressed
/// shape (without duplications and unknown-slot flags), whether it can be
/// compressed, the compressed layout, and for every element the pair
/// (place in the compressed layout, place in the uncompressed layout).
struct CompressionCacheItem
{
  TTShape shape;
  TTShape compressedShape;
  std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>> mapping;
  bool isCompressible = false;
};

} // namespace tilecrypt

#endif
