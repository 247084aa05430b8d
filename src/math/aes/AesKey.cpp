/*
 * Encrypts an AES master key under FHE and keeps it in one of two forms: one AesBitwiseKey per
 * round key at the chain index where AddRoundKey runs, or a single CTile that holds all round-key
 * bits. heEncrypt and loadImpl each build a temporary AesKey and move its members over only once
 * it is complete, so a throw leaves this object unchanged. A loaded compressed key is uncompressed
 * at once, one round key per window of the tile's bits. validateLegal checks the invariants of
 * both forms and guards most accessors. Loading is registered with Saveable under the class name
 * "AesKey".
 */
#include "math/aes/AesKey.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

namespace tilecrypt {

namespace {

// Saveable calls this after reading the header, so only the body is left in the stream and is read
// into a fresh key.
std::shared_ptr<Saveable> aesKeyLoader(const HeContext& he,
                                       const SaveableHeader& header,
                                       std::istream& in)
{
  auto res = std::make_shared<AesKey>(he, VERBOSITY_NONE);
  res->loadAfterLoadingHeader(in, header);
  return std::static_pointer_cast<Saveable>(res);
}

// The registration runs during static initialization; the flag is kept only so that the call is
// made.
const bool aesKeyLoaderRegistered =
  Saveable::internalRegisterSaveable("AesKey", aesKeyLoader);

} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity)
  : he(he), verbosity(verbosity)
{
}

AesKey::~AesKey() = default;

void AesKey::heEncrypt(const std::vector<uint8_t>& key, bool compress)
{
  // The size is in bits, so 16 bytes give 128. It is validated before expandPlain, so a bad length
  // throws before any expansion.
  const int newKeySize = static_cast<int>(AesUtils::numBitsInByte * key.size());
  AesBitwiseKey::validateMasterKeySize(AesUtils::numBitsInByte * key.size());
  const std::vector<std::vector<uint8_t>> plain = AesUtils::expandPlain(key);
  // Built aside and swapped in, so that a failure leaves the key as it was.
  AesKey res(he, verbosity);
  res.keySize = newKeySize;
  res.initialized = true;
  res.compressed = compress;
  if (compress) {
    res.encryptCompressed(plain);
  } else {
    // Every round key is encrypted at this one chain index, the same one that validateLegal later
    // checks each of them against.
    const int chainIndex = res.getChainIndexAtAddRoundKey();
    for (const auto& roundKey : plain) {
      auto k = std::make_shared<AesBitwiseKey>(he, verbosity);
      k->heEncrypt(roundKey, chainIndex);
      res.roundKeys.push_back(k);
    }
  }
  roundKeys = std::move(res.roundKeys);
  compressedBits = std::move(res.compressedBits);
  keySize = res.keySize;
  compressed = res.compressed;
  initialized = true;
}

// An unset keySize of -1 is passed as the largest size_t, so validation rejects it instead of
// seeing a negative value. The lookup with at() then yields the round-key count for that size.
int AesKey::getNumRoundKeys() const
{
  AesBitwiseKey::validateMasterKeySize(keySize < 0 ? static_cast<size_t>(-1)
                                                   : keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

int AesKey::getNumUsedTiles() const
{
  // Assumes every round key uses as many tiles as the first one. With 11 round keys of n tiles
  // each the result is 11 n; a compressed key gives 1.
  const int extra = compressedBits != nullptr ? 1 : 0;
  if (!roundKeys.empty())
    return static_cast<int>(roundKeys.size()) *
             roundKeys.at(0)->getNumUsedTiles() +
           extra;
  return extra;
}

int AesKey::getChainIndexAtAddRoundKey() const
{
  const int minChainIndex = he.getMinChainIndexForBootstrapping();
  const int gap = he.getChainIndexAfterBootstrapping() - minChainIndex;
  return AesConverter::getChainIndexAtAddRoundKey(gap, minChainIndex);
}

void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  // Exactly one form is filled. Compressed means no round keys and a non-empty tile. Otherwise
  // there is no tile and exactly getNumRoundKeys round keys, each checked at the AddRoundKey chain
  // index.
  if (compressed) {
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
  } else {
    always_assert(compressedBits == nullptr);
    always_assert(roundKeys.size() ==
                  static_cast<size_t>(getNumRoundKeys()));
    const int chainIndex = getChainIndexAtAddRoundKey();
    for (const auto& key : roundKeys) {
      always_assert(key != nullptr);
      key->validateRoundKey(chainIndex);
    }
  }
}

void AesKey::validatePrepared() const
{
  validateLegal();
  always_assert(!compressed);
}

void AesKey::setChainIndex(int chainIndex)
{
  validateLegal();
  // Only the form that is present is moved, which validateLegal above guarantees to be exactly
  // one.
  if (compressedBits != nullptr)
    compressedBits->setChainIndex(chainIndex);
  else
    for (auto& key : roundKeys)
      key->setChainIndex(chainIndex);
}

int AesKey::getChainIndex() const
{
  validateLegal();
  // Reads the tile, or the first round key, which setChainIndex moves together with the others.
  return compressedBits != nullptr ? compressedBits->getChainIndex()
                                   : roundKeys.at(0)->getChainIndex();
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error(
      "AesKey::uncompress - this AES key is not compressed");
  const int numRoundKeys = getNumRoundKeys();
  const int chainIndex = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> res;
  // Round key r is read from bits numBitsInAesRoundKey * r onward, the order in which
  // encryptCompressed concatenates them. With 128-bit round keys, round 2 starts at bit 256.
  for (int r = 0; r < numRoundKeys; ++r) {
    auto k = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    k->initFromCompressed(*compressedBits, AesUtils::numBitsInAesRoundKey,
                          AesUtils::numBitsInAesRoundKey * r, chainIndex);
    res.push_back(k);
  }
  // The state switches only after every round key is built; validateLegal then confirms the
  // uncompressed invariants.
  roundKeys = std::move(res);
  compressedBits.reset();
  compressed = false;
  validateLegal();
}

void AesKey::debugPrint(const std::string& title,
                        Verbosity verbosity,
                        std::ostream& out) const
{
  validateLegal();
  // Below VERBOSITY_REGULAR nothing is printed, but the validateLegal call above still runs and
  // can fail.
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "AES key " << title << ":" << std::endl;
  if (compressed) {
    // The tile's own print shows decrypted slots; a key shows only where it
    // stands.
    out << "compressed bits, chain index: " << compressedBits->getChainIndex()
        << std::endl;
    return;
  }
  // The round keys never print their bits, whatever the verbosity.
  for (size_t i = 0; i < roundKeys.size(); ++i)
    roundKeys[i]->debugPrint("round key #" + std::to_string(i), verbosity,
                             out);
}

int AesKey::getContextId() const
{
  return he.getContextId();
}

void AesKey::saveImpl(std::ostream& out) const
{
  validateLegal();
  // loadImpl reads the fields in this order. The round-key count is written as 0 for a compressed
  // key, and a flag marks whether a tile follows.
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, compressed);
  BinIoUtils::writeInt32(out, keySize);
  BinIoUtils::writeSizeT(out, compressed ? 0 : roundKeys.size());
  if (!compressed)
    for (const auto& key : roundKeys)
      key->save(out);
  BinIoUtils::writeBool(out, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(out);
}

void AesKey::loadImpl(std::istream& in)
{
  // Read into a fresh key and swapped in at the end, so that a failed load
  // leaves this key as it was.
  AesKey res(he, verbosity);
  res.initialized = BinIoUtils::readBool(in);
  res.compressed = BinIoUtils::readBool(in);
  res.keySize = BinIoUtils::readInt32(in);
  // The announced count is bounded before anything is allocated. It must equal the round-key count
  // for the key size that was read, or be 0 for a compressed key. getNumRoundKeys also rejects a
  // bad size from the stream.
  const size_t numRoundKeys =
    BinIoUtils::readSizeTChecked(in, MAX_LOADED_ROUND_KEYS);
  always_assert(numRoundKeys ==
                  static_cast<size_t>(res.getNumRoundKeys()) ||
                numRoundKeys == 0);
  for (size_t r = 0; r < numRoundKeys; ++r) {
    auto k = std::make_shared<AesBitwiseKey>(he, verbosity);
    k->load(in);
    res.roundKeys.push_back(k);
  }
  if (BinIoUtils::readBool(in)) {
    res.compressedBits = std::make_shared<CTile>(he);
    res.compressedBits->load(in);
  }
  // Validates the loaded parts as a whole, for example a compressed flag with round keys present,
  // before anything is uncompressed.
  res.validateLegal();
  // A compressed saved key is expanded here, so a loaded key always holds round keys and has
  // compressed false.
  if (res.compressed)
    res.uncompress();
  roundKeys = std::move(res.roundKeys);
  compressedBits = std::move(res.compressedBits);
  initialized = res.initialized;
  compressed = res.compressed;
  keySize = res.keySize;
}

std::vector<bool> AesKey::extractBits(const std::vector<uint8_t>& bytes)
{
  std::vector<bool> res;
  // Eight bools per byte: a 16-byte round key gives 128 bits.
  res.reserve(bytes.size() * AesUtils::numBitsInByte);
  for (uint8_t b : bytes)
    for (int j = 0; j < AesUtils::numBitsInByte; ++j)
      res.push_back(AesUtils::getBitAt(b, j, true));
  return res;
}

void AesKey::encryptCompressed(const std::vector<std::vector<uint8_t>>& plain)
{
  // Round keys are appended in round order, so round r starts at bit 128 r.
  std::vector<bool> bits;
  for (const auto& roundKey : plain) {
    const std::vector<bool> b = extractBits(roundKey);
    bits.insert(bits.end(), b.begin(), b.end());
  }
  encryptBits(bits);
}

void AesKey::encryptBits(const std::vector<bool>& bits)
{
  // Every bit needs its own slot. AES-128 has 11 round keys, so 1408 bits; AES-256 has 15, so 1920
  // bits, and the slot count must be at least that.
  always_assert_msg(bits.size() <= static_cast<size_t>(he.slotCount()),
                    "bits.size()= " + std::to_string(bits.size()) +
                      " while he.slotCount()= " +
                      std::to_string(he.slotCount()));
  // Each bool becomes the integer 0 or 1 before encoding.
  std::vector<int> vals(bits.begin(), bits.end());
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, vals, -1);
  compressedBits = c;
}

} // namespace tilecrypt
