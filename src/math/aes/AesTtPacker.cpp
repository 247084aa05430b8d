#include "math/aes/AesTtPacker.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/NumberConfig.h"
#include "math/TensorPacking.h"
#include "math/aes/impl/AesUtils.h"

namespace tilecrypt {

namespace {

constexpr const char* NOT_SUPPORTED = "Number config not supported for bytes extraction";

size_t numbersPerBlock(const NumberConfig& config)
{
  return AesUtils::numBitsInAesBlock / config.getNumBits();
}

bool supportsBytes(const NumberConfig& config)
{
  if (config.isFloatingPoint())
    return config.getNumBits() == 32;
  return (config.isInteger() || config.isFixedPoint()) && config.getNumBits() >= 8;
}

// The value as the integer the format stores: scaled by 2^f for fixed point,
// truncated toward zero.
double storedInteger(double value, const NumberConfig& config)
{
  const double scaled =
    config.isFixedPoint()
      ? std::ldexp(value, static_cast<int>(config.getFixedPointFracBits()))
      : value;
  return std::trunc(scaled);
}

NumberLocation locationOf(size_t c, size_t perBlock)
{
  return {c % perBlock, c / perBlock};
}

} // namespace

AesTtPacker::Locations AesTtPacker::getDefaultLocationsForEncryption(
  const std::vector<int>& tensorSizes,
  const NumberConfig& config)
{
  const size_t perBlock = numbersPerBlock(config);
  Locations res;
  size_t c = 0;
  for (int size : tensorSizes) {
    if (size < 0)
      throw std::invalid_argument("Negative tensor size " + std::to_string(size));
    std::vector<std::optional<NumberLocation>> tensor;
    for (int i = 0; i < size; ++i)
      tensor.emplace_back(locationOf(c++, perBlock));
    res.push_back(std::move(tensor));
  }
  return res;
}

AesTtPacker::Locations AesTtPacker::getLocationsForEncryption(
  const DataPacking& dataPacking,
  const NumberConfig& config)
{
  dataPacking.validate();
  const size_t perBlock = numbersPerBlock(config);
  Locations res;
  for (size_t item = 0; item < dataPacking.getNumItems(); ++item)
    res.emplace_back(dataPacking.getNumSlotsInOrigTensor(item));
  size_t c = 0;
  for (size_t item = 0; item < dataPacking.getNumItems(); ++item)
    for (size_t batch = 0; batch < dataPacking.getNumBatches(); ++batch) {
      const TensorPacking& tp = dataPacking.at(item, batch);
      if (tp.shape.getNumComplexPackedDims() > 0)
        throw std::runtime_error(
          "Packing AES into tile-tensors is not supported for complex-packed "
          "shapes");
      const int n = tp.shape.getNumOriginalSlots();
      for (int j = 0; j < n; ++j) {
        const size_t orig = tp.packedToOrigTensorMapping.empty()
                              ? static_cast<size_t>(j)
                              : static_cast<size_t>(tp.packedToOrigTensorMapping.at(j));
        auto& slot = res[item].at(orig);
        if (!slot.has_value())
          slot = locationOf(c++, perBlock);
      }
    }
  return res;
}

size_t AesTtPacker::getNumRequiredBlocks(const Locations& locations)
{
  size_t res = 1;
  for (const auto& tensor : locations)
    for (const auto& loc : tensor)
      if (loc.has_value())
        res = std::max<size_t>(res, loc->blockIndex + 1);
  return res;
}

size_t AesTtPacker::getNumRequiredBatches(const Locations& locations,
                                          size_t numBlocksPerBatch)
{
  return static_cast<size_t>(
    std::ceil(static_cast<double>(getNumRequiredBlocks(locations)) /
              static_cast<double>(numBlocksPerBatch)));
}

std::string AesTtPacker::getRepresentationError(double value,
                                                const NumberConfig& config)
{
  if (!supportsBytes(config))
    return NOT_SUPPORTED;
  if (std::isnan(value))
    return "NaN has no AES representation";
  if (config.isFloatingPoint()) {
    const double f = static_cast<float>(value);
    const double mag = std::abs(f);
    if (std::isinf(f) || (mag != 0 && (mag < std::ldexp(1.0, -31) || mag >= std::ldexp(1.0, 33))))
      return "a single-precision value must be 0 or of magnitude in "
             "[2^-31, 2^33)";
    return "";
  }
  const int bits = config.getNumBits();
  const double lo = config.isSigned() ? -std::ldexp(1.0, bits - 1) : 0;
  const double hi = config.isSigned() ? std::ldexp(1.0, bits - 1) - 1
                                      : std::ldexp(1.0, bits) - 1;
  const double v = storedInteger(value, config);
  if (std::isinf(value) || v < lo || v > hi)
    return "out of the range of " + std::string(config.isSigned() ? "signed " : "unsigned ") +
           std::to_string(bits) + "-bit " +
           (config.isFixedPoint() ? "fixed-point numbers with " +
                                      std::to_string(config.getFixedPointFracBits()) +
                                      " fraction bits"
                                  : std::string("integers"));
  return "";
}

std::vector<uint8_t> AesTtPacker::getBytes(double value, const NumberConfig& config)
{
  if (!supportsBytes(config))
    throw std::runtime_error(NOT_SUPPORTED);
  const std::string error = getRepresentationError(value, config);
  if (!error.empty())
    throw std::invalid_argument("Value " + std::to_string(value) + ": " + error);
  if (config.isFloatingPoint()) {
    const float f = static_cast<float>(value);
    uint32_t u;
    static_assert(sizeof(u) == sizeof(f), "single precision has 4 bytes");
    std::memcpy(&u, &f, sizeof(u));
    return getBytesHelper<uint32_t>(u);
  }
  const double v = storedInteger(value, config);
  switch (config.getNumBits()) {
  case 32:
    return config.isSigned() ? getBytesHelper<int32_t>(static_cast<int32_t>(v))
                             : getBytesHelper<uint32_t>(static_cast<uint32_t>(
                                 static_cast<int64_t>(v)));
  case 16:
    return config.isSigned() ? getBytesHelper<int16_t>(static_cast<int16_t>(v))
                             : getBytesHelper<uint16_t>(static_cast<uint16_t>(v));
  default:
    return {static_cast<uint8_t>(static_cast<int32_t>(v))};
  }
}

std::vector<std::vector<uint8_t>> AesTtPacker::getBlocksForEncryption(
  const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
  const Locations& locations,
  const NumberConfig& config)
{
  if (!supportsBytes(config))
    throw std::runtime_error(NOT_SUPPORTED);
  std::vector<std::vector<double>> values;
  for (size_t n = 0; n < tensors.size(); ++n) {
    values.push_back(tensors[n]->getFlattened(true));
    for (size_t i = 0; i < values[n].size(); ++i) {
      if (!locations.at(n).at(i).has_value())
        continue;
      const std::string error = getRepresentationError(values[n][i], config);
      if (!error.empty())
        throw std::invalid_argument("Element " + std::to_string(i) + " of tensor " +
                                    std::to_string(n) + " (" +
                                    std::to_string(values[n][i]) + "): " + error);
    }
  }
  const size_t bytesPerNumber = config.getNumBits() / 8;
  std::vector<std::vector<uint8_t>> blocks(
    getNumRequiredBlocks(locations),
    std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (size_t n = 0; n < values.size(); ++n)
    for (size_t i = 0; i < values[n].size(); ++i) {
      const auto& loc = locations.at(n).at(i);
      if (!loc.has_value())
        continue;
      const std::vector<uint8_t> bytes = getBytes(values[n][i], config);
      std::vector<uint8_t>& block = blocks.at(loc->blockIndex);
      for (size_t k = 0; k < bytesPerNumber; ++k)
        block.at(loc->indexInBlock * bytesPerNumber + k) = bytes[k];
    }
  return blocks;
}

std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
  const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
  const NumberConfig& config)
{
  std::vector<int> sizes;
  for (const auto& t : tensors)
    sizes.push_back(t->size());
  return AesTtPacker::getBlocksForEncryption(
    tensors, AesTtPacker::getDefaultLocationsForEncryption(sizes, config), config);
}

} // namespace tilecrypt
