#ifndef SRC_MATH_CTILETENSOR_H
#define SRC_MATH_CTILETENSOR_H

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "math/TileTensor.h"
#include "math/impl/TileArray.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

class PTileTensor;
class BitwiseEvaluator;

/// The encrypted tile tensor: a tensor of any rank whose elements are packed
/// by a TTShape into ciphertext tiles (CTile) of one context.
///
/// The tiles form a column-major array (the first dimension fastest) whose
/// extents are the external sizes of the shape; tile i of the flat order is
/// the tile at flat index i. All tiles of a packed tensor share one chain
/// index; chain index, scale and ciphertext size are read from tile 0.
///
/// Operations that work on the tiles run one OpenMP parallel region per loop
/// (see TileLoop); an exception thrown by a tile operation inside a loop is
/// rethrown on the calling thread after the loop. Operations refused by their
/// checks leave the tensor unchanged; a failure of a tile operation inside a
/// loop (a missing key, an exhausted chain index) may leave some tiles
/// processed but never changes the shape.
///
/// A tensor is not locked: it must not be used from two threads at once.
class CTileTensor : public TileTensor
{
public:
  /// What the other operand of a binary operation does to a target tile.
  using TileMethod = void (CTile::*)(const Tile&);
  using TileFunction = std::function<void(CTile&, const Tile&)>;

  // ---- Construction ------------------------------------------------------

  /// An empty tensor: no dimensions, no tiles, not packed.
  explicit CTileTensor(const HeContext& he);
  /// Not packed, with one empty tile per position of the shape. The shape is
  /// not validated here.
  CTileTensor(const HeContext& he, const TTShape& shape);
  CTileTensor(const CTileTensor& src);
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(const CTileTensor& src);
  CTileTensor& operator=(CTileTensor&& src) noexcept;
  ~CTileTensor() override;

  /// A packed tensor holding a copy of tile, laid out by a completed copy of
  /// shape (verifyAndCompleteTileShape).
  static CTileTensor createSingleTile(const HeContext& he,
                                      const TTShape& shape,
                                      const CTile& tile);
  /// A packed tensor whose tiles are copies of tiles, given in flat order.
  static CTileTensor internalCreateFromCTileVector(
    const HeContext& he,
    const TTShape& shape,
    const std::vector<CTile>& tiles);
  /// Checks that shape can describe the content of one tile and completes it
  /// in place: no duplicated slots, every original size at most its tile
  /// size, unused slots marked unknown; incomplete dimensions get their tile
  /// size as original size.
  static void verifyAndCompleteTileShape(TTShape& shape);

  // ---- Tile access -------------------------------------------------------

  const CTile& getTileByFlatIndex(int i) const override;
  CTile& getTileByFlatIndexImpl(int i) override;
  const CTile& getTileAt(const std::vector<int>& tileIndexes) const override;
  std::vector<size_t> getImplTensorStrides() const override;

  /// The lazy chain index while a lazy mode is set, else tile 0's.
  int getChainIndex() const override;
  double getScale() const;
  /// Number of polynomials of the ciphertexts.
  int getSize() const;
  int getContextId() const override;
  bool isEncrypted() const override { return true; }

  /// Marks the tensor packed after its tiles were filled directly.
  void internalSetPacked();

  // ---- Lazy mode -----------------------------------------------------------

  /// In LAZY_LOADING: writes the tensor to the lazy-load file (when save is
  /// true), then drops the tiles. Does nothing unless lazy and packed. On a
  /// data-less context nothing is written and the tiles stay (the save is
  /// only counted).
  void sleep(bool save) override;
  /// Reads the tiles back from the lazy-load file. Does nothing unless lazy
  /// and not packed.
  void wakeup() override;
  /// A copy of tile i on the GPU, for the lazy-GPU mode.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(
    int i,
    const std::vector<int>& masks) const override;

  // ---- Persistence and printing -----------------------------------------

  void saveImpl(std::ostream& out) const override;
  /// Reads the body; on failure the tensor keeps its previous state.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  bool allowsStorage() const override { return false; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Decrypts the tensor and checks every slot against the shape's layout
  /// within eps; throws on a mismatch. Returns the largest difference found
  /// (1.0 for an unpacked tensor, which is not checked).
  double assertIntegrity(double eps) const override;
  /// The same as assertIntegrity.
  double assertIntegrityMaxDiff(double eps) const;

  // ---- Element-wise binary operations --------------------------------------

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subTileTensor(const TileTensor& other);
  void subRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);

  void addTo(CTileTensor& target) const override;
  void addToRaw(CTileTensor& target) const override;
  void subFrom(CTileTensor& target) const override;
  void subFromRaw(CTileTensor& target) const override;
  void multiplyTo(CTileTensor& target) const override;
  void multiplyToRaw(CTileTensor& target) const override;

  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;

  /// The engine of the binary operations: combines every tile of the
  /// broadcast result with the matching tile of other, through method or
  /// function (exactly one of them must be given).
  void binaryOperation(const TileTensor& other,
                       ActionType action,
                       TileMethod method,
                       const TileFunction& function);
  /// This tensor packed, other packed or lazy, and the shapes compatible.
  void validateActionValidity(const TileTensor& other,
                              ActionType action) const;
  /// False on a GPU; otherwise true when there is more than one tile.
  bool shouldParallelize() const;

  // ---- Operations on every tile -------------------------------------------

  void negate();
  void conjugate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  void multiplyImaginaryUnit();
  void square();
  void squareRaw();
  void multiplyScalar(int v);
  void multiplyScalarRaw(double v);
  /// Multiplies by a plain mask holding v in the used slots (by v in every
  /// slot when no unused slot is unknown); consumes a chain index and clears
  /// the unknown flags.
  void multiplyScalar(double v);
  /// With keepUnknownsClear true adds a plain mask holding v in the used
  /// slots; otherwise adds v to every slot and marks the unused slots
  /// unknown.
  void addScalar(double v, bool keepUnknownsClear = false);
  /// Zeroes the unused slots when some are marked unknown.
  void clearUnknowns();
  void reduceChainIndex();
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  /// Lowers every tile to the lowest chain index among them.
  void alignChainIndexes();
  /// Ends exactly at chainIndex, re-encrypting first when below it.
  void adjustChainIndex(int chainIndex);
  void bootstrap();
  /// Replaces every tile by a fresh encryption of its real values at the
  /// top chain index (needs the secret key).
  void reEncrypt();
  void fakeBootstrap();

  bool shouldBootstrap() const;
  void handleAutomaticBs();
  /// handleAutomaticBs() of this tensor; a bootstrapped copy of other when
  /// other needs bootstrapping, else null.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);

  /// A plain tensor of this shape (unknown flags cleared) holding v in every
  /// used slot and 0 in every unused slot, at this tensor's chain index.
  PTileTensor getPlainScalarMask(double v) const;
  /// tile (one value in all slots) spread over this tensor's shape: the value
  /// in every used slot and 0 elsewhere.
  CTileTensor duplicateAndMaskTile(const CTile& tile) const;

  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getConjugate() const;
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(int chainIndex) const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  CTileTensor getAddScalar(double v) const;
  CTileTensor getMultiplyScalar(double v) const;
  CTileTensor getClearUnknowns() const;

  /// Applies a BitwiseEvaluator method to every pair of tiles.
  void applyBitwiseMethod(
    const CTileTensor& other,
    const BitwiseEvaluator& evaluator,
    CTile (BitwiseEvaluator::*method)(const CTile&, const CTile&) const,
    ActionType action);

  /// Changes the interleaved flag of a dimension whose tile size is 1, or
  /// which holds a single element in a single tile (the tiles are not
  /// touched).
  void setDimInterleaved(int dim, bool interleaved);

  /// Matrix product with other, summing over sumDim.
  CTileTensor getMatrixMultiplication(const TileTensor& other,
                                      int sumDim) const;
  /// 2-D convolution with the given filters and optional biases.
  CTileTensor getConvolution(const CTileTensor& filters,
                             const CTileTensor* biases,
                             int strideRows,
                             int strideCols) const;

  // ---- Dimension changes ---------------------------------------------------

  /// Removes a dimension of original size 1 and tile size 1.
  void removeDim(int dim);
  /// Inserts a dimension of original size 1 and tile size 1 before position
  /// (appends for a position outside the dimensions).
  void addDim(int position);
  /// Replaces the shape by one with the same number of tiles.
  void internalChangeMetadata(const TTShape& newShape);
  /// Merges the dimensions [startDim, endDim), all of original size 1.
  void flatten(int startDim, int endDim);
  CTileTensor getFlatten(int startDim, int endDim) const;
  /// Merges the dimensions [startDim, endDim), the later ones full.
  void flattenFullDims(int startDim, int endDim);
  /// New dimension j is the old dimension dimOrder[j]; dimensions of tile
  /// size above 1 must keep their relative order.
  void reorderDims(const std::vector<int>& dimOrder);
  /// Changes the original size of a dimension, dropping or adding tiles.
  void resizeOriginalDim(int dim, int newSize);

  // ---- Reductions and duplication -------------------------------------------

  void sumOverDim(int dim);
  CTileTensor getSumOverDim(int dim) const;
  void sumTilesOverDim(int dim);
  CTileTensor getSumTilesOverDim(int dim) const;
  void sumInTilesOverDim(int dim);
  CTileTensor getSumInTilesOverDim(int dim) const;
  void multiplyOverDim(int dim);
  void multiplyTilesOverDim(int dim);
  /// Product along dim inside the tiles. Positions between the original
  /// size and the next power of two count as 1.
  void multiplyInTilesOverDim(int dim);
  void duplicateOverDim(int dim);
  CTileTensor getDuplicateOverDim(int dim) const;

  void multiplyAndSum(const CTileTensor& other, int sumDim);
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                int sumDim) const override;
  void multiplyAndSumTo(CTileTensor& other, int sumDim) const override;
  void multiplyPlainAndSum(const PTileTensor& other, int sumDim);
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other,
                                             int sumDim) const;

  /// Rotate-and-add inside every tile along dim over numElements positions
  /// (the tile size when negative), rotating right when duplicate is true;
  /// returns the number of positions covered.
  int sumOrDuplicateOverDim(int dim, int numElements, bool duplicate);
  /// Element-wise operation with broadcasting fused with the sum of the
  /// tiles along sumDim.
  void binaryOperationAndSum(const TileTensor& other,
                             ActionType actionType,
                             TileMethod method,
                             const TileFunction& func,
                             int sumDim);

  // ---- Slicing and combining -------------------------------------------------

  /// Elements startIndex .. startIndex + sliceDepth - 1 along dim.
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  /// The unknown-unused-slots flag of a dimension after slicing it.
  static bool computeUnknownFlagAfterSlice(int startIndex,
                                           int sliceDepth,
                                           const TTDim& dim);
  /// Concatenation of equally shaped tensors along dim.
  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& tensors,
                                     int dim);
  /// A tensor of shape [d1, d2, d3, shape of the parts] from a grid of
  /// equally shaped tensors.
  static CTileTensor combine(
    const std::vector<std::vector<std::vector<CTileTensor>>>& cts);

  // ---- Rotations -------------------------------------------------------------

  /// Cyclic rotation: element (i + rot) moves to i.
  void rotateAlongDim(int dim, int rot);
  void pseudoRotateAlongDim(int dim, int offset, bool realRotate);
  CTileTensor getPseudoRotateAlongDim(int dim,
                                      int offset,
                                      bool realRotate) const;
  void pseudoRotateAlongInterleavedDim(int dim, int offset, bool realRotate);
  /// dim has no unused slots and is the first dimension of tile size above 1.
  bool isRealRotate(int dim) const;
  void rotateTilesAlongDim(int dim, int offset);
  /// The rotation plan of an interleaved dimension, indexed by flat tile
  /// index: the position each tile moves to and its in-tile rotation.
  void prepareRotateOffsets(std::vector<int>& targetIndices,
                            std::vector<int>& rotations,
                            int dim,
                            int offset) const;
  void doRotations(const std::vector<int>& targetIndices,
                   const std::vector<int>& rotations);

private:
  friend class PTileTensor;

  TileArray<CTile> tiles;

  /// Runs f on every tile in the tile loop.
  template <typename F>
  void forEachTileParallel(F&& f)
  {
    TileLoop::run(tiles.size(), shouldParallelize(),
                  [&](int i) { f(tiles[i]); });
  }

  /// Refuses a product of slots with each other on a shape with a
  /// complex-packed dimension: it would multiply the packed pairs as complex
  /// numbers.
  void refuseComplexPackedProduct(const std::string& operationName) const;

  /// Reports an illegal flat index through the shape.
  void checkFlatIndex(int i) const;
  /// One bucket per tile of a shape whose dimension dim has one tile: the
  /// flat indexes, in a space of external sizes src, of the tiles along dim.
  static std::vector<std::vector<int>> buildBuckets(
    const std::vector<int>& src,
    int dim);
  /// The decryption of this tensor into a plain tile tensor.
  PTileTensor decryptToPlain() const;
};

} // namespace tilecrypt

#endif
