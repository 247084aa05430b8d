#ifndef SRC_MATH_TILETENSOR_H
#define SRC_MATH_TILETENSOR_H

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

class HeContext;
class Tile;
class CTileTensor;

/// How a tile tensor holds its tiles.
enum LazyMode
{
  /// The tiles are always present.
  NONE = 0,
  /// Only the cleartext values are kept; tiles are encoded when used.
  LAZY_ENCODING = 1,
  /// The tiles live in the lazy-load file between uses; wakeup() brings them
  /// in and sleep() drops them.
  LAZY_LOADING = 2
};

/// Abstract base of the tile tensors (CTileTensor: ciphertext tiles,
/// PTileTensor: plaintext tiles): a tensor of any rank laid over the tiles of
/// one context by a TTShape.
///
/// It holds the context, the shape, whether the tiles are filled ("packed")
/// and the lazy-mode state, and offers the services common to both kinds:
/// tile index arithmetic (tiles are numbered with the first dimension
/// fastest), moving tiles between devices, a memory estimate, a one-line info
/// print, the accounting of lazy saves and loads on a data-less context, and
/// the first part of the saved body (shape, packed flag, lazy mode, lazy
/// chain index, lazy-load file name).
///
/// Lazy-load file names and streams: the lazy-load file decides where sleep()
/// writes and wakeup() reads. A name read from a stream (loadImpl) is accepted
/// only when it is empty, or a relative path none of whose components is
/// "..", or exactly a name that was set with setLazyLoadFile in this process.
/// Any other name (an absolute path, or one that leaves its base directory)
/// is refused with std::runtime_error and the tensor is left unchanged, so a
/// saved tensor from elsewhere cannot steer the library's file access.
class TileTensor : public Saveable
{
public:
  /// Longest lazy-load file name accepted from a stream (including the
  /// terminating NUL of the saved form).
  static constexpr int MAX_LAZY_LOAD_FILE_LENGTH = 10240;

  ~TileTensor() override;

  // Saveable: the first part of the body of every tile tensor.
  void saveImpl(std::ostream& out) const override;
  /// Reads the fields written by saveImpl. The shape is validated, the lazy
  /// mode must be one of the three modes, the lazy chain index at least -1,
  /// and the lazy-load file name must pass the rule above. On failure
  /// nothing is changed.
  void loadImpl(std::istream& in) override;

  // Operations of the concrete tile tensors.

  /// Strides of the tile array, one per dimension (first dimension fastest).
  virtual std::vector<size_t> getImplTensorStrides() const = 0;
  virtual const Tile& getTileByFlatIndex(int index) const = 0;
  virtual const Tile& getTileAt(const std::vector<int>& tileIndexes) const = 0;
  virtual Tile& getTileByFlatIndexImpl(int index) = 0;
  /// Product of other and this tensor, as a new CTileTensor.
  virtual CTileTensor getMultiply(const CTileTensor& other) const = 0;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const = 0;
  virtual CTileTensor getAdd(const CTileTensor& other) const = 0;
  /// Adds this tensor into target.
  virtual void addTo(CTileTensor& target) const = 0;
  virtual void addToRaw(CTileTensor& target) const = 0;
  /// Subtracts this tensor from target.
  virtual void subFrom(CTileTensor& target) const = 0;
  virtual void subFromRaw(CTileTensor& target) const = 0;
  /// Multiplies target by this tensor.
  virtual void multiplyTo(CTileTensor& target) const = 0;
  virtual void multiplyToRaw(CTileTensor& target) const = 0;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const = 0;
  /// Checks every slot against the shape's layout within eps and returns the
  /// largest difference found; throws on a mismatch.
  virtual double assertIntegrity(double eps) const = 0;
  /// Product, then the sum over dimension dim.
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                        int dim) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& target, int dim) const = 0;
  /// The chain index (the lazy chain index while a lazy mode is set).
  virtual int getChainIndex() const = 0;
  /// Moves every tile, in flat order, to the device.
  virtual void toDevice(DeviceType type, int deviceIndex);
  /// The device of tile 0; the tensor must be packed.
  virtual std::pair<DeviceType, int> getCurrentDevice() const;
  /// Brings back the tiles of a sleeping LAZY_LOADING tensor.
  virtual void wakeup() = 0;
  /// Drops the tiles of a LAZY_LOADING tensor, saving them first when asked.
  virtual void sleep(bool save) = 0;
  /// A tile produced on demand, owned by the caller.
  virtual std::unique_ptr<Tile> getTileByFlatIndexLazy(
    int index,
    const std::vector<int>& mask) const = 0;
  virtual bool isEncrypted() const = 0;

  // Common services.

  const TTShape& getShape() const { return shape; }
  const HeContext& getHeContext() const { return *he; }

  /// Throws std::runtime_error "This tile tensor has not been packed" unless
  /// packed, then validates the shape.
  void validatePacked() const;

  /// The shape's tile count; a tensor without lazy mode must be packed.
  int getNumUsedTiles() const;

  /// Iterator over the external sizes, first dimension fastest: it visits the
  /// tiles in flat-index order.
  TensorIterator getExternalIterator() const;

  /// Flat tile index of per-dimension tile indexes. Indexes may be given for
  /// a prefix of the dimensions when the others have external size 1.
  int tileIndsToFlatInd(const std::vector<int>& indexes) const;

  /// -1 when not packed or unknown; otherwise tile 0's estimate times the
  /// number of tiles.
  int64_t getEstimatedMemoryUsageBytes() const;

  void setLazyMode(LazyMode mode) { lazyMode = mode; }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  /// Sets the lazy-load file; a name set here is also accepted when a saved
  /// tensor carrying it is loaded later in this process.
  void setLazyLoadFile(const std::string& fileName);
  LazyMode getLazyMode() const { return lazyMode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }

  /// A lazy mode is set and the tensor is not packed.
  bool isSleeping() const { return lazyMode != NONE && !isPacked; }

  /// Reads the tiles as holding newSize elements along dim (tiles
  /// untouched).
  void reinterpretOriginalSize(int dim, int newSize);

  /// Marks the unused slots of dim as unknown.
  void setDimUnknown(int dim);

  /// One line of information, for example
  /// "[C] [5/8, 3/4] tiles=1 ci=9 memory=0.01 GB dev=CPU".
  void printInfo(const std::string& title, std::ostream& out) const;

  /// printInfo of the tensor; an empty pointer prints "<title>:  not
  /// initialized".
  static void printTtInfo(std::shared_ptr<const TileTensor> tt,
                          const std::string& title,
                          std::ostream& out);

  /// On a data-less context: counts the tile saves of sleep(true) instead of
  /// writing the lazy-load file, and marks the tensor not packed.
  void fakeSaveToFile();
  /// On a data-less context: marks the tensor packed and counts the tile
  /// loads of wakeup() instead of reading the lazy-load file.
  void fakeLoadFromFile();

protected:
  explicit TileTensor(const HeContext& he);
  TileTensor(const TileTensor& src) = default;
  TileTensor(TileTensor&& src) = default;
  TileTensor& operator=(const TileTensor& src) = default;
  TileTensor& operator=(TileTensor&& src) = default;

  /// Refuses (std::runtime_error) a lazy-load file name read from a stream
  /// that breaks the rule in the class comment.
  static void validateLoadedLazyLoadFile(const std::string& fileName);

  const HeContext* he;
  bool isPacked = false;
  TTShape shape;
  LazyMode lazyMode = NONE;
  int lazyChainIndex = -1;
  std::string lazyLoadFile;
};

} // namespace tilecrypt

#endif
