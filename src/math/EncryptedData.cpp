/*
 * Holds encrypted data either as an in-memory vector of batches or batch by batch in an attached
 * storage, with numBatches counting batches in both modes. getBatch and addBatch branch on which
 * storage is attached. With an input storage each batch is loaded from its own buffer on request;
 * with an output storage each added batch is saved at once and not kept. saveMetadata and
 * loadMetadata carry only the count, while saveImpl and loadImpl carry the count and every batch
 * and assert that no storage is attached. A loader registered under the class name rebuilds an
 * object from a stream after its header.
 */
#include "math/EncryptedData.h"

#include <stdexcept>

#include "hebase/Buffer.h"
#include "hebase/HeContext.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

constexpr const char* ENCRYPTED_DATA_CLASS_NAME = "EncryptedData";

std::shared_ptr<Saveable> encryptedDataLoader(const HeContext& he,
                                              const SaveableHeader& header,
                                              std::istream& in)
{
  std::shared_ptr<EncryptedData> res = std::make_shared<EncryptedData>(he);
  res->loadAfterLoadingHeader(in, header);
  return std::static_pointer_cast<Saveable>(res);
}

bool encryptedDataLoaderRegistered = Saveable::internalRegisterSaveable(
  ENCRYPTED_DATA_CLASS_NAME,
  encryptedDataLoader);

[[noreturn]] void throwTruncated()
{
  throw std::runtime_error("Input stream is corrupt: unexpected end of data");
}

} // namespace

EncryptedData::EncryptedData(const HeContext& he) : he(&he) {}

EncryptedData::~EncryptedData() = default;

// For example, batch 3 is stored in buffer "batch-3"; addBatch and getBatch both use this name, so
// writing and reading agree.
std::string EncryptedData::getBatchBufferName(uint64_t i)
{
  return "batch-" + std::to_string(i);
}

EncryptedBatch EncryptedData::getBatch(uint64_t i) const
{
  // numBatches, not batches.size(), bounds i, because the vector stays empty in storage mode.
  always_assert(i < numBatches);
  if (isInputStorageAttached()) {
    EncryptedBatch res(*he);
    // Each call opens and loads the buffer again, so repeated calls for the same i read the
    // storage each time and return separately loaded batches.
    Buffer buf = getInputStorage()->openForRead(getBatchBufferName(i));
    res.load(buf.in());
    buf.close();
    return res;
  }
  // In memory the returned batch is a copy that shares its tensors with the held one.
  return batches.at(i);
}

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  if (isInputStorageAttached())
    throw std::runtime_error(
      "Cannot add a batch to encrypted data that is read from a storage");
  markPopulated();
  if (isOutputStorageAttached()) {
    // The buffer name uses the count before the increment, so batches land in "batch-0", "batch-1"
    // and so on, in order of addition.
    Buffer buf = getOutputStorage()->openForWrite(getBatchBufferName(numBatches));
    batch.save(buf.out());
    buf.close();
  } else {
    batches.push_back(batch);
  }
  // The increment runs in both branches, so numBatches equals batches.size() in memory and the
  // number of written buffers with an output storage; if the save throws, the count is not raised.
  ++numBatches;
}

void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  if (other.isOutputStorageAttached())
    throw std::runtime_error(
      "Cannot add encrypted data that is being written to a storage: its "
      "batches are not held in memory");
  if (isInputStorageAttached())
    throw std::runtime_error(
      "Cannot add a batch to encrypted data that is read from a storage");
  // Read everything first: a failed read adds nothing, and adding data to
  // itself sees only the batches it held at the call.
  const uint64_t n = other.numBatches;
  std::vector<EncryptedBatch> toAdd;
  toAdd.reserve(n);
  for (uint64_t i = 0; i < n; ++i)
    toAdd.push_back(other.getBatch(i));
  for (const EncryptedBatch& batch : toAdd)
    addBatch(batch);
}

std::shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const
{
  // With no batches this fails getBatch's assertion; with an empty batch 0, getItem throws
  // std::out_of_range.
  return getBatch(0).getItem(0);
}

void EncryptedData::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  // VERBOSITY_NONE prints nothing, not even the title.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (uint64_t i = 0; i < numBatches; ++i) {
    out << "Batch #" << (i + 1) << std::endl;
    // Each batch is fetched through getBatch, so with an input storage, printing loads every batch
    // from its buffer.
    const EncryptedBatch batch = getBatch(i);
    for (uint64_t j = 0; j < batch.getNumItems(); ++j)
      batch.getItem(j)->debugPrint("item #" + std::to_string(j + 1), verbosity,
                                   out);
  }
}

int EncryptedData::getContextId() const { return he->getContextId(); }

std::string EncryptedData::getClassNameImpl() const
{
  return ENCRYPTED_DATA_CLASS_NAME;
}

void EncryptedData::saveMetadata(std::ostream& out) const
{
  // Only the count is written here; in a plain save it precedes the body, which repeats the count.
  BinIoUtils::writeUint64(out, numBatches);
}

void EncryptedData::loadMetadata(std::istream& in)
{
  // numBatches is replaced only after the read has passed both the limit and the stream check, so
  // a truncated stream leaves the count unchanged.
  const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_BATCHES);
  if (!in)
    throwTruncated();
  numBatches = n;
}

void EncryptedData::saveImpl(std::ostream& out) const
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  // The counts must agree because loadImpl requires the body count to equal the metadata count
  // read before it.
  always_assert(batches.size() == numBatches);
  BinIoUtils::writeUint64(out, batches.size());
  for (const EncryptedBatch& batch : batches)
    batch.save(out);
}

void EncryptedData::loadImpl(std::istream& in)
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  // The metadata read just before may have replaced the count; a failed
  // load restores the count of the batches held.
  try {
    always_assert(batches.empty());
    const uint64_t numElementsToLoad =
      BinIoUtils::readSizeTChecked(in, MAX_LOADED_BATCHES);
    if (!in)
      throwTruncated();
    // The body count must match the count that loadMetadata has just set.
    always_assert(numElementsToLoad == numBatches);
    std::vector<EncryptedBatch> loaded;
    for (uint64_t i = 0; i < numElementsToLoad; ++i) {
      EncryptedBatch batch(*he);
      batch.load(in);
      loaded.push_back(std::move(batch));
    }
    // batches changes only after every batch has loaded; an exception from any earlier load leaves
    // the vector as it was.
    batches = std::move(loaded);
  } catch (...) {
    numBatches = batches.size();
    throw;
  }
}

} // namespace tilecrypt
