/*
 * Default ciphertext arithmetic for tree nodes. A comparison is passed to FunctionEvaluator's sign
 * approximation together with the stored bound and repetition counts. A comparison result is
 * negated as 1 - c, and scores add tile by tile. A leaf's output is built by sequenceOfMuls as a
 * balanced product of shifted scores. save and load carry only the bound and the two counts; the
 * context pointer comes from the constructor.
 */
#include "ai/decision_tree/DTreeNodeEvaluator.h"

#include <cmath>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

DTreeNodeEvaluator::~DTreeNodeEvaluator() = default;

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& context)
  : context(&context)
{}

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& context,
                                             double maxAbsVal,
                                             int gRep,
                                             int fRep)
  : context(&context), maxAbsVal(maxAbsVal), gRep(gRep), fRep(fRep)
{}

DTreeDefaultEvaluator::~DTreeDefaultEvaluator() = default;

CTile DTreeDefaultEvaluator::compare(const CTile& x,
                                     const Tile& threshold) const
{
  // A new FunctionEvaluator is made on each call, so the const method keeps no state between
  // calls.
  FunctionEvaluator fe(*context, VERBOSITY_NONE);
  return fe.compare(x, threshold, gRep, fRep, maxAbsVal);
}

CTile DTreeDefaultEvaluator::negateCompRes(const CTile& c) const
{
  CTile res(c);
  res.negate();
  res.addScalar(1);
  return res;
}

void DTreeDefaultEvaluator::addScore(CTile& score, const CTile& other) const
{
  score.add(other);
}

CTile DTreeDefaultEvaluator::computeLeafOutput(const CTile& score,
                                               const Tile& leafValue,
                                               int depth) const
{
  always_assert(depth >= 0);
  // Depth 0 is a single-leaf tree: the output is leafValue encrypted, with no dependence on the
  // score.
  if (depth == 0) {
    CTile res(*context);
    Encoder(*context).encryptTile(res, leafValue);
    return res;
  }
  // factor = (-1)^depth / depth!, so factor*(S-1)...(S-depth) equals (1-S/1)...(1-S/depth). For
  // example, depth 2 gives 1/2 and (S-1)(S-2)/2, which is 1 at S=0 and 0 at S=1 and S=2.
  double factor = 1;
  for (int i = 1; i <= depth; ++i)
    factor *= -1.0 / i;
  return sequenceOfMuls(score, 1, depth, leafValue, true, factor);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& s,
                                            int a,
                                            int b,
                                            const Tile& leafValue,
                                            bool mulByValue,
                                            double factor) const
{
  always_assert(a <= b);
  // d below 1e-6 means factor is 1 and needs no scalar multiplication.
  const double d = std::fabs(factor - 1);
  if (a == b) {
    CTile t(s);
    t.addScalar(-a);
    if (mulByValue)
      t.multiplyTile(leafValue);
    // A factor of -1 is applied as a negation instead of a scalar multiplication.
    if (!(d < 1e-6)) {
      if (std::fabs(factor + 1) < 1e-6)
        t.negate();
      else
        t.multiplyScalar(factor);
    }
    return t;
  }
  // n counts the factors of the product, with leafValue counted as one of them.
  const int n = b - a + 1 + (mulByValue ? 1 : 0);
  int c;
  // The split gives the left half a power-of-two number of factors; when factor is not 1 it is
  // counted as one more. Example with a=1, b=3, leafValue included and factor 1: n=4, so c=3, left
  // is (S-1)(S-2) and right is (S-3)*leafValue.
  if (d < 1e-6)
    c = a + static_cast<int>(
              std::pow(2.0, std::ceil(std::log2(static_cast<double>(n))) - 1));
  else
    c = a +
        static_cast<int>(std::pow(
          2.0, std::ceil(std::log2(static_cast<double>(n + 1))) - 1)) -
        1;
  // Clamping keeps the right half non-empty; c is always above a, so the left half is non-empty
  // too.
  if (c > b)
    c = b;
  // The scalar factor goes only to the left half and leafValue only to the right half, so each is
  // applied exactly once.
  CTile left = sequenceOfMuls(s, a, c - 1, leafValue, false, factor);
  const CTile right = sequenceOfMuls(s, c, b, leafValue, mulByValue, 1.0);
  left.multiply(right);
  return left;
}

void DTreeDefaultEvaluator::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, maxAbsVal);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
}

void DTreeDefaultEvaluator::load(std::istream& in)
{
  const double m = BinIoUtils::readDouble(in);
  const int g = BinIoUtils::readInt32(in);
  const int f = BinIoUtils::readInt32(in);
  // The values are checked before any member is assigned. !(m > 0) also rejects NaN.
  if (!(m > 0) || !std::isfinite(m) || g < 0 || f < 0 || g > 1000 ||
      f > 1000)
    throw std::runtime_error(
      "DTreeDefaultEvaluator: the stored bound must be positive and the "
      "repetition counts between 0 and 1000.");
  maxAbsVal = m;
  gRep = g;
  fRep = f;
}

} // namespace tilecrypt
