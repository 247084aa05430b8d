#ifndef SRC_MATH_AES_IMPL_AESBITWISEHTABLE_H
#define SRC_MATH_AES_IMPL_AESBITWISEHTABLE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "math/aes/impl/AesElement.h"

namespace tilecrypt {

/// A value of GF(2^128) per slot, held under FHE as 128 bit CTiles: 16 bytes
/// of 8 bits, most significant bit first, so that flat bit i is bit i of the
/// 128-bit string in the numbering of GCM (bit 0 is the most significant bit
/// of byte 0). One group of encrypted powers of the GCM hash key is such a
/// value, and so are the sums GHASH builds from them.
///
/// The operations GHASH and the tag check need work in place, one parallel
/// loop over the bits per step; bootstrapping (with noise cleaning first
/// where levels allow) happens between the loops when the chain index runs
/// low. On a context without bootstrapping they spend levels until none is
/// left.
///
/// The values derive from the hash key, which is key material: they are
/// never printed decrypted, at any verbosity. Not to be used by two callers
/// at once.
class AesBitwiseHTable : public AesElement
{
public:
  explicit AesBitwiseHTable(const HeContext& he,
                            Verbosity verbosity = VERBOSITY_NONE);
  ~AesBitwiseHTable() override;
  AesBitwiseHTable(const AesBitwiseHTable& other) = default;
  AesBitwiseHTable& operator=(const AesBitwiseHTable& other) = default;
  AesBitwiseHTable(AesBitwiseHTable&& other) noexcept = default;
  AesBitwiseHTable& operator=(AesBitwiseHTable&& other) noexcept = default;

  /// this ^= other, bit by bit.
  void xorInplace(const AesBitwiseHTable& other);
  /// this ^= the 128-bit value given as 128 bit CTiles byte by byte, least
  /// significant bit first (the layout of AES states and the converter's
  /// output).
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& bits);
  /// Every bit becomes 1 where it equals the bit of the plain block, else 0.
  void xnorInplace(const std::vector<uint8_t>& block);
  /// Every slot receives the XOR of the values of all slots.
  void rotateAndXorInplace();
  /// Slot j becomes blocks[j] * (value of slot j) in GF(2^128); slots from
  /// blocks.size() on become 0. Plain-ciphertext products only; each bit sums
  /// its products by a balanced tree, so a product takes about a dozen
  /// levels.
  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);

protected:
  bool printsBlocks() const override { return false; }

private:
  /// Whether the context bootstraps and the chain index is at most the
  /// minimum for bootstrapping plus margin.
  bool isLow(int margin) const;
  /// Before a step that takes one level: at the minimum for bootstrapping
  /// plus 2 the bits are cleaned of noise and bootstrapped, below the
  /// minimum plus 1 only bootstrapped.
  void refreshBeforeXor();
};

} // namespace tilecrypt

#endif
