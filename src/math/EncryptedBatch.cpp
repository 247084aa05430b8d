/*
 * Implements the batch as a Saveable. A loader registered under the class name builds an empty
 * batch of the given context and fills it from the stream once the common header has been read.
 * Items are held as shared pointers and appended by addItem or addItems. saveImpl writes the count
 * and then each item's own save, and loadImpl reads them back into new tensors of the batch's
 * context.
 */
#include "math/EncryptedBatch.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

constexpr const char* ENCRYPTED_BATCH_CLASS_NAME = "EncryptedBatch";

std::shared_ptr<Saveable> encryptedBatchLoader(const HeContext& he,
                                               const SaveableHeader& header,
                                               std::istream& in)
{
  std::shared_ptr<EncryptedBatch> res = std::make_shared<EncryptedBatch>(he);
  res->loadAfterLoadingHeader(in, header);
  return std::static_pointer_cast<Saveable>(res);
}

// The registration call is the initializer of this namespace-scope flag, so it runs during static
// initialization of this translation unit.
bool encryptedBatchLoaderRegistered = Saveable::internalRegisterSaveable(
  ENCRYPTED_BATCH_CLASS_NAME,
  encryptedBatchLoader);

} // namespace

EncryptedBatch::EncryptedBatch(const HeContext& he) : he(&he) {}

EncryptedBatch::~EncryptedBatch() = default;

std::shared_ptr<const CTileTensor> EncryptedBatch::getItem(uint64_t i) const
{
  return items.at(i);
}

void EncryptedBatch::addItem(std::shared_ptr<const CTileTensor> item)
{
  if (item == nullptr)
    throw std::invalid_argument("Cannot add a null item to a batch");
  items.push_back(std::move(item));
}

void EncryptedBatch::addItems(
  const std::vector<std::shared_ptr<const CTileTensor>>& newItems)
{
  // Every pointer is checked before any is inserted, so a null at any position leaves the batch
  // unchanged; an empty vector adds nothing.
  for (const std::shared_ptr<const CTileTensor>& item : newItems)
    if (item == nullptr)
      throw std::invalid_argument("Cannot add a null item to a batch");
  items.insert(items.end(), newItems.begin(), newItems.end());
}

int EncryptedBatch::getContextId() const { return he->getContextId(); }

std::string EncryptedBatch::getClassNameImpl() const
{
  return ENCRYPTED_BATCH_CLASS_NAME;
}

void EncryptedBatch::saveImpl(std::ostream& out) const
{
  // The count goes first so that loadImpl knows how many item saves follow; each item writes its
  // complete save, including its own header.
  BinIoUtils::writeUint64(out, items.size());
  for (const std::shared_ptr<const CTileTensor>& item : items)
    item->save(out);
}

void EncryptedBatch::loadImpl(std::istream& in)
{
  always_assert(items.empty());
  // The checked read refuses counts above MAX_LOADED_ITEMS; the stream state is tested next so
  // that a truncated stream raises std::runtime_error.
  const uint64_t numItems = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ITEMS);
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  // Items are collected locally and replace items only after every one has loaded, so an exception
  // from any item's load leaves the batch empty.
  std::vector<std::shared_ptr<const CTileTensor>> loaded;
  for (uint64_t i = 0; i < numItems; ++i) {
    std::shared_ptr<CTileTensor> item = std::make_shared<CTileTensor>(*he);
    item->load(in);
    loaded.push_back(std::move(item));
  }
  items = std::move(loaded);
}

} // namespace tilecrypt
