/*
 * Holds an AES key under FHE as bytes of eight bit tiles, each bit repeated in every slot so that
 * one key serves all blocks. heEncrypt copies the plain key into every slot and passes it to
 * AesElement::heEncrypt with least significant bit first. initFromCompressed instead takes the key
 * bits from the slots of one packed ciphertext: it masks one slot per bit, sums over the slots,
 * and bootstraps when that leaves the bits below the requested chain index. The validate methods
 * check the byte count, the tiles and the chain index.
 */
#include "math/aes/impl/AesBitwiseKey.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/aes/impl/AesUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity)
  : AesElement(he, verbosity, std::cout)
{
}

AesBitwiseKey::~AesBitwiseKey() = default;

void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& key, int chainIndex)
{
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  // One copy of the key per slot, so AesElement::heEncrypt sets numBlocks to the slot count and
  // fills every slot of a bit tile with the same key bit.
  const std::vector<std::vector<uint8_t>> copies(he.slotCount(), key);
  AesElement::heEncrypt(copies, chainIndex, true);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

void AesBitwiseKey::validateMasterKeySize(size_t keySize)
{
  // The upper bound keeps the cast to int from turning a huge size_t into a value that could match
  // a supported key size.
  if (keySize > static_cast<size_t>(1 << 20) ||
      AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(keySize)) == 0)
    throw std::runtime_error("Unsupported AES key size: " +
                             std::to_string(keySize) + "-bit");
}

void AesBitwiseKey::validateMasterKey() const
{
  // Bytes times eight gives the size in bits, e.g. 32 byte entries give 256.
  validateMasterKeySize(AesUtils::numBitsInByte * tiles.size());
  validate(true);
}

void AesBitwiseKey::initFromCompressed(const CTile& keyBits,
                                       size_t keySize,
                                       size_t startIndex,
                                       int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey ||
                AesUtils::keySizeToNumRoundKeys.count(keySize) > 0);
  // The key must fit inside the slots, e.g. a 256-bit key starting at slot 100 needs at least 356
  // slots.
  always_assert(startIndex + keySize <= static_cast<size_t>(he.slotCount()));
  // The mask product takes one level; from the top chain index the bits are
  // extracted low and raised by a bootstrap.
  const int work = chainIndex == he.getTopChainIndex()
                     ? he.getMinChainIndexForBootstrapping() + 1
                     : chainIndex + 1;
  const int numBytes = static_cast<int>(keySize) / AesUtils::numBitsInByte;
  std::vector<std::vector<std::shared_ptr<CTile>>> res(
    numBytes, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  const Encoder enc(he);
  const int slots = he.slotCount();
  TileLoop::run(static_cast<int>(keySize), true, [&](int i) {
    std::vector<int> mask(slots, 0);
    // Only slot startIndex + i survives the product, so the tile holds key bit i alone before the
    // slot sum.
    mask[startIndex + i] = 1;
    PTile p(he);
    enc.encode(p, mask, work);
    auto bit = std::make_shared<CTile>(keyBits);
    bit->setChainIndex(work);
    bit->multiplyPlain(p);
    bit->innerSum(1, slots, false);
    // Flat bit i goes to byte i / 8 at position i % 8, e.g. i = 13 lands in byte 1, bit 5.
    res[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte] = bit;
  });
  tiles = std::move(res);
  // Set directly rather than through heEncrypt, so any tiles already held are replaced without the
  // already-packed check.
  packed = true;
  // The slot sums leave every bit in every slot, as an encrypted key holds it.
  numBlocks = static_cast<uint32_t>(slots);
  if (getChainIndex() < chainIndex) {
    // The product left the bits lower than asked, which a bootstrap can repair only if the target
    // is the index a bootstrap produces.
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    bootstrap();
  }
  validateRoundKey(chainIndex);
}

} // namespace tilecrypt
