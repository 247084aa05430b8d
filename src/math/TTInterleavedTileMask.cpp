/*
 * Builds 0/1 slot masks for one output tile of a 2-D convolution, over the two image dimensions
 * named in a TTConvConfig. init walks an output shape once with TTIterator. It stores the image
 * coordinates of every slot of the first tile, and the image coordinates at slot 0 of every tile.
 * genMask adds the two to get each slot's output position without iterating again. init must run
 * before genMask, which reads only these tables and the borrowed config.
 */
#include "math/TTInterleavedTileMask.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTIterator.h"

namespace tilecrypt {

TTInterleavedTileMask::TTInterleavedTileMask(const TTConvConfig& config)
    : config(&config)
{}

TTInterleavedTileMask::~TTInterleavedTileMask() = default;

void TTInterleavedTileMask::init(const TTShape& outputShape)
{
  shape = outputShape;
  TTIterator it(shape);
  const int d0 = config->imageDims[0].dim;
  const int d1 = config->imageDims[1].dim;
  firstTilePositions.clear();
  // One entry per slot: the tile is assumed to hold exactly slotCount slots, and genMask reads one
  // entry for each slot.
  firstTilePositions.reserve(config->heContext->slotCount());
  do {
    const std::vector<int>& logical = it.getLogicalCurrent();
    firstTilePositions.emplace_back(logical.at(d0), logical.at(d1));
  } while (it.nextInTile());
  // The in-tile loop ends when nextInTile wraps back to slot 0, so this walk over tiles starts
  // again from tile 0, slot 0.
  tileOffsets.clear();
  tileOffsets.reserve(shape.getNumUsedTiles());
  do {
    const std::vector<int>& logical = it.getLogicalCurrent();
    tileOffsets.emplace_back(logical.at(d0), logical.at(d1));
  } while (it.nextTile());
}

bool TTInterleavedTileMask::genMask(std::vector<int>& mask,
                                    int filterOffset0,
                                    int filterOffset1,
                                    int outputTile) const
{
  const int slotCount = config->heContext->slotCount();
  mask.clear();
  mask.reserve(slotCount);
  int inputSize[2];
  int outputSize[2];
  int stride[2];
  int internalStride[2];
  for (int k = 0; k < 2; ++k) {
    const int dim = config->imageDims[k].dim;
    inputSize[k] = config->inputShape.getDim(dim).getOriginalSize();
    outputSize[k] = shape.getDim(dim).getOriginalSize();
    stride[k] = config->imageDims[k].stride;
    internalStride[k] = config->imageDims[k].internalStride;
  }
  const int offsets[2] = {filterOffset0, filterOffset1};
  const std::pair<int, int>& q = tileOffsets.at(outputTile);
  const int tileOffset[2] = {q.first, q.second};
  bool anyZero = false;
  // Example with stride 2, internalStride 1, output size 8 and input size 16: tile offset 1 plus
  // first-tile position 4 gives y=5; with filter offset -1, x=9, which is in range, so the slot
  // gets 1. With y=0 and the same offset, x=-1 and the slot gets 0.
  for (int s = 0; s < slotCount; ++s) {
    const std::pair<int, int>& f = firstTilePositions.at(s);
    const int first[2] = {f.first, f.second};
    int value = 1;
    // The loop stops at the first dimension that rules the slot out.
    for (int k = 0; k < 2 && value == 1; ++k) {
      const int y = tileOffset[k] + first[k];
      // The product is taken in long, so y times the stride cannot overflow int before the bounds
      // test.
      const long x = static_cast<long>(y) * stride[k] + offsets[k];
      if (y % internalStride[k] != 0 || y >= outputSize[k] || x < 0 ||
          x >= inputSize[k])
        value = 0;
    }
    anyZero = anyZero || value == 0;
    mask.push_back(value);
  }
  // True when at least one slot is zero, i.e. the mask is not all ones.
  return anyZero;
}

void TTInterleavedTileMask::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "InterleavedTileMask", title);
  out << "First tile: " << std::endl;
  for (const auto& p : firstTilePositions)
    out << "\t" << p.first << "," << p.second << std::endl;
  out << "Offsets: " << std::endl;
  for (const auto& p : tileOffsets)
    out << "\t" << p.first << "," << p.second << std::endl;
}

} // namespace tilecrypt
