/*
 * Holds a 0/1 multiplier as a constant flag or as an encrypted tile. It folds negation and
 * products so that the constant cases do no ciphertext work. Every operation validates its
 * operands first: multiplyNeg does so through negate and multiply.
 */
#include "math/Indicator.h"

#include "hebase/utils/Assert.h"

namespace tilecrypt {

Indicator::Indicator(const HeContext& he) : he(he), tile(he) {}

void Indicator::validate() const
{
  const int numSetFlags =
    (isOne ? 1 : 0) + (isZero ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

void Indicator::negate()
{
  validate();
  if (isOne) {
    isOne = false;
    isZero = true;
  } else if (isZero) {
    isZero = false;
    isOne = true;
  } else {
    tile.negate();
    // Computes 1 - t in place as -t + 1.
    tile.addScalar(1);
  }
}

void Indicator::multiply(const Indicator& o)
{
  validate();
  o.validate();
  if (o.isOne)
    return;
  if (o.isZero) {
    isZero = true;
    isOne = false;
    // Resets to an empty tile, so that exactly one of the three forms holds again.
    tile = CTile(he);
    return;
  }
  if (isOne) {
    tile = o.tile;
    isOne = false;
    isZero = false;
  } else if (!isZero) {
    tile.multiply(o.tile);
  }
}

void Indicator::multiplyNeg(const Indicator& o)
{
  Indicator neg = o;
  neg.negate();
  multiply(neg);
}

} // namespace tilecrypt
