#ifndef SRC_MATH_GENERICPACKINGUTILS_H
#define SRC_MATH_GENERICPACKINGUTILS_H

#include <set>
#include <vector>

#include "math/GenericPackingConfig.h"
#include "math/TTShape.h"

namespace tilecrypt {

class HeConfigRequirement;
class HeContext;

/// Rules for packing a cleartext tensor of any shape without knowing the
/// computation that will consume it: the tile layout chosen from the shape,
/// the slot count and the configuration, and the chain index of encryption.
class GenericPackingUtils
{
public:
  GenericPackingUtils() = delete;

  /// Chain index at which generically packed data is encrypted under a
  /// context made from this requirement: the multiplication depth, or for a
  /// bootstrappable requirement the lowest chain index from which a
  /// ciphertext can still be bootstrapped.
  static int getChainIndex(const HeConfigRequirement& req);

  /// The same for an initialised context.
  static int getChainIndex(const HeContext& he);

  /// Throws std::runtime_error when the configuration does not fit the shape.
  static void validateConfig(const std::vector<int>& plainShape,
                             const GenericPackingConfig& config);

  /// Tile sizes for packing a tensor of plainShape into tiles of slotCount
  /// slots; the original sizes are left unknown.
  static TTShape getShape(const std::vector<int>& plainShape,
                          const GenericPackingConfig& config,
                          int slotCount);

  /// Among the dimensions not skipped whose size is at least twice their
  /// tile size, the one with the smallest tile size (lowest index on ties);
  /// -1 when there is none.
  static int getSmallestTileDimThatCanBeDoubled(
      const std::vector<int>& plainShape,
      const std::vector<int>& tileSizes,
      const std::set<int>& dimsToSkip);

  /// Among the dimensions not skipped, the one with the largest ratio of size
  /// to tile size (lowest index on ties); -1 when there is none.
  static int getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                       const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);
};

} // namespace tilecrypt

#endif
