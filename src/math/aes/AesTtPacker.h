#ifndef SRC_MATH_AES_AESTTPACKER_H
#define SRC_MATH_AES_AESTTPACKER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tilecrypt {

class AesKey;
class CTile;
class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedData;
class HeContext;
class NumberConfig;
class Storage;
struct TensorPacking;

/// Where one number sits in the stream of AES blocks: number indexInBlock of
/// block blockIndex. A number of w bits occupies bytes indexInBlock * w / 8
/// onward of its block, least significant byte first.
struct NumberLocation
{
  uint64_t indexInBlock = 0;
  uint64_t blockIndex = 0;
};

/// The layout of numbers in AES blocks shared by the client, which lays its
/// tensors out and encrypts the blocks with ordinary AES in counter mode (a
/// fresh nonce per message under one key), and the server, which reads the
/// numbers back under FHE. Static operations only.
class AesTtPacker
{
public:
  /// Per tensor, per flat element (first dimension fastest), its location;
  /// empty when the number is not carried.
  using Locations = std::vector<std::vector<std::optional<NumberLocation>>>;
  /// Decrypted numbers: per batch of slot-count blocks, one tile per number
  /// position in a block (slot s of tile v of batch j: number v of block
  /// j * slots + s).
  using Numbers = std::vector<std::vector<std::shared_ptr<CTile>>>;

  AesTtPacker() = delete;

  /// The tensors' elements one after the other, without gaps.
  static Locations getDefaultLocationsForEncryption(
    const std::vector<int>& tensorSizes,
    const NumberConfig& config);
  /// The elements in the order in which the packing consumes them; an element
  /// met again keeps its first location.
  static Locations getLocationsForEncryption(const DataPacking& dataPacking,
                                             const NumberConfig& config);
  /// One more than the largest block index set; 1 when none is set.
  static size_t getNumRequiredBlocks(const Locations& locations);
  static size_t getNumRequiredBatches(const Locations& locations,
                                      size_t numBlocksPerBatch);

  /// The bytes of the value in the format, least significant first.
  /// Integers and fixed point of 8, 16 and 32 bits and single-precision
  /// floats; refuses a value the format cannot carry (see
  /// getRepresentationError).
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);
  template <typename T>
  static std::vector<uint8_t> getBytesHelper(T value)
  {
    std::vector<uint8_t> res(sizeof(T));
    for (size_t k = 0; k < sizeof(T); ++k)
      res[k] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * k));
    return res;
  }
  /// Empty when the format carries the value; otherwise why not: NaN, an
  /// integer (after truncation toward zero, fixed point after scaling) out
  /// of the format's range, or a single-precision value that the server
  /// would read as 0 (infinite, or of magnitude below 2^-31 or from 2^33 on,
  /// other than 0).
  static std::string getRepresentationError(double value,
                                            const NumberConfig& config);

  /// The plain blocks: every element whose location is set written at its
  /// place; uncovered bytes are 0. Every value is checked first: one the
  /// format cannot carry is refused, naming its tensor and element, before
  /// any block is built.
  static std::vector<std::vector<uint8_t>> getBlocksForEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
    const Locations& locations,
    const NumberConfig& config);

  /// Fills out with one tensor of the packing, each element taken from the
  /// decrypted numbers at its location (one permutation).
  static void pack(CTileTensor& out,
                   const TensorPacking& tensorPacking,
                   const Numbers& batchesOfBlocks,
                   const std::vector<std::optional<NumberLocation>>& locations);
  /// Fills out with every batch and item of the packing; returns the number
  /// of batches.
  static size_t pack(EncryptedData& out,
                     const DataPacking& dataPacking,
                     const Numbers& batchesOfBlocks,
                     const Locations& locations);
};

/// The client's plain blocks of its tensors at the default locations.
std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
  const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
  const NumberConfig& config);

/// Server side: decrypts CTR-encrypted blocks laid out at the default
/// locations (tensors in the packing's item order) under FHE and packs the
/// numbers into out by the packing.
void decryptDefaultAesEncryptedBlocksUnderFhe(
  EncryptedData& out,
  const std::vector<std::vector<uint8_t>>& blocks,
  const AesKey& key,
  const std::vector<uint8_t>& iv,
  const NumberConfig& config,
  const DataPacking& dataPacking);

/// An EncryptedData whose batches load from the storage when asked for.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage);
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::istream& in);
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path);

} // namespace tilecrypt

#endif
