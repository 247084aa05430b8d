/*
 * Chooses tile shapes and the encryption chain index for packing a tensor without knowing the
 * computation that consumes it. getShape validates the configuration, fixes which dimensions keep
 * tile size 1, then doubles one tile dimension per step until the tile covers the slot count. Each
 * step prefers the smallest tile that still fits twice in its dimension; otherwise it takes the
 * dimension needing the most tiles.
 */
#include "math/GenericPackingUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  // Without bootstrapping, data starts at the full multiplication depth.
  if (!req.bootstrappable)
    return req.multiplicationDepth;
  always_assert(req.bootstrapConfig.has_value());
  // One level above the lowest chain index from which bootstrapping is still possible.
  return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
}

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

void GenericPackingUtils::validateConfig(const std::vector<int>& plainShape,
                                         const GenericPackingConfig& config)
{
  // LOW_SPACE needs no batch dimension, and one that is given is not checked.
  if (config.option == LOW_SPACE)
    return;
  if (!config.batchDim.has_value())
    throw std::runtime_error(
        "Generic packing configuration with generic packing option of "
        "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension");
  int batchDim = *config.batchDim;
  if (batchDim < 0 || batchDim >= static_cast<int>(plainShape.size()))
    throw std::runtime_error(
        "Generic packing configuration indicates a batch dimension of " +
        std::to_string(batchDim) +
        " which is not a valid dimension for a tensor of shape " +
        TensorUtils::shapeToString(plainShape, -1));
  if (config.option == SEPARATE_ELEMENTS && plainShape.size() == 1)
    throw std::runtime_error("Cannot generically pack a 1D tensor with generic "
                             "packing option of SEPARATE_ELEMENTS");
}

TTShape GenericPackingUtils::getShape(const std::vector<int>& plainShape,
                                      const GenericPackingConfig& config,
                                      int slotCount)
{
  validateConfig(plainShape, config);
  int order = static_cast<int>(plainShape.size());
  std::vector<int> tileSizes(order, 1);

  // All slots go to the batch dimension, and every other tile size stays 1.
  if (config.option == BATCH_PACKING) {
    tileSizes.at(*config.batchDim) = slotCount;
    return TTShape(tileSizes);
  }

  std::set<int> dimsToSkip;
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  // Trailing size-1 dimensions keep tile size 1, as long as one dimension
  // stays free.
  for (int d = order - 1; d >= 0; --d) {
    if (plainShape[d] > 1)
      break;
    int freeIfAdded =
        order - static_cast<int>(dimsToSkip.size()) - (dimsToSkip.count(d) ? 0 : 1);
    if (freeIfAdded < 1)
      break;
    dimsToSkip.insert(d);
  }
  always_assert(dimsToSkip.size() < plainShape.size());

  // The loop runs ceil(log2(slotCount)) times. With slotCount 8 and shape {5,3,1,1}, the tile
  // sizes go {2,1} then {2,2} then {4,2}, for tiles of 4x2x1x1.
  for (int i = 0; std::log2(static_cast<double>(slotCount)) > i; ++i) {
    int dim = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes, dimsToSkip);
    if (dim == -1)
      dim = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes.at(dim) *= 2;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(
    const std::vector<int>& plainShape,
    const std::vector<int>& tileSizes,
    const std::set<int>& dimsToSkip)
{
  int best = -1;
  for (int d = 0; d < static_cast<int>(plainShape.size()); ++d) {
    if (dimsToSkip.count(d))
      continue;
    // 2L keeps the doubled tile size from overflowing int.
    if (plainShape[d] < 2L * tileSizes.at(d))
      continue;
    if (best == -1 || tileSizes.at(d) < tileSizes.at(best))
      best = d;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(
    const std::vector<int>& plainShape,
    const std::vector<int>& tileSizes,
    const std::set<int>& dimsToSkip)
{
  int best = -1;
  double bestRatio = 0;
  for (int d = 0; d < static_cast<int>(plainShape.size()); ++d) {
    if (dimsToSkip.count(d))
      continue;
    // The ratio is the number of tiles this dimension needs, ignoring rounding up.
    double ratio = static_cast<double>(plainShape[d]) / tileSizes.at(d);
    if (best == -1 || ratio > bestRatio) {
      best = d;
      bestRatio = ratio;
    }
  }
  return best;
}

} // namespace tilecrypt
