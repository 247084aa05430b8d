#ifndef SRC_MATH_PTILETENSOR_H
#define SRC_MATH_PTILETENSOR_H

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/PTile.h"
#include "hebase/utils/TextBox.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TileTensor.h"
#include "math/impl/TileArray.h"

namespace tilecrypt {

class CTileTensor;
class TTTileMapping;

/// The plaintext tile tensor: a tensor of any rank whose elements are packed
/// by a TTShape into plaintext tiles (PTile) of one context; the plain operand
/// of the operations of CTileTensor.
///
/// Besides encoded tiles it can hold the cleartext values themselves (lazy
/// encoding: a DoubleTensor, or for a shape with a complex-packed dimension
/// the packed ComplexTensor) and encode its tiles only when they are needed,
/// all at once (wakeup) or one at a time (getTileByFlatIndexLazy). Like
/// CTileTensor it also supports lazy loading from a file.
///
/// A tensor is not locked: it must not be used from two threads at once.
class PTileTensor : public TileTensor
{
public:
  /// Largest number of tiles of an unpacked tensor read from a stream: such
  /// a tensor gets an array of empty tiles that no data in the stream backs.
  static constexpr int MAX_LOADED_UNPACKED_TILES = 1 << 20;

  // ---- Construction ------------------------------------------------------

  explicit PTileTensor(const HeContext& he);
  /// Not packed, with one empty tile per position of the shape. The shape is
  /// not validated here.
  PTileTensor(const HeContext& he, const TTShape& shape);
  PTileTensor(const PTileTensor& src);
  PTileTensor(PTileTensor&& src) noexcept;
  PTileTensor& operator=(const PTileTensor& src);
  PTileTensor& operator=(PTileTensor&& src) noexcept;
  ~PTileTensor() override;

  /// A packed tensor whose tiles are copies of tiles, given in flat order.
  static PTileTensor internalCreateFromPTileVector(
    const HeContext& he,
    const TTShape& shape,
    const std::vector<PTile>& tiles);

  // ---- Raw data for lazy encoding -----------------------------------------

  /// On a context that records a circuit, the values also get a fresh
  /// tensor id (getValsId) under which the recording stores them once.
  void setRawData(const DoubleTensor& values);
  void setRawDataComplex(const ComplexTensor& values);
  /// Keeps the complex-packed values together with the shape that lays them
  /// out in tiles (the shape with its complex-packed dimension counted in
  /// complex elements).
  void internalSetComplexRawData(const TTShape& packedShape,
                                 const ComplexTensor& values);
  void clearRawData();
  bool hasRawData() const { return rawData != nullptr; }
  bool getHasComplexRawData() const { return hasComplexRawData; }
  int getValsId() const { return valsId; }

  // ---- Lazy mode -----------------------------------------------------------

  /// Drops the tiles of a packed lazy tensor, writing them to the lazy-load
  /// file first when save is true (LAZY_LOADING only). Raw data stays. On a
  /// data-less context a LAZY_LOADING tensor writes nothing and keeps its
  /// tiles (the save is only counted).
  void sleep(bool save) override;
  /// Rebuilds the tiles of a sleeping tensor from the lazy-load file or by
  /// encoding the raw data.
  void wakeup() override;
  /// On a sleeping LAZY_ENCODING tensor, tile i encoded from the raw data
  /// with slot j multiplied by masks[j]; otherwise a GPU copy of tile i (for
  /// the lazy-GPU mode).
  std::unique_ptr<Tile> getTileByFlatIndexLazy(
    int i,
    const std::vector<int>& masks) const override;

  // ---- Tile access -------------------------------------------------------

  const PTile& getTileByFlatIndex(int i) const override;
  PTile& getTileByFlatIndexImpl(int i) override;
  const PTile& getTileAt(const std::vector<int>& tileIndexes) const override;
  std::vector<size_t> getImplTensorStrides() const override;
  int getContextId() const override;
  bool isEncrypted() const override { return false; }

  // ---- Chain indexes -------------------------------------------------------

  int getChainIndex() const override;
  void setChainIndex(int chainIndex);
  void setChainIndex(const PTileTensor& other);
  void reduceChainIndex();
  PTileTensor getReduceChainIndex() const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;
  PTileTensor getSetChainIndex(int chainIndex) const;

  // ---- Plain operand of CTileTensor operations -------------------------------

  void addTo(CTileTensor& target) const override;
  void addToRaw(CTileTensor& target) const override;
  void subFrom(CTileTensor& target) const override;
  void subFromRaw(CTileTensor& target) const override;
  void multiplyTo(CTileTensor& target) const override;
  void multiplyToRaw(CTileTensor& target) const override;
  void multiplyAndSumTo(CTileTensor& target, int dim) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                int dim) const override;

  // ---- Slicing ---------------------------------------------------------------

  /// Elements startIndex .. startIndex + sliceDepth - 1 of dim, made of whole
  /// tiles of this tensor.
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  // ---- Persistence -----------------------------------------------------------

  void saveImpl(std::ostream& out) const override;
  /// Reads the body; on failure the tensor keeps its previous state.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "PTileTensor"; }
  bool allowsStorage() const override { return false; }

  // ---- Printing and integrity ------------------------------------------------

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  /// The logical content, then the tiles when the print options ask for
  /// them.
  void debugPrintContent(std::ostream& out) const;
  /// The tiles as rows of boxes; false (nothing written) when they cannot be
  /// shown that way.
  bool debugPrintTileArray(std::ostream& out) const;
  /// Whether one tile can be shown as a boxed table.
  bool printTilesAsBoxed() const;
  /// Tile flatIndex decoded and drawn as a bordered table.
  TextBox getTileAsBox(int flatIndex) const;

  /// Checks every slot against the shape's layout within eps; throws on a
  /// mismatch after writing a report to standard output. Returns the largest
  /// difference found (0 for an unpacked tensor, which is not checked).
  double assertIntegrity(double eps) const override;
  /// The same as assertIntegrity.
  double assertIntegrityMaxDiff(double eps) const;

private:
  friend class CTileTensor;
  friend class TTEncoder;

  TileArray<PTile> tiles;
  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape rawDataComplexShape;
  bool hasComplexRawData = false;
  int valsId = -1;
  std::shared_ptr<const TTTileMapping> tileMapping;

  void checkFlatIndex(int i) const;
  void drawValsIdWhenRecording();
  void copyRawDataFrom(const PTileTensor& src);
};

} // namespace tilecrypt

#endif
