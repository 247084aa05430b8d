/*
 * Converts between plain tensors and the byte layout of AES blocks, and turns numbers decrypted
 * under FHE back into tile tensors. On the client side a Locations map sends each flat element to
 * a number position within a block; each value is turned into bytes of the NumberConfig's width,
 * least significant first, and written into zero-filled blocks. On the server side, Numbers holds
 * one tile per number position for each batch of blocks. For each tensor of a DataPacking, a map
 * from original coordinate to tile and slot is built, and TTPermutator turns it into a
 * CTileTensor. Both sides must use the same Locations and NumberConfig; the default helpers derive
 * the locations from tensor sizes alone.
 */
#include "math/aes/AesTtPacker.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/FlatIndexDetails.h"
#include "math/NumberConfig.h"
#include "math/TTPermutator.h"
#include "math/TensorPacking.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"

namespace tilecrypt {

namespace {

constexpr const char* NOT_SUPPORTED = "Number config not supported for bytes extraction";

// 128 / width: 16 numbers per block for 8 bits, 8 for 16 bits, 4 for 32 bits.
size_t numbersPerBlock(const NumberConfig& config)
{
  return AesUtils::numBitsInAesBlock / config.getNumBits();
}

bool supportsBytes(const NumberConfig& config)
{
  // Floating point is accepted only in single precision; integers and fixed point need at least
  // one byte.
  if (config.isFloatingPoint())
    return config.getNumBits() == 32;
  return (config.isInteger() || config.isFixedPoint()) && config.getNumBits() >= 8;
}

// The value as the integer the format stores: scaled by 2^f for fixed point,
// truncated toward zero.
double storedInteger(double value, const NumberConfig& config)
{
  // With 8 fraction bits, 1.3 scales to 332.8 and is stored as 332; -1.3 gives -332, because
  // truncation goes toward zero.
  const double scaled =
    config.isFixedPoint()
      ? std::ldexp(value, static_cast<int>(config.getFixedPointFracBits()))
      : value;
  return std::trunc(scaled);
}

NumberLocation locationOf(size_t c, size_t perBlock)
{
  // A running counter c becomes a position: with 4 numbers per block, c = 9 is number 1 of block
  // 2.
  return {c % perBlock, c / perBlock};
}

} // namespace

AesTtPacker::Locations AesTtPacker::getDefaultLocationsForEncryption(
  const std::vector<int>& tensorSizes,
  const NumberConfig& config)
{
  const size_t perBlock = numbersPerBlock(config);
  Locations res;
  // The counter runs across tensors, so each tensor continues where the previous one stopped.
  // Sizes {3, 2} with 32-bit numbers put the second tensor at c = 3 and 4, which are number 3 of
  // block 0 and number 0 of block 1.
  size_t c = 0;
  for (int size : tensorSizes) {
    // A negative size is refused; a size of 0 gives an empty entry.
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
  // Each item starts with one empty optional per original element. Elements that no packing
  // consumes stay empty, and getBlocksForEncryption skips them.
  for (size_t item = 0; item < dataPacking.getNumItems(); ++item)
    res.emplace_back(dataPacking.getNumSlotsInOrigTensor(item));
  // One counter serves all items and batches, item by item: item 0 goes through all its batches
  // before item 1 starts.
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
        // A packed position is mapped to its original index through packedToOrigTensorMapping, or
        // used as is when the mapping is empty.
        const size_t orig = tp.packedToOrigTensorMapping.empty()
                              ? static_cast<size_t>(j)
                              : static_cast<size_t>(tp.packedToOrigTensorMapping.at(j));
        auto& slot = res[item].at(orig);
        // Only the first encounter takes a location, so an element that the packing repeats is
        // carried once and its copies share that location.
        if (!slot.has_value())
          slot = locationOf(c++, perBlock);
      }
    }
  return res;
}

size_t AesTtPacker::getNumRequiredBlocks(const Locations& locations)
{
  // Starts at 1, so a layout with no location set still asks for one block.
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
  // For example, 9 blocks at 4 per batch need ceil(2.25) = 3 batches.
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
    // The value is checked after rounding to float, so the check applies to the number actually
    // sent.
    const double f = static_cast<float>(value);
    const double mag = std::abs(f);
    if (std::isinf(f) || (mag != 0 && (mag < std::ldexp(1.0, -31) || mag >= std::ldexp(1.0, 33))))
      return "a single-precision value must be 0 or of magnitude in "
             "[2^-31, 2^33)";
    return "";
  }
  const int bits = config.getNumBits();
  // Signed 8 bits accept [-128, 127]; unsigned 8 bits accept [0, 255]; fixed point applies the
  // same bounds to the scaled, truncated value.
  const double lo = config.isSigned() ? -std::ldexp(1.0, bits - 1) : 0;
  const double hi = config.isSigned() ? std::ldexp(1.0, bits - 1) - 1
                                      : std::ldexp(1.0, bits) - 1;
  const double v = storedInteger(value, config);
  // NaN has already returned above; infinity is rejected here explicitly.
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
    // The float's bit pattern is copied into a uint32_t and written least significant byte first.
    std::memcpy(&u, &f, sizeof(u));
    return getBytesHelper<uint32_t>(u);
  }
  const double v = storedInteger(value, config);
  switch (config.getNumBits()) {
  case 32:
    // The value has passed the range check, so each cast is in range; for unsigned 32 bits the
    // intermediate int64_t holds values up to 2^32 - 1.
    return config.isSigned() ? getBytesHelper<int32_t>(static_cast<int32_t>(v))
                             : getBytesHelper<uint32_t>(static_cast<uint32_t>(
                                 static_cast<int64_t>(v)));
  case 16:
    return config.isSigned() ? getBytesHelper<int16_t>(static_cast<int16_t>(v))
                             : getBytesHelper<uint16_t>(static_cast<uint16_t>(v));
  default:
    // One byte goes through int32_t, so a signed -1 becomes 0xFF and an unsigned 200 becomes 0xC8.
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
  // First pass: every carried value is checked before any block is built, so a refusal names the
  // first offending tensor and element and no partial blocks are produced.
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
  // A number at position i occupies bytes i * bytesPerNumber onward; a 16-bit number at position 3
  // fills bytes 6 and 7.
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

void AesTtPacker::pack(CTileTensor& out,
                       const TensorPacking& tensorPacking,
                       const Numbers& batchesOfBlocks,
                       const std::vector<std::optional<NumberLocation>>& locations)
{
  const size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  const size_t numValsPerBlock = batchesOfBlocks[0].size();
  always_assert(numValsPerBlock > 0);
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);
  always_assert(batchesOfBlocks[0][0] != nullptr);
  // Each block is one slot of a decrypted tile, so the slot count equals the number of blocks per
  // batch and must match the packing's tile size.
  const int numBlocksPerBatch = batchesOfBlocks[0][0]->slotCount();
  tensorPacking.validate();
  const TTShape& shape = tensorPacking.shape;
  always_assert(shape.getNumSlotsInTile() == numBlocksPerBatch);
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error(
      "Packing AES into tile-tensors is not supported for complex-packed "
      "shapes");
  std::vector<std::shared_ptr<CTile>> tiles;
  // The tiles are flattened batch by batch, so tile v of batch j ends up at index j *
  // numValsPerBlock + v.
  for (const auto& batch : batchesOfBlocks)
    for (const auto& tile : batch) {
      always_assert(tile != nullptr);
      tiles.push_back(tile);
    }
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  std::map<std::vector<int>, FlatIndexDetails> sourceOf;
  std::vector<int> coord(sizes.size(), 0);
  // Visits every original slot of the shape; coord follows p through the original coordinates.
  const int total = shape.getNumOriginalSlots();
  for (int p = 0; p < total; ++p) {
    const size_t indexInOrigTensor =
      tensorPacking.packedToOrigTensorMapping.empty()
        ? static_cast<size_t>(p)
        : static_cast<size_t>(tensorPacking.packedToOrigTensorMapping.at(p));
    // Every element the packing consumes must have a location; locations from
    // getLocationsForEncryption on the same packing meet this.
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& l = *locations.at(indexInOrigTensor);
    const uint64_t s = static_cast<uint64_t>(numBlocksPerBatch);
    // Tile index and slot of the element. With 4 slots and 4 numbers per block, location (number
    // 2, block 9) is in batch 2, so tile 2 * 4 + 2 = 10, slot 9 % 4 = 1.
    sourceOf[coord] = FlatIndexDetails(
      static_cast<int>((l.blockIndex / s) * numValsPerBlock + l.indexInBlock),
      static_cast<int>(l.blockIndex % s));
    // First dimension fastest.
    for (size_t d = 0; d < coord.size(); ++d) {
      // Counts like an odometer: sizes {2, 3} give (0,0), (1,0), (0,1), (1,1), (0,2) and so on.
      if (++coord[d] < sizes[d])
        break;
      coord[d] = 0;
    }
  }
  // TTPermutator builds out from the flattened tiles and the coordinate map.
  TTPermutator(tiles, sourceOf, shape, 1.0).getPermutation(out);
}

size_t AesTtPacker::pack(EncryptedData& out,
                         const DataPacking& dataPacking,
                         const Numbers& batchesOfBlocks,
                         const Locations& locations)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  const HeContext& he = batchesOfBlocks.at(0).at(0)->getHeContext();
  // Every batch of the packing reads from the same Numbers; the packing's batches are separate
  // from the batches of blocks.
  for (size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
    EncryptedBatch batch(he);
    for (size_t item = 0; item < dataPacking.getNumItems(); ++item) {
      always_assert(static_cast<size_t>(dataPacking.getNumSlotsInOrigTensor(item)) ==
                    locations.at(item).size());
      auto t = std::make_shared<CTileTensor>(he);
      pack(*t, dataPacking.at(item, b), batchesOfBlocks, locations.at(item));
      batch.addItem(t);
    }
    out.addBatch(batch);
  }
  return dataPacking.getNumBatches();
}

void decryptDefaultAesEncryptedBlocksUnderFhe(
  EncryptedData& out,
  const std::vector<std::vector<uint8_t>>& blocks,
  const AesKey& key,
  const std::vector<uint8_t>& iv,
  const NumberConfig& config,
  const DataPacking& dataPacking)
{
  const AesConverter conv(key.getHeContext(), key, VERBOSITY_NONE, std::cout);
  const AesTtPacker::Numbers numbers = conv.decryptAesCtr(iv, blocks, config);
  // The locations come from the packing's original tensor sizes in item order. They match the
  // client's prepareDefaultPlainBlocksForAesEncryption only if the client passed the tensors in
  // that order with the same NumberConfig.
  const AesTtPacker::Locations locations =
    AesTtPacker::getDefaultLocationsForEncryption(
      dataPacking.getNumSlotsInOrigTensors(), config);
  AesTtPacker::pack(out, dataPacking, numbers, locations);
}

namespace {

std::shared_ptr<EncryptedData> asEncryptedData(std::shared_ptr<Saveable> obj)
{
  // A loaded object of another class is refused, and the error names the class that was found.
  auto res = std::dynamic_pointer_cast<EncryptedData>(obj);
  if (res == nullptr)
    throw std::runtime_error(
      std::string("Expected input to contain an object of type ") +
      "EncryptedData" + ". Instead found " + obj->getClassNameImpl());
  return res;
}

} // namespace

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage)
{
  // Nothing is read here; the storage is only attached to the new object.
  auto res = std::make_shared<EncryptedData>(he);
  res->attachInputStorage(storage);
  return res;
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::istream& in)
{
  return asEncryptedData(Saveable::load(he, in));
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path)
{
  return asEncryptedData(Saveable::loadFromFile(he, path));
}

std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
  const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
  const NumberConfig& config)
{
  std::vector<int> sizes;
  // Sizes are taken from each tensor's size(), so the default locations cover every element.
  for (const auto& t : tensors)
    sizes.push_back(t->size());
  return AesTtPacker::getBlocksForEncryption(
    tensors, AesTtPacker::getDefaultLocationsForEncryption(sizes, config), config);
}

} // namespace tilecrypt
