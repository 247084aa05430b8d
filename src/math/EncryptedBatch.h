#ifndef SRC_MATH_ENCRYPTEDBATCH_H
#define SRC_MATH_ENCRYPTEDBATCH_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;
class CTileTensor;

/// One batch of encrypted model inputs: several encrypted tile tensors (for
/// example samples and labels) covering the same samples. Items are shared,
/// never copied; copies of a batch share its tensors.
///
/// Saved body (after the common header "EncryptedBatch"): the number of items
/// (uint64, at most MAX_LOADED_ITEMS on load), then each item's complete save
/// (common header "CTileTensor" and body).
class EncryptedBatch : public Saveable
{
public:
  /// Largest number of items accepted from a stream.
  static constexpr uint64_t MAX_LOADED_ITEMS = 100000;

  /// An empty batch of the context (which must outlive it).
  explicit EncryptedBatch(const HeContext& he);
  EncryptedBatch(const EncryptedBatch& src) = default;
  EncryptedBatch& operator=(const EncryptedBatch& src) = default;
  ~EncryptedBatch() override;

  uint64_t getNumItems() const { return items.size(); }

  /// Item i; std::out_of_range past the end.
  std::shared_ptr<const CTileTensor> getItem(uint64_t i) const;

  std::vector<std::shared_ptr<const CTileTensor>> getItems() const
  {
    return items;
  }

  /// Appends the tensor (shared). A null pointer is refused with
  /// std::invalid_argument.
  void addItem(std::shared_ptr<const CTileTensor> item);

  /// Appends each tensor in order; nothing is added when one is null.
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& items);

  const HeContext& getHeContext() const { return *he; }

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  /// Requires an empty batch. Each item is loaded into a new CTileTensor of
  /// the batch's context; on failure the batch stays empty.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;

private:
  const HeContext* he;
  std::vector<std::shared_ptr<const CTileTensor>> items;
};

} // namespace tilecrypt

#endif
