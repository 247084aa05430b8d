/*
 * Implements the shape of a network tensor: dimension sizes plus a channels-last flag and a
 * fixed-batch flag. The sized constructor, copyWithNewDimSizes and load all run validate;
 * setDimSize guards only the batch entry. The height, width and channel getters map onto dimension
 * indices chosen by the order and the channel layout. save writes the sizes and then the two
 * flags, and load reads them back in the same order.
 */
#include "ai/nn/NnDataShape.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

std::runtime_error batchError(int size)
{
  return std::runtime_error(
    "NN data shape batch dim must be of size 0 (representing no size), " +
    std::to_string(size) + " given");
}

} // namespace

NnDataShape::NnDataShape() = default;

NnDataShape::NnDataShape(const std::vector<int>& dimSizes,
                         bool channelsLast,
                         bool modelSpecifiedFixedBatchSize)
  : dimSizes(dimSizes),
    channelsLast(channelsLast),
    modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize)
{
  validate();
}

NnDataShape::~NnDataShape() = default;

void NnDataShape::validate() const
{
  if (dimSizes.size() < 2)
    throw std::runtime_error("NN data shape must be at least 2D");
  // With an unfixed batch, dimension 0 must hold the placeholder 0.
  if (!modelSpecifiedFixedBatchSize && dimSizes[0] != 0)
    throw batchError(dimSizes[0]);
  // Positivity is checked from dimension 1 when the batch is unfixed, and from dimension 0 when it
  // is fixed; for example, [0,28,28,3] passes and [0,28,0,3] fails.
  for (size_t dim = modelSpecifiedFixedBatchSize ? 0 : 1; dim < dimSizes.size();
       ++dim)
    always_assert(dimSizes.at(dim) > 0);
}

NnDataShape NnDataShape::copyWithNewDimSizes(
  const std::vector<int>& sizes) const
{
  return NnDataShape(sizes, channelsLast, modelSpecifiedFixedBatchSize);
}

uint32_t NnDataShape::getNumElements() const
{
  uint32_t res = 1;
  // For example, unfixed [0,28,28,3] gives 28·28·3 = 2352, while fixed [2,28,28,3] gives 4704.
  for (size_t i = modelSpecifiedFixedBatchSize ? 0 : 1; i < dimSizes.size();
       ++i)
    res *= static_cast<uint32_t>(dimSizes[i]);
  return res;
}

std::vector<int> NnDataShape::getDimSizesWithBatchSize(int batchSize) const
{
  // Only for an unfixed batch, where the placeholder 0 is replaced by the given size.
  always_assert(!modelSpecifiedFixedBatchSize);
  std::vector<int> res = dimSizes;
  res.at(0) = batchSize;
  return res;
}

std::vector<int> NnDataShape::getDimSizesWithNonDegenerateBatchSize() const
{
  // A batch of 2 gives concrete sizes with a non-degenerate batch; a fixed batch is returned as
  // stored.
  if (!modelSpecifiedFixedBatchSize)
    return getDimSizesWithBatchSize(2);
  return dimSizes;
}

int NnDataShape::getHeightDim() const
{
  // Orders 2 and 3 put height at dimension 1; for order 4, [b,h,w,c] gives 1 and [b,c,h,w] gives
  // 2.
  switch (getOrder()) {
  case 2:
  case 3:
    return 1;
  case 4:
    return channelsLast ? 1 : 2;
  default:
    throw std::runtime_error("No height dimension in shape " +
                             toString(VERBOSITY_REGULAR));
  }
}

int NnDataShape::getWidthDim() const
{
  // Order 3 puts width at dimension 2; for order 4, [b,h,w,c] gives 2 and [b,c,h,w] gives 3.
  switch (getOrder()) {
  case 3:
    return 2;
  case 4:
    return channelsLast ? 2 : 3;
  default:
    throw std::runtime_error("No width dimension in shape " +
                             toString(VERBOSITY_REGULAR));
  }
}

int NnDataShape::getChannelsDim() const
{
  if (getOrder() == 4)
    return channelsLast ? 3 : 1;
  throw std::runtime_error("No channels dimension in shape " +
                           toString(VERBOSITY_REGULAR));
}

void NnDataShape::setDimSize(int dim, int size)
{
  // Only the batch entry is checked here: it must stay 0 unless the batch is fixed. Other sizes
  // are stored without validation.
  if (dim == 0 && size != 0 && !modelSpecifiedFixedBatchSize)
    throw batchError(size);
  dimSizes.at(dim) = size;
}

bool NnDataShape::operator==(const NnDataShape& other) const
{
  return channelsLast == other.channelsLast &&
         modelSpecifiedFixedBatchSize == other.modelSpecifiedFixedBatchSize &&
         dimSizes == other.dimSizes;
}

void NnDataShape::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "NnDataShape", title);
    out << std::endl;
  }
  out << "[";
  for (size_t i = 0; i < dimSizes.size(); ++i) {
    if (i > 0)
      out << ",";
    // An unfixed batch is printed as the word "batch", for example "[batch,28,28,3] (channels
    // last: ...)".
    if (i == 0 && !modelSpecifiedFixedBatchSize)
      out << "batch";
    else
      out << dimSizes[i];
  }
  out << "] (channels last: " << PrintUtils::boolToString(channelsLast)
      << ")";
}

std::streamoff NnDataShape::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, dimSizes);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, modelSpecifiedFixedBatchSize);
  return out.tellp() - start;
}

std::streamoff NnDataShape::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reads into a temporary, so this shape stays unchanged if reading or validation throws.
  NnDataShape res;
  res.dimSizes = BinIoUtils::readDimIntVector(in, MAX_LOADED_DIMS);
  res.channelsLast = BinIoUtils::readBool(in);
  res.modelSpecifiedFixedBatchSize = BinIoUtils::readBool(in);
  // The stream is checked once, after all three reads.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: NN data shape is truncated");
  // An empty size list matches the default-constructed shape, so it skips validation.
  if (!res.dimSizes.empty()) {
    try {
      res.validate();
    } catch (const std::exception& e) {
      throw std::runtime_error(
        std::string("Input stream is corrupt: invalid NN data shape: ") +
        e.what());
    }
  }
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace tilecrypt
