#ifndef SRC_MATH_AES_IMPL_NUMBERSEXTRACTOR_H
#define SRC_MATH_AES_IMPL_NUMBERSEXTRACTOR_H

#include <memory>
#include <vector>

namespace tilecrypt {

class CTile;
class NumberConfig;

/// Turns decrypted AES bits (one CTile per bit, slot b holding the bit of
/// block b, values 0 or 1) into one CTile per number. Value v occupies bits
/// v n to v n + n - 1 (n the format's width), least significant first:
/// plain binary, two's complement (last bit the sign) or IEEE 754 binary16
/// and binary32 (fraction, exponent, sign). Everything is exact arithmetic on
/// the bits: integer scalars, real powers of two and bit products. Before each
/// stage the bit tiles are bootstrapped when too few levels remain (on
/// contexts that bootstrap; elsewhere the levels must suffice).
///
/// Single-precision values are read for magnitudes from 2^-31 up to below
/// 2^33; every other exponent (zero, subnormals, larger numbers, infinities,
/// NaN) reads as 0. Half-precision zero and subnormals read as 0.
///
/// Stateless. extract splits the values of a list into independent products
/// and runs them in a few parallel stages (a block holds only 4 to 16
/// values, too few to keep the threads busy one value each).
class NumbersExtractor
{
public:
  using Bits = std::vector<std::shared_ptr<CTile>>;

  NumbersExtractor() = delete;

  /// All values of the list; for single bits the input tiles themselves.
  static Bits extract(const Bits& bits, const NumberConfig& config);
  /// Integers and fixed point of two or more bits, all values at once.
  static Bits extractFixedPoints(const std::vector<Bits>& vals,
                                 bool isSigned,
                                 size_t numFracBits);
  /// Half or single precision, all values at once.
  static Bits extractFloats(const std::vector<Bits>& vals);
  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits,
                                                 const NumberConfig& config);
  static std::shared_ptr<CTile> extractBit(const Bits& bits);
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits,
                                                  bool isSigned,
                                                  size_t numFracBits);
  /// Sum of b_i 2^(i - numFracBits); with isNegative the magnitude of the
  /// negative two's-complement number whose low bits are b_i. With
  /// multiplyByBit every term after the first is multiplied by its bit once
  /// more.
  /// Term i of extractWeightedBits.
  static std::shared_ptr<CTile> weightedTerm(const Bits& bits,
                                             size_t i,
                                             bool isNegative,
                                             size_t numFracBits,
                                             bool multiplyByBit);
  static std::shared_ptr<CTile> extractWeightedBits(const Bits& bits,
                                                    bool isNegative,
                                                    size_t numFracBits,
                                                    bool multiplyByBit);
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);
  /// 1 + fraction, from 10 or 23 fraction bits.
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);
  /// 2^(E - 15) from 5 exponent bits; 0 for E = 0.
  static CTile extractFloat16Exp(const Bits& bits);
  /// 2^(E - 127) from 8 exponent bits for E in [96, 160); 0 otherwise.
  static CTile extractFloat32Exp(const Bits& bits);
  /// Element i: 2^(2^i) raised to bit i.
  static Bits getPoweredBits(const Bits& bits);
  /// 1 + (base - 1) b: base^b for a bit.
  static std::shared_ptr<CTile> bitPower(int base, const CTile& bit);
  /// 1 - 2 b.
  static std::shared_ptr<CTile> getSign(const CTile& bit);
  static std::shared_ptr<CTile> oneMinus(const CTile& bit);
  /// Bootstraps the tiles (all of them, judged by the first) when fewer than
  /// minLevels levels remain above the bootstrapping minimum.
  static void bootstrap(const Bits& bits, size_t minLevels);
  static void bootstrap(CTile& tile, size_t minLevels);
};

} // namespace tilecrypt

#endif
