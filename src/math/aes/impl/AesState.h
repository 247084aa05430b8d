#ifndef SRC_MATH_AES_IMPL_AESSTATE_H
#define SRC_MATH_AES_IMPL_AESSTATE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "math/aes/impl/AesElement.h"

namespace tilecrypt {

class AesBitwiseKey;

/// The 16-byte AES state of FIPS-197 under FHE, bit-sliced: byte k is the
/// state byte at row k mod 4 and column k / 4, bit b of a byte has weight
/// 2^b, and slot j of every bit belongs to block j. Offers the round
/// transformations of the cipher (forward) or of the inverse cipher, built
/// only from ciphertext additions, subtractions and products; exact on 0/1
/// bits. Levels: addRoundKey 1, subBytes 3, multByX 1, forward mixColumns 3,
/// shiftRows 0.
///
/// Operations run parallel loops inside one call; a state is not to be
/// changed from several threads at once.
class AesState : public AesElement
{
public:
  AesState(const HeContext& he,
           bool forward,
           Verbosity verbosity = VERBOSITY_NONE,
           std::ostream& out = std::cout);
  AesState(const AesState& other);
  ~AesState() override;

  /// Packs 16-byte blocks, block j into slot j, least significant bit first.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex);

  void validate(bool validateSameChainIndex) const override;
  /// The bit tiles plus the encrypted 0 and 1: 130.
  int getNumUsedTiles() const override;
  /// A state is never saved: always throws.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void addRoundKey(const AesBitwiseKey& key);
  void subBytes();
  void shiftRows();
  void mixColumns();
  /// Every byte times x in GF(2^8).
  void multByX();
  /// Rotates row (isRow) or column index by one position, towards the lower
  /// index when toLower; moves pointers only.
  void shift(bool isRow, bool toLower, int index);
  /// Row r ^= other's rows (r + offsets[0]) mod 4 and (r + offsets[1]) mod 4.
  void xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets);
  /// For each byte, the 16 indicators of the values of its low or high
  /// nibble.
  std::vector<std::vector<std::shared_ptr<CTile>>> calcFourBitIndicators(
    bool lowNibble) const;
  /// The 16 monomials of one nibble of one byte; literal m is the product of
  /// the nibble's bits set in m.
  std::vector<std::shared_ptr<CTile>> getLiterals(size_t byteIndex,
                                                  bool lowNibble) const;

  static std::shared_ptr<CTile> getMultiply(std::shared_ptr<CTile> a,
                                            std::shared_ptr<CTile> b);
  /// The coefficient (1, 0 or -1) of monomial literal in the multilinear
  /// expansion of the indicator of nibble value indicator.
  static int getLiteralCoeffInIndicator(size_t literal,
                                        size_t indicator,
                                        size_t numBits);
  static uint8_t getBits0to3(uint8_t v) { return v & 15; }
  static uint8_t getBits4to7(uint8_t v) { return v >> 4; }

  static constexpr int numBytesInAesRow = 4;

  bool isForward() const { return forward; }

private:
  /// n iterations on the default team, or on one thread for GPU tiles.
  void parallelFor(int n, const std::function<void(int)>& body) const;

  int32_t numByteValues = 256;
  bool forward;
  CTile zero;
  std::shared_ptr<CTile> one;
};

} // namespace tilecrypt

#endif
