#ifndef SRC_MATH_ENCRYPTEDDATA_H
#define SRC_MATH_ENCRYPTEDDATA_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/EncryptedBatch.h"

namespace tilecrypt {

class HeContext;
class CTileTensor;

/// Encrypted model inputs: a sequence of batches (EncryptedBatch).
///
/// The object is either in memory (every batch held) or attached to a
/// Storage, where batches are written and read one at a time and not held:
/// - writing: attachOutputStorage (buffer "header"), addBatch repeatedly
///   (buffers "batch-0", "batch-1", ...), then flushToStorage (buffer
///   "metadata": the number of batches);
/// - reading: attachInputStorage (reads "header" and "metadata"), then
///   getBatch(i) loads buffer "batch-" + i on each call.
///
/// Saved form (after the common header "EncryptedData"): metadata = the
/// number of batches (uint64); body = the number of batches again (uint64)
/// and each batch's complete save. Both counts are at most
/// MAX_LOADED_BATCHES on load and must agree.
class EncryptedData : public Saveable
{
public:
  /// Largest number of batches accepted from a stream.
  static constexpr uint64_t MAX_LOADED_BATCHES = 100000;

  /// Empty data of the context (which must outlive it).
  explicit EncryptedData(const HeContext& he);
  EncryptedData(const EncryptedData& src) = default;
  EncryptedData& operator=(const EncryptedData& src) = default;
  ~EncryptedData() override;

  /// Batches added or loaded, whether in memory or in the attached storage.
  uint64_t getNumBatches() const { return numBatches; }

  /// Batch i (sharing its tensors); read from the input storage when one is
  /// attached.
  EncryptedBatch getBatch(uint64_t i) const;

  /// Appends a copy of the batch, or writes it to the attached output
  /// storage. Refused (std::runtime_error) on data read from a storage.
  void addBatch(const EncryptedBatch& batch);

  /// Adds every batch of other, in order: batches held in memory, or read
  /// from other's input storage. All batches of other are read before any
  /// is added. Refused (std::runtime_error) when other is being written to a
  /// storage (its batches can no longer be read).
  void addEncryptedData(const EncryptedData& other);

  /// Item 0 of batch 0.
  std::shared_ptr<const CTileTensor> getFirstItem() const;

  /// "Batch #" and each item's own print ("item #" + j), numbered from 1.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  const HeContext& getHeContext() const { return *he; }

  int getContextId() const override;
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  /// On failure the batches held stay as they were.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;
  bool allowsStorage() const override { return true; }

  /// Name of the storage buffer of batch i.
  static std::string getBatchBufferName(uint64_t i);

private:
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  uint64_t numBatches = 0;
};

} // namespace tilecrypt

#endif
