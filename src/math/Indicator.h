#ifndef SRC_MATH_INDICATOR_H
#define SRC_MATH_INDICATOR_H

#include "hebase/CTile.h"

namespace tilecrypt {

class HeContext;

/// A 0/1-valued multiplier of the knockout tournaments: the constant 1, the
/// constant 0, or an encrypted tile. The constants avoid multiplications by
/// known values. Exactly one of isOne, isZero and a non-empty tile holds.
class Indicator
{
public:
  /// The constant 1.
  explicit Indicator(const HeContext& he);

  /// Fails an assertion unless exactly one of the three forms holds.
  void validate() const;
  /// 1 - this.
  void negate();
  /// this * o.
  void multiply(const Indicator& o);
  /// this * (1 - o).
  void multiplyNeg(const Indicator& o);

  const HeContext& he;
  CTile tile;
  bool isOne = true;
  bool isZero = false;
};

} // namespace tilecrypt

#endif
