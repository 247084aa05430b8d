#ifndef SRC_ER_IMPL_P256FIELD_H
#define SRC_ER_IMPL_P256FIELD_H

#include <cstdint>

namespace tilecrypt {
namespace er {
namespace impl {

/// Arithmetic modulo the P-256 field prime
/// p = 2^256 - 2^224 + 2^192 + 2^96 - 1, on four 64-bit limbs (least
/// significant first) in Montgomery form (R = 2^256). Used where OpenSSL's
/// big numbers cost too much per operation: the hash to the curve runs
/// a few hundred multiplications per value.
///
/// Timing does not depend on the values: no branch or memory access
/// depends on them (selections use masks). Exponents are public.
class P256Field
{
public:
  /// A field element in Montgomery form, fully reduced (below p).
  struct Fe
  {
    uint64_t v[4];
  };

  static const Fe& zero();
  static const Fe& one();

  static Fe add(const Fe& a, const Fe& b);
  static Fe sub(const Fe& a, const Fe& b);
  static Fe neg(const Fe& a);
  static Fe mul(const Fe& a, const Fe& b);
  static Fe sqr(const Fe& a);
  /// a squared n times.
  static Fe sqrN(const Fe& a, int n);

  /// a^e for a public exponent given as four limbs, least significant
  /// first.
  static Fe pow(const Fe& a, const uint64_t e[4]);

  /// 1 / a (0 for a = 0), by Fermat's little theorem.
  static Fe inv(const Fe& a);

  /// a^((p - 3) / 4), the power of the square-root ratio.
  static Fe powPMinus3Over4(const Fe& a);

  /// All ones when a == b, else 0.
  static uint64_t eqMask(const Fe& a, const Fe& b);
  /// mask ? b : a, with mask all ones or 0.
  static Fe select(uint64_t mask, const Fe& a, const Fe& b);

  /// The element of a 32-byte big-endian number below 2^256 (reduced).
  static Fe fromBytes32(const uint8_t* bytes);
  /// The element of a 48-byte big-endian number, reduced modulo p.
  static Fe fromBytes48(const uint8_t* bytes);
  /// The canonical 32-byte big-endian value.
  static void toBytes32(const Fe& a, uint8_t* out);
  /// The parity of the canonical value (sgn0 of the hash-to-curve standard).
  static uint64_t sgn0(const Fe& a);
  static Fe fromUint(uint64_t x);

private:
  /// x^(2^k - 1) for the k that the fixed exponents use.
  struct Ladder
  {
    Fe x1, x30, x32;
  };
  static Ladder ladder(const Fe& x);
};

} // namespace impl
} // namespace er
} // namespace tilecrypt

#endif
