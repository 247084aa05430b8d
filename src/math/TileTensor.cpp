/*
 * Implements the services shared by ciphertext and plaintext tile tensors: saving and loading the
 * common header, tile index arithmetic, device moves, memory estimates, info printing and the
 * counting-only lazy save and load. Lazy-load file names are checked on load against a
 * process-wide set of names registered through setLazyLoadFile. That set lives in a function-local
 * static guarded by its own mutex, so registration and checking can run from several threads. Most
 * services go through the concrete class's virtual tile accessors, and several call validatePacked
 * first.
 */
#include "math/TileTensor.h"

#include <filesystem>
#include <iomanip>
#include <mutex>
#include <set>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

std::string str(int v) { return std::to_string(v); }

/// The lazy-load file names set by callers of this process.
struct TrustedLazyLoadFiles
{
  // Guards names; every read and insert of names holds this lock.
  std::mutex mutex;
  // Names are only added, never removed, for the life of the process.
  std::set<std::string> names;
};

TrustedLazyLoadFiles& trustedLazyLoadFiles()
{
  // A function-local static is initialised once, even under concurrent first calls.
  static TrustedLazyLoadFiles instance;
  return instance;
}

bool isContainedRelativePath(const std::string& name)
{
  const std::filesystem::path p(name);
  // has_root_path also refuses rooted paths that are not absolute, such as "/x" on Windows.
  if (p.is_absolute() || p.has_root_path())
    return false;
  // Any ".." component is refused, even one such as "a/../b" that stays inside the base directory.
  for (const std::filesystem::path& part : p)
    if (part == "..")
      return false;
  return true;
}

} // namespace

// Only the address is kept, so the context must outlive the tensor and its copies.
TileTensor::TileTensor(const HeContext& he) : he(&he) {}

TileTensor::~TileTensor() = default;

// ---------------------------------------------------------------------------
// Saved form

void TileTensor::saveImpl(std::ostream& out) const
{
  // The field order here must match the read order in loadImpl.
  shape.save(out);
  BinIoUtils::writeBool(out, isPacked);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, lazyLoadFile);
}

void TileTensor::loadImpl(std::istream& in)
{
  // Every field is read into a local and assigned only after all checks pass, so a throw leaves
  // the tensor unchanged.
  TTShape newShape;
  newShape.load(in);
  const bool newIsPacked = BinIoUtils::readBool(in);
  const int32_t newLazyMode = BinIoUtils::readInt32(in);
  const int32_t newLazyChainIndex = BinIoUtils::readInt32(in);
  // One check after the fixed-size fields catches a truncated stream before their values are
  // trusted.
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  if (newLazyMode != NONE && newLazyMode != LAZY_ENCODING &&
      newLazyMode != LAZY_LOADING)
    throw std::runtime_error("Input stream is corrupt: unknown lazy mode " +
                             str(newLazyMode));
  if (newLazyChainIndex < -1)
    throw std::runtime_error("Input stream is corrupt: illegal lazy chain "
                             "index " +
                             str(newLazyChainIndex));
  std::string newLazyLoadFile =
    BinIoUtils::readString(in, MAX_LAZY_LOAD_FILE_LENGTH);
  validateLoadedLazyLoadFile(newLazyLoadFile);

  shape = std::move(newShape);
  isPacked = newIsPacked;
  lazyMode = static_cast<LazyMode>(newLazyMode);
  lazyChainIndex = newLazyChainIndex;
  lazyLoadFile = std::move(newLazyLoadFile);
}

void TileTensor::setLazyLoadFile(const std::string& fileName)
{
  // An empty name is never registered, since validateLoadedLazyLoadFile accepts it anyway.
  if (!fileName.empty()) {
    TrustedLazyLoadFiles& trusted = trustedLazyLoadFiles();
    std::lock_guard<std::mutex> lock(trusted.mutex);
    trusted.names.insert(fileName);
  }
  lazyLoadFile = fileName;
}

void TileTensor::validateLoadedLazyLoadFile(const std::string& fileName)
{
  if (fileName.empty() || isContainedRelativePath(fileName))
    return;
  {
    TrustedLazyLoadFiles& trusted = trustedLazyLoadFiles();
    std::lock_guard<std::mutex> lock(trusted.mutex);
    if (trusted.names.count(fileName) > 0)
      return;
  }
  throw std::runtime_error(
    "Refusing the lazy-load file name \"" + fileName +
    "\" read from a stream: an absolute path or a path that leaves its base "
    "directory is accepted only when set with setLazyLoadFile in this "
    "process");
}

// ---------------------------------------------------------------------------
// Common services

void TileTensor::validatePacked() const
{
  if (!isPacked)
    throw std::runtime_error("This tile tensor has not been packed");
  shape.validate();
}

int TileTensor::getNumUsedTiles() const
{
  // A lazy tensor may be sleeping with no tiles, so only tensors without a lazy mode must be
  // packed.
  if (lazyMode == NONE)
    validatePacked();
  return shape.getNumUsedTiles();
}

TensorIterator TileTensor::getExternalIterator() const
{
  return TensorIterator(shape.getExternalSizes(), true);
}

int TileTensor::tileIndsToFlatInd(const std::vector<int>& indexes) const
{
  const int count = static_cast<int>(indexes.size());
  if (count > shape.getNumDims())
    shape.reportError("Accessing a tensor with too many indices: " + str(count),
                      -1);
  for (int d = count; d < shape.getNumDims(); ++d) {
    shape.validateDimExists(d);
    if (shape.getDim(d).getExternalSize() > 1)
      shape.reportError("Accessing a tensor with " + str(count) +
                          " indices, but the tensor has additional "
                          "non-trivial dimensions",
                        d);
  }
  // One index is used directly as the flat index, without the concrete strides.
  if (count == 1) {
    const int e = indexes[0];
    if (e < 0 || e >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " +
                          str(e),
                        -1);
    return e;
  }
  if (count == 0)
    return 0;
  // Example: strides {1,4} and indexes {2,3} give 2*1 + 3*4 = 14.
  const std::vector<size_t> strides = getImplTensorStrides();
  int64_t res = 0;
  for (int d = 0; d < count; ++d) {
    const int e = indexes[d];
    if (e < 0 || e >= shape.getDim(d).getExternalSize())
      shape.reportError("Accessing a tensor with illegal tile index " + str(e),
                        d);
    // The sum is built in 64 bits before it is narrowed to int.
    res += static_cast<int64_t>(e) * static_cast<int64_t>(strides.at(d));
  }
  return static_cast<int>(res);
}

void TileTensor::toDevice(DeviceType type, int deviceIndex)
{
  const int n = getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    getTileByFlatIndexImpl(i).toDevice(type, deviceIndex);
}

std::pair<DeviceType, int> TileTensor::getCurrentDevice() const
{
  validatePacked();
  // Tile 0 stands for the whole tensor.
  return getTileByFlatIndex(0).getCurrentDevice();
}

int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  if (!isPacked)
    return -1;
  const int n = getNumUsedTiles();
  // This returns before tile 0 is touched, so an empty tensor never reaches getTileByFlatIndex.
  if (n <= 0 || shape.getNumDims() == 0)
    return 0;
  const int64_t one = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  if (one < 0)
    return -1;
  // Every tile is assumed to be the size of tile 0, so 3 tiles of 1 MB each give 3 MB.
  return one * n;
}

void TileTensor::reinterpretOriginalSize(int dim, int newSize)
{
  validatePacked();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + str(dim) + " doesn't exists", -1);
  shape.getDim(dim).reinterpretOriginalSize(newSize);
}

void TileTensor::setDimUnknown(int dim)
{
  shape.validateDimExists(dim);
  shape.getDim(dim).setUnusedSlotsUnknown();
}

void TileTensor::printInfo(const std::string& title, std::ostream& out) const
{
  // std::fixed and setprecision persist on the stream, so the caller's format is restored on both
  // the normal and the exception path.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  try {
    if (!title.empty())
      out << title << ": ";
    out << (isEncrypted() ? "[C]" : "[P]") << " ";
    if (lazyMode != NONE && !isPacked)
      out << "[sleep] ";
    out << shape;
    out << " tiles=" << getNumUsedTiles() << " ci=" << getChainIndex();
    out << " memory=" << std::fixed << std::setprecision(2)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) /
             static_cast<double>(int64_t(1) << 30)
        << " GB";
    if (isPacked)
      out << " dev=" << PrintUtils::deviceToString(getCurrentDevice());
    else
      out << "[not packed]";
    out << std::endl;
  } catch (...) {
    out.flags(flags);
    out.precision(precision);
    throw;
  }
  out.flags(flags);
  out.precision(precision);
}

void TileTensor::printTtInfo(std::shared_ptr<const TileTensor> tt,
                             const std::string& title,
                             std::ostream& out)
{
  if (tt) {
    tt->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  // With a title this prints "title:  not initialized", with two spaces.
  out << " not initialized" << std::endl;
}

void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(isPacked);
  // A reference dynamic_cast throws std::bad_cast when the context is not a TrackingContext.
  const TrackingContext& ctx = dynamic_cast<const TrackingContext&>(*he);
  // The count is taken while still packed, because getCurrentDevice calls validatePacked.
  ctx.increaseOpCounter(isEncrypted() ? RunStats::C_SAVE : RunStats::P_SAVE,
                        getChainIndex(), getCurrentDevice().first,
                        getNumUsedTiles());
  isPacked = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!isPacked);
  const TrackingContext& ctx = dynamic_cast<const TrackingContext&>(*he);
  // isPacked is set before counting for the same reason: getCurrentDevice requires a packed
  // tensor.
  isPacked = true;
  ctx.increaseOpCounter(isEncrypted() ? RunStats::C_LOAD : RunStats::P_LOAD,
                        getChainIndex(), getCurrentDevice().first,
                        getNumUsedTiles());
}

} // namespace tilecrypt
