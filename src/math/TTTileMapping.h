#ifndef SRC_MATH_TTTILEMAPPING_H
#define SRC_MATH_TTTILEMAPPING_H

#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "math/TTShape.h"

namespace tilecrypt {

class DoubleTensor;
class ComplexTensor;
class TTTileMappingRepository;

/// For every slot of every tile of a shape, the flat storage index (first
/// dimension fastest) of the tensor element that goes into the slot, or -1
/// for an unused slot. Filling a tile from it is a gather instead of a walk of
/// a TTIterator. Immutable after construction except for its usage count,
/// which TTTileMappingRepository maintains. fillTile may be called
/// concurrently.
class TTTileMapping
{
public:
  /// Builds the table of a complete shape.
  explicit TTTileMapping(const TTShape& shape);

  /// out becomes the slot values of tile tileIndex: zeros, then for every
  /// slot with a table value j >= 0 the element of values at flat index j.
  void fillTile(std::vector<double>& out,
                const DoubleTensor& values,
                int tileIndex) const;
  void fillTile(std::vector<std::complex<double>>& out,
                const ComplexTensor& values,
                int tileIndex) const;

  /// Bytes of the table: used tiles * slots per tile * 4.
  int64_t getMemoryUsage() const;

  int getNumTileTensors() const { return numTileTensors.load(); }
  const TTShape& getShape() const { return shape; }
  /// The table row of one tile.
  const std::vector<int32_t>& getSlotToTensorIndex(int tileIndex) const
  {
    return slotToTensorIndex.at(tileIndex);
  }

private:
  friend class TTTileMappingRepository;

  std::atomic<int> numTileTensors{1};
  TTShape shape;
  std::vector<std::vector<int32_t>> slotToTensorIndex;
};

} // namespace tilecrypt

#endif
