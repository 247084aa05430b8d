/*
 * Builds, for one shape, a table that maps each slot of each tile to a flat tensor index by
 * walking a TTIterator once, then fills tiles by gathering through that table. Both fillTile
 * overloads use the same gather and differ only in element type.
 */
#include "math/TTTileMapping.h"

#include <stdexcept>
#include <string>

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTIterator.h"

namespace tilecrypt {

namespace {

template <typename T, typename Tensor>
void gather(std::vector<T>& out,
            const Tensor& values,
            const std::vector<int32_t>& row)
{
  // Every slot starts at zero, so slots marked -1 keep that value without a second pass.
  out.assign(row.size(), T(0));
  const int size = values.size();
  const T* data = values.data();
  for (size_t i = 0; i < row.size(); ++i) {
    const int32_t j = row[i];
    if (j < 0)
      continue;
    // Only the upper bound needs a check here, because negative entries were skipped above.
    if (j >= size)
      throw std::out_of_range("Tile mapping names element " +
                              std::to_string(j) + " of a tensor of " +
                              std::to_string(size) + " elements");
    out[i] = data[j];
  }
}

} // namespace

TTTileMapping::TTTileMapping(const TTShape& s) : shape(s)
{
  TTIterator it(shape);
  const int numTiles = shape.getNumUsedTiles();
  const int numSlots = shape.getNumSlotsInTile();
  slotToTensorIndex.resize(numTiles);
  // Rows are indexed by the iterator's external position. Inside a tile, only used slots get an
  // original index; the rest keep -1.
  do {
    std::vector<int32_t>& row = slotToTensorIndex.at(it.getExternalPos());
    row.assign(numSlots, -1);
    // Trims spare capacity so that a row holds about numSlots ints, which is what getMemoryUsage
    // counts.
    row.shrink_to_fit();
    do {
      if (it.isUsed())
        row[it.getInternalPos()] = it.getOriginalPos();
    } while (it.nextInTile());
  } while (it.nextTile());
}

void TTTileMapping::fillTile(std::vector<double>& out,
                             const DoubleTensor& values,
                             int tileIndex) const
{
  gather(out, values, slotToTensorIndex.at(tileIndex));
}

void TTTileMapping::fillTile(std::vector<std::complex<double>>& out,
                             const ComplexTensor& values,
                             int tileIndex) const
{
  gather(out, values, slotToTensorIndex.at(tileIndex));
}

int64_t TTTileMapping::getMemoryUsage() const
{
  // The product is formed in 64 bits. For example, 65536 tiles of 16384 slots give 4294967296
  // bytes, which is past int range. Only the int32 entries are counted.
  return static_cast<int64_t>(shape.getNumUsedTiles()) *
         shape.getNumSlotsInTile() * 4;
}

} // namespace tilecrypt
