#ifndef SRC_MATH_AES_IMPL_AESBITWISEKEY_H
#define SRC_MATH_AES_IMPL_AESBITWISEKEY_H

#include <cstdint>
#include <vector>

#include "math/aes/impl/AesElement.h"

namespace tilecrypt {

/// One AES round key under FHE: 16 bytes of 8 bit CTiles (least significant
/// bit first), every slot of a bit CTile holding that same bit, so that one
/// round key serves every block of the state. Never printed decrypted.
class AesBitwiseKey : public AesElement
{
public:
  explicit AesBitwiseKey(const HeContext& he,
                         Verbosity verbosity = VERBOSITY_NONE);
  ~AesBitwiseKey() override;

  /// Encrypts a 16-byte round key into every slot at chainIndex.
  void heEncrypt(const std::vector<uint8_t>& key, int chainIndex);
  using AesElement::heEncrypt;

  /// 16 whole bytes, all at chainIndex.
  void validateRoundKey(int chainIndex) const;
  /// Throws std::runtime_error "Unsupported AES key size: <n>-bit" unless
  /// keySize (in bits) is 128, 192 or 256.
  static void validateMasterKeySize(size_t keySize);
  /// For an element holding a whole master key.
  void validateMasterKey() const;

  /// Fills the element with the keySize bits held in slots startIndex to
  /// startIndex + keySize - 1 of keyBits, each spread over every slot (one
  /// plaintext product and one slot sum per bit), ending at chainIndex.
  void initFromCompressed(const CTile& keyBits,
                          size_t keySize,
                          size_t startIndex,
                          int chainIndex);

protected:
  bool printsBlocks() const override { return false; }
};

} // namespace tilecrypt

#endif
