#ifndef SRC_MATH_TTSHAPE_H
#define SRC_MATH_TTSHAPE_H

#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/TTDim.h"

namespace tilecrypt {

/// The layout of a tile tensor: one TTDim per tensor dimension, outermost
/// first, and a flag saying that the first two dimensions are diagonalized.
///
/// A tile is a small tensor whose sizes are the tile sizes; inside it the
/// slots are laid out with the last dimension fastest. The tiles form a tensor
/// whose sizes are the external sizes, numbered with the first dimension
/// fastest. A shape built from tile sizes alone is incomplete (original sizes
/// -1) until setOriginalSizes completes it.
///
/// Mutators that fail a check leave the shape unchanged. load() validates what
/// it reads and bounds the number of dimensions by MAX_LOADED_DIMS.
class TTShape : public SaveableBasic
{
public:
  /// Largest number of dimensions accepted from a stream.
  static constexpr int MAX_LOADED_DIMS = 256;

  TTShape();
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);
  TTShape(const TTShape& src) = default;
  TTShape& operator=(const TTShape& src) = default;
  ~TTShape() override;

  int getNumDims() const { return static_cast<int>(dims.size()); }
  /// The i-th dimension; std::out_of_range for a missing one.
  const TTDim& getDim(int i) const { return dims.at(i); }
  TTDim& getDim(int i) { return dims.at(i); }
  bool isDiagonalized() const { return diagonalized; }

  // Queries over all dimensions.
  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  int getNumUsedTiles() const;
  int getNumSlotsInTile() const;
  int getNumOriginalSlots() const;
  int getRotateOffsetOfDim(int d) const;
  bool containsUnknownUnusedSlots() const;
  bool includesDuplicatedSlots() const;
  int getNumComplexPackedDims() const;
  int getComplexPackedDim() const;
  bool isFirstNonDegenerateTileDim(int d) const;
  bool isBatchPacking(int numDims = -1) const;
  std::string tileLayoutToString() const;
  TTShape getIncompleteTileSizesAndInterleaved() const;
  bool isCompatible(const TTShape& other, ActionType action) const;

  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }

  // Mutators over all dimensions.
  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  void removeDuplications();
  void setAllInterleaved();
  void setOriginalSizes(std::initializer_list<int> sizes,
                        bool keepInterleavedExternalSizes = false);
  void setOriginalSizes(const std::vector<int>& sizes,
                        bool keepInterleavedExternalSizes = false);
  void applyCompatibilityAdjustments(const TTShape& other, ActionType action);

  // Structural operations.

  /// Turning it on makes dimensions 0 and 1 the diagonalized dimensions, with
  /// block size tileSize(0) * tileSize(1).
  void setDiagonalized(bool flag = true);
  /// Inserts before pos when 0 <= pos < getNumDims(), else appends.
  void addDim(const TTDim& dim, int pos = -1);
  /// Inserts before pos, 0 <= pos <= getNumDims(), without other checks.
  void insertDimAt(const TTDim& dim, int pos);
  void removeDim(int d);
  /// New dimension i is the old dimension order[i].
  void reorderDims(const std::vector<int>& order);
  /// Dimensions [first, last).
  TTShape getSubShape(int first, int last) const;
  TTShape getWithDuplicatedDim(int d) const;
  TTShape getWithDuplicatedDims(std::initializer_list<int> ds) const;
  TTShape getWithDuplicatedDims(const std::vector<int>& ds) const;

  // Checks and error reports. Reports print the message, the shape and the
  // offending dimension to standard error, then throw std::invalid_argument
  // with the bare message.
  void validate() const;
  void validateDimExists(int d) const;
  void assertOriginalSizes(const std::vector<int>& sizes) const;
  void assertCompatible(const TTShape& other,
                        ActionType action,
                        const std::string& text) const;
  void allowDimPacking(int dim,
                       const std::vector<TTDimTilingMethod>& methods,
                       const std::vector<TTDimFlag>& flags,
                       const std::string& operationName) const;
  void printError(const std::string& message, int dim) const;
  [[noreturn]] void reportError(const std::string& message, int dim) const;
  [[noreturn]] void reportError(const std::string& message,
                                const TTShape& expectedShape) const;
  [[noreturn]] void reportError(const std::string& message,
                                int dim,
                                const TTDim& expectedDim) const;

  /// Text form, for example [5/8, 3/4] or [ (d)64/8, 64/8].
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads a shape written by save. Refuses (std::runtime_error) a dimension
  /// count outside [0, MAX_LOADED_DIMS], invalid dimensions, diagonal fields
  /// that disagree with the flag, and more than 2^31 - 1 tiles or slots per
  /// tile; on failure the shape is unchanged.
  std::streamoff load(std::istream& in) override;

private:
  bool diagonalized = false;
  std::vector<TTDim> dims;
};

} // namespace tilecrypt

#endif
