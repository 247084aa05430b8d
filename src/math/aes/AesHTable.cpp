/*
 * Holds the GCM hash key H, the AES encryption of the zero block, together with its powers,
 * encrypted as slot-count groups of AesBitwiseHTable for AesConverter's GHASH. heEncrypt computes
 * H in the clear, builds size + 1 powers and encrypts them group by group at the top chain index.
 * saveImpl writes an initialized flag, the size and the groups in order, and loadImpl reads them
 * back. Both build a separate table and move its groups in only after it passes validateLegal. A
 * loader registered under the name AesHTable lets generic Saveable loading rebuild a table.
 */
#include "math/aes/AesHTable.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> aesHTableLoader(const HeContext& he,
                                          const SaveableHeader& header,
                                          std::istream& in)
{
  auto res = std::make_shared<AesHTable>(he, VERBOSITY_NONE);
  res->loadAfterLoadingHeader(in, header);
  return std::static_pointer_cast<Saveable>(res);
}

const bool aesHTableLoaderRegistered =
  Saveable::internalRegisterSaveable("AesHTable", aesHTableLoader);

} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity)
  : he(he), verbosity(verbosity)
{
}

AesHTable::~AesHTable() = default;

unsigned int AesHTable::getRequiredNumBatches() const
{
  const uint64_t slots = static_cast<uint64_t>(he.slotCount());
  // Enough groups for sizeMaxAuthGroup + 1 powers, which is ceil((size + 1) / slots). Example:
  // size 8 with 4 slots gives (8 + 4) / 4 = 3 groups for 9 powers. The 64-bit sum cannot overflow
  // for any unsigned size.
  return static_cast<unsigned int>((uint64_t{sizeMaxAuthGroup} + slots) / slots);
}

void AesHTable::heEncrypt(const std::vector<uint8_t>& key,
                          unsigned int sizeMaxAuthGroup)
{
  // The key length in bits must be an accepted AES master key size.
  AesBitwiseKey::validateMasterKeySize(AesUtils::numBitsInByte * key.size());
  // A size of 0 means as many blocks as there are slots. Anything above MAX_SIZE_MAX_AUTH_GROUP is
  // refused before any FHE work.
  const unsigned int size =
    sizeMaxAuthGroup == 0 ? static_cast<unsigned int>(he.slotCount())
                          : sizeMaxAuthGroup;
  if (size > MAX_SIZE_MAX_AUTH_GROUP)
    throw std::invalid_argument(
      "An AES H table covers at most " +
      std::to_string(MAX_SIZE_MAX_AUTH_GROUP) + " blocks; asked for " +
      std::to_string(size));
  // Built aside and swapped in, so that a failure leaves the table as it was.
  AesHTable res(he, verbosity);
  res.sizeMaxAuthGroup = size;
  res.initialized = true;
  const std::vector<uint8_t> h =
    AesUtils::encryptUnderPlainAes(
      key, {std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0)}, AES_ECB, {})
      .first.at(0);
  // size + 1 powers: one per ciphertext block plus one for the length block.
  const std::vector<std::vector<uint8_t>> powers =
    AesUtils::generateHTable(h, size + 1);
  const int slots = he.slotCount();
  const unsigned int numBatches = res.getRequiredNumBatches();
  for (unsigned int b = 0; b < numBatches; ++b) {
    auto group = std::make_shared<AesBitwiseHTable>(he, verbosity);
    // Group b takes the b-th slot-count slice of the powers; the last slice may be partial.
    group->heEncrypt(MathUtils::getBatch(powers, b, slots),
                     he.getTopChainIndex(), false);
    res.hTableBatches.push_back(group);
  }
  res.validateLegal();
  hTableBatches = std::move(res.hTableBatches);
  this->sizeMaxAuthGroup = res.sizeMaxAuthGroup;
  initialized = true;
}

void AesHTable::validateInit() const
{
  always_assert(initialized);
}

// An uninitialized table must have size 0 and no groups. An initialized table must hold exactly
// the required number of groups, each non-null and valid, 16 bytes wide and not
// least-significant-bit first.
void AesHTable::validateLegal() const
{
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  always_assert_msg(hTableBatches.size() == getRequiredNumBatches(),
                    "hTableBatches.size()= " +
                      std::to_string(hTableBatches.size()) +
                      " while sizeMaxAuthGroup= " +
                      std::to_string(sizeMaxAuthGroup) +
                      " and he.slotCount()= " + std::to_string(he.slotCount()));
  for (const auto& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
    always_assert(hTableBatch->getNumBytes() == AesUtils::numBytesInAesBlock);
    always_assert(!hTableBatch->getLsbFirst());
  }
}

void AesHTable::setChainIndex(int chainIndex)
{
  validateInit();
  validateLegal();
  for (auto& group : hTableBatches)
    group->setChainIndex(chainIndex);
}

int AesHTable::getChainIndex() const
{
  validateInit();
  validateLegal();
  return hTableBatches.at(0)->getChainIndex();
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  if (!initialized)
    return 0;
  // Counts the first group's tiles once for each group.
  return hTableBatches.at(0)->getNumUsedTiles() *
         static_cast<int>(hTableBatches.size());
}

void AesHTable::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  validateLegal();
  if (verbosity <= VERBOSITY_LOW)
    return;
  out << "AES H table " << title << ":" << std::endl;
  if (!initialized) {
    out << "Not initialized" << std::endl;
    return;
  }
  out << "Maximal number of AES blocks that can be authenticated: "
      << sizeMaxAuthGroup << std::endl;
  // The groups print their chain index and noise figures, never their bits.
  for (size_t i = 0; i < hTableBatches.size(); ++i)
    hTableBatches[i]->debugPrint("H table batch #" + std::to_string(i),
                                 verbosity, out);
}

int AesHTable::getContextId() const
{
  return he.getContextId();
}

void AesHTable::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  if (!initialized)
    return;
  // Nothing follows the flag for an uninitialized table. Otherwise comes the size, then the
  // groups, whose count follows from the size and the slot count.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(sizeMaxAuthGroup));
  for (const auto& group : hTableBatches)
    group->save(out);
}

void AesHTable::loadImpl(std::istream& in)
{
  // Read into a fresh table and swapped in at the end, so that a failed load
  // leaves this table as it was.
  AesHTable res(he, verbosity);
  res.initialized = BinIoUtils::readBool(in);
  if (res.initialized) {
    const int32_t size = BinIoUtils::readInt32(in);
    // A negative size is refused. The number of groups to read is then derived from the size, not
    // read from the stream.
    if (size < 0)
      throw std::runtime_error(
        "Input stream is corrupt: an AES H table for " + std::to_string(size) +
        " blocks");
    res.sizeMaxAuthGroup = static_cast<uint32_t>(size);
    // One group at a time, so that nothing is allocated ahead of the stream.
    const unsigned int numBatches = res.getRequiredNumBatches();
    for (unsigned int b = 0; b < numBatches; ++b) {
      auto group = std::make_shared<AesBitwiseHTable>(he, verbosity);
      group->load(in);
      res.hTableBatches.push_back(group);
    }
  }
  res.validateLegal();
  if (!res.initialized) {
    // An empty body leaves the fields as they are.
    validateLegal();
    return;
  }
  hTableBatches = std::move(res.hTableBatches);
  sizeMaxAuthGroup = res.sizeMaxAuthGroup;
  initialized = true;
}

} // namespace tilecrypt
