#ifndef SRC_MATH_TTDIM_H
#define SRC_MATH_TTDIM_H

#include <iostream>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class TTShape;

/// Kind of element-wise operation for which the compatibility of two
/// dimensions or shapes is asked.
enum ActionType
{
  ADDITIVE_ACTION_TYPE = 0,
  MULTIPLICATIVE_ACTION_TYPE = 1,
  OTHER_ACTION_TYPE = 2
};

/// Tiling methods an operation may accept.
enum TTDimTilingMethod
{
  BASIC_TILING = 0,
  INTERLEAVED_TILING = 1
};

/// Special packings an operation may accept.
enum TTDimFlag
{
  COMPLEX_PACKED_DIM = 0,
  DIAGONALIZED_DIM = 1,
  UNKNOWN_VALUES_DIM = 2,
  FULLY_DUPLICATED_DIM = 3,
  CUSTOM_DUPLICATED_DIM = 4
};

/// One dimension of a tile tensor shape: how the elements of one tensor
/// dimension are spread over the tiles.
///
/// With n the original size, t the tile size and E the external size (the
/// number of tiles along the dimension), element i lies:
/// - basic tiling: in tile i / t at in-tile position i mod t;
/// - interleaved tiling: in tile i mod E at in-tile position i / E.
/// A dimension of original size 1 may be duplicated: its single value is
/// repeated in numDuplicated positions (fully duplicated when they fill the
/// tile). A complex-packed dimension holds two values per slot. The first two
/// dimensions of a diagonalized shape carry the diagonal flag, the block size
/// (product of their tile sizes) and their index (0 or 1). Slots that hold no
/// element are unused; they hold zeros unless areUnusedSlotsUnknown is set.
///
/// Every mutator validates the result and leaves the dimension unchanged when
/// the validation fails. load() applies the same validation and also bounds
/// every size it reads.
class TTDim : public SaveableBasic
{
public:
  /// Largest size (original, tile, external, duplication count or diagonal
  /// block size) accepted from a stream.
  static constexpr int MAX_LOADED_SIZE = 1 << 30;

  TTDim(int originalSize,
        int tileSize,
        int numDuplicated = 1,
        bool areUnusedSlotsUnknown = false,
        bool isInterleaved = false,
        bool isComplexPacked = false);

  TTDim(const TTDim& src) = default;
  TTDim& operator=(const TTDim& src) = default;
  ~TTDim() override;

  // Mutators; each validates and leaves the dimension unchanged on failure.

  /// Sets the original size; the external size becomes the minimal one,
  /// except that an interleaved dimension with a stored external size keeps
  /// min(stored, size) when keepInterleavedExternalSize is true.
  TTDim& setOriginalSize(int size, bool keepInterleavedExternalSize = false);
  TTDim& setTileSize(int tileSize);
  TTDim& setNumDuplicated(int numDuplicated);
  TTDim& setIsComplexPacked(bool isComplexPacked);
  TTDim& setAreUnusedSlotsUnknown(bool areUnusedSlotsUnknown);
  /// numDuplicated = tileSize.
  TTDim& setFullyDuplicated();
  /// Sets the unknown flag when the dimension has unused slots; otherwise
  /// does nothing.
  TTDim& setUnusedSlotsUnknown();
  /// Original size -1, no duplication, unknown flag cleared; the stored
  /// external size is kept.
  void setIncomplete();
  /// Sets the interleaved flag; the external size becomes the minimal one,
  /// rounded up to a multiple of externalSizeDivisor when interleaving is
  /// turned on.
  TTDim& setInterleaved(bool isInterleaved, int externalSizeDivisor = 1);
  /// For interleaved dimensions: sets the stored external size, which must
  /// not be below the minimal external size (nor below 1).
  TTDim& setInterleavedExternalSize(int newSize);
  /// Sets the three diagonal fields (normally called by
  /// TTShape::setDiagonalized).
  void setDiagonalized(bool flag, int blockSize, int dimIndex);
  /// Makes a dimension of original size at most 1 duplicated; dup -1 fills
  /// the tile.
  void duplicate(int dup = -1);
  /// Lowers the original size; a positive newInterleavedExternalSize
  /// replaces the stored external size.
  TTDim& reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize);
  /// Reads the same tiles as holding newSize elements.
  void reinterpretOriginalSize(int newSize);
  /// Turns this dimension into the dimension of the result of an element-wise
  /// operation of this and other.
  void applyCompatibilityAdjustments(const TTDim& other, ActionType action);

  // Queries.
  void validateValues() const;
  bool isCompatible(const TTDim& other, ActionType action) const;
  bool isEqualOnOriginalSlots(const TTDim& other,
                              bool enforceInterleavedExternalSize) const;
  bool canBecomeFullyDuplicated(bool ignoreUnknownValues) const;
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  /// Throws unless the dimension's packing is among those accepted.
  void allowPacking(const std::vector<TTDimTilingMethod>& methods,
                    const std::vector<TTDimFlag>& flags,
                    const std::string& operationName) const;
  /// As allowPacking; reports through the shape when one is given.
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& methods,
                        const std::vector<TTDimFlag>& flags,
                        const std::string& operationName,
                        const TTShape* shape,
                        int dimIndex) const;
  [[noreturn]] void reportPackingError(const std::string& what,
                                       const std::string& operationName,
                                       const TTShape* shape,
                                       int dimIndex) const;

  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }
  bool isInterleaved() const { return interleaved; }
  int getOriginalSizeSlots() const;
  int getNumDuplicatedSlots() const;
  int getMinimalExternalSize() const;
  int getExternalSize() const;
  int getNumUsedSlots() const;
  int getNumUnusedSlots() const;
  int getMaxUsedSlotsInTile() const;
  bool isFullyDuplicated() const;

  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool getIsComplexPacked() const { return isComplexPacked; }
  bool isDiagonalized() const { return diagonalized; }
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }

  bool operator==(const TTDim& other) const;
  bool operator!=(const TTDim& other) const { return !(*this == other); }

  /// Writes the text form (title and verbosity are ignored), for example
  /// 5/8, */16, *4/16, 10~4/4, 8(c)/4.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads a dimension written by save. The record is validated as the
  /// constructor validates, with every size bounded by MAX_LOADED_SIZE; on
  /// failure std::runtime_error is thrown and the dimension is unchanged.
  std::streamoff load(std::istream& in) override;

private:
  int originalSize;
  int externalSize;
  int tileSize;
  int numDuplicated;
  bool areUnusedSlotsUnknown;
  bool interleaved;
  bool isComplexPacked;
  bool diagonalized = false;
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;

  /// The rules that need no derived quantity; once they hold, the slot
  /// counts and the minimal external size can be computed.
  void validateBasicValues() const;
  std::string text() const;
};

} // namespace tilecrypt

#endif
