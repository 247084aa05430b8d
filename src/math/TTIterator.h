#ifndef SRC_MATH_TTITERATOR_H
#define SRC_MATH_TTITERATOR_H

#include <memory>
#include <ostream>
#include <vector>

#include "math/TTShape.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace tilecrypt {

class TTDiagUtils;

/// Walks the slots of the tiles of a complete tile tensor shape and tells,
/// for the current slot: its tile (external position, first dimension
/// fastest), its index inside the tile (internal position, last dimension
/// fastest), whether it holds an element of the tensor (used), whether an
/// unused slot may hold an unknown value, and which element of the original
/// tensor it holds (original position, first dimension fastest).
///
/// It keeps per dimension a "logical" index, updated incrementally whenever
/// one in-tile coordinate changes: e * tileSize + s for basic tiling,
/// e + s * externalSize for interleaved tiling, doubled for a complex-packed
/// dimension, and given by the diagonal rule for the first two dimensions of
/// a diagonalized shape. A slot is used when every logical index is below its
/// bound (numDuplicated for duplicated dimensions, else the original size).
///
/// The iterator keeps its own copy of the shape. Not thread-safe: each thread
/// builds its own iterator.
class TTIterator : private TensorIteratorTarget
{
public:
  /// Positioned on tile 0, slot 0. The shape must be complete.
  explicit TTIterator(const TTShape& shape);
  TTIterator(const TTIterator& src);
  TTIterator& operator=(const TTIterator& src);
  ~TTIterator() override;

  /// Next slot of the tile; false when it wrapped back to slot 0.
  bool nextInTile() { return internalIterator.next(); }

  /// Next used slot of the tile; false when there is none left.
  bool nextUsedInTile();

  /// Next tile (first dimension fastest), positioned on its slot 0; false
  /// after the last tile (back at tile 0).
  bool nextTile();

  /// Moves to the tile at a flat index, positioned on its slot 0.
  void setTile(int flatIndex);

  /// Sets one tile coordinate, positioned on slot 0 of the new tile.
  void setExternalIndex(int dim, int index);

  bool isUsed() const { return numInvalidDims == 0; }
  bool isUnknown() const { return numUnknownDims > 0; }
  int getInternalPos() const { return internalIterator.getPos(); }
  int getExternalPos() const { return externalIterator.getPos(); }
  int getOriginalPos() const { return originalIterator.getPos(); }
  /// Original position of the value in the imaginary part of the current
  /// slot of a complex-packed shape.
  int getOriginalComplexPackedImaginaryPos() const
  {
    return originalIterator.getPos() + complexPackedImagOffset;
  }

  const TensorIterator& getInternalIterator() const { return internalIterator; }
  const TensorIterator& getExternalIterator() const { return externalIterator; }
  const TensorIterator& getOriginalIterator() const { return originalIterator; }
  const std::vector<int>& getLogicalCurrent() const { return logicalCurrent; }
  const TTShape& getShape() const { return *shape; }

  void debugPrint(std::ostream& out) const;

  /// Self-check of the current state; throws std::runtime_error listing
  /// every difference.
  void assertEquals(int internalPos,
                    int externalPos,
                    int originalPos,
                    bool used,
                    bool unknown) const;

private:
  TensorIterator internalIterator;
  TensorIterator externalIterator;
  std::vector<int> logicalSizes;
  std::vector<int> logicalAtTileStart;
  std::vector<int> logicalCurrent;
  std::vector<bool> logicalValid;
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int complexPackedImagOffset = 0;
  bool diagonalized = false;
  TensorIterator originalIterator;
  std::shared_ptr<const TTShape> shape;
  std::shared_ptr<const TTDiagUtils> diagUtils;

  // Per-dimension properties of the shape, kept for the inner loop.
  std::vector<int> tileSizes;
  std::vector<int> externalSizes;
  std::vector<char> interleaved;
  std::vector<char> complexPacked;
  std::vector<char> unknownUnused;
  std::vector<char> mapsToOriginal;

  /// Notification of the internal iterator: coordinate dim became index.
  void set(int dim, int index) override;

  void updateLogicalCurrent(int dim, int value);
  void resetDataForNewTile();
};

std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace tilecrypt

#endif
