/*
 * Converts decrypted AES bit tiles into number tiles using exact arithmetic on 0/1 values. A bit b
 * raised to a base becomes 1 + (base - 1) b, its complement is 1 - b, and weighted sums use
 * power-of-two scalars. extract slices the bit list into values and sends multi-bit integers and
 * fixed point to extractFixedPoints and floats to extractFloats; both lay out every value's
 * independent products as flat task arrays and run them in TileLoop stages, while other formats go
 * through extractSingleVal one value per task. Slices share tiles with the input, so bootstrapping
 * a slice bootstraps the caller's tiles in place, and later stages often multiply in place the
 * tiles that earlier stages produced.
 */
#include "math/aes/impl/NumbersExtractor.h"

#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/LeveledCTileReducer.h"
#include "math/NumberConfig.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// True only on bootstrappable contexts, and only when the chain index is at or above the
// bootstrapping minimum by fewer than minLevels; a tile already below the minimum (d negative) is
// left alone. Example: index 7, minimum 5, minLevels 4 gives d = 2, so it bootstraps.
bool needsBootstrap(const CTile& tile, size_t minLevels)
{
  const HeContext& he = tile.getHeContext();
  if (!he.getBootstrappable())
    return false;
  const int d = tile.getChainIndex() - he.getMinChainIndexForBootstrapping();
  return d >= 0 && static_cast<size_t>(d) < minLevels;
}

// Copies the pointers of [from, to), not the tiles, so operations on the slice's tiles act on the
// original ones.
NumbersExtractor::Bits slice(const NumbersExtractor::Bits& bits,
                             size_t from,
                             size_t to)
{
  return NumbersExtractor::Bits(bits.begin() + from, bits.begin() + to);
}

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits,
                                                 const NumberConfig& config)
{
  const size_t bitsPerVal = config.getNumBits();
  // The list must hold whole values; for example, 128 bits of 16-bit values give 8 values.
  always_assert(bits.size() % bitsPerVal == 0);
  const size_t numVals = bits.size() / bitsPerVal;
  // An empty list yields an empty result.
  if (numVals == 0)
    return {};
  std::vector<Bits> vals(numVals);
  for (size_t v = 0; v < numVals; ++v)
    vals[v] = slice(bits, v * bitsPerVal, (v + 1) * bitsPerVal);
  // A block holds few values (4 to 16 of 8 to 32 bits), so the work of all
  // values is split into independent products and run in stages, each one
  // parallel loop over every value's tasks.
  if ((config.isInteger() || config.isFixedPoint()) && bitsPerVal > 1)
    return extractFixedPoints(vals, config.isSigned(),
                              config.isFixedPoint() ? config.getFixedPointFracBits() : 0);
  if (config.isFloatingPoint())
    return extractFloats(vals);
  // Reached by single bits and by one-bit integer or fixed-point values, one task per value.
  Bits res(numVals);
  TileLoop::run(static_cast<int>(numVals), true,
                [&](int v) { res[v] = extractSingleVal(vals[v], config); });
  return res;
}

NumbersExtractor::Bits NumbersExtractor::extractFixedPoints(
  const std::vector<Bits>& vals,
  bool isSigned,
  size_t numFracBits)
{
  const int numVals = static_cast<int>(vals.size());
  // Every value is taken to have the width of the first; an empty list throws through at().
  const int n = static_cast<int>(vals.at(0).size());
  always_assert(n <= 32);
  // Signed values need 4 remaining levels and unsigned values 2 before the products below.
  for (const Bits& bits : vals)
    bootstrap(bits, isSigned ? 4 : 2);
  // Unsigned: one weighted sum of all bits. Signed: the sums for a positive
  // and for a negative value over the bits below the sign, then chosen by
  // the sign bit.
  const int numParts = isSigned ? 2 : 1;
  // m counts the magnitude bits below the sign.
  const int m = isSigned ? n - 1 : n;
  if (m == 0) {
    // A lone sign bit: the value is -s.
    Bits res(numVals);
    for (int v = 0; v < numVals; ++v) {
      // Copied so that negating leaves the input sign tile intact.
      res[v] = std::make_shared<CTile>(*vals[v].back());
      res[v]->negate();
    }
    return res;
  }
  // Task k covers bit i = k mod m of part (k / m) mod numParts of value k / (m numParts). Example:
  // signed with m = 7, k = 17 gives bit 3 of the positive part of value 1.
  std::vector<std::shared_ptr<CTile>> terms(static_cast<size_t>(numVals) * numParts * m);
  TileLoop::run(static_cast<int>(terms.size()), true, [&](int k) {
    const int i = k % m;
    const int part = (k / m) % numParts;
    const int v = k / (m * numParts);
    // Each term is bit i (or its complement for the negative part) scaled by 2^(i - numFracBits)
    // and, for i > 0, multiplied once more by its bit; a bit squares to itself, so the value is
    // unchanged.
    terms[k] = weightedTerm(slice(vals[v], 0, m), i, part == 1, numFracBits, true);
  });
  Bits sums(static_cast<size_t>(numVals) * numParts);
  TileLoop::run(static_cast<int>(sums.size()), true, [&](int k) {
    // Sum k is part k mod numParts of value k / numParts; it accumulates into the first term's
    // tile, which no other task touches.
    std::shared_ptr<CTile> res = terms[static_cast<size_t>(k) * m];
    for (int i = 1; i < m; ++i)
      res->add(*terms[static_cast<size_t>(k) * m + i]);
    if (isSigned) {
      const CTile& s = *vals[k / numParts].back();
      // The positive part is multiplied by (1 - s) twice and the negative part is negated and
      // multiplied by s twice; for a bit both squares equal the bit, so each part survives only
      // under its own sign.
      if (k % numParts == 0) {
        const std::shared_ptr<CTile> notS = oneMinus(s);
        res->multiply(*notS);
        res->multiply(*notS);
      } else {
        res->negate();
        res->multiply(s);
        res->multiply(s);
      }
    }
    sums[k] = res;
  });
  if (!isSigned)
    return sums;
  Bits res(numVals);
  for (int v = 0; v < numVals; ++v) {
    // The two parts add in place into the positive sum, giving p (1 - s) - n s.
    res[v] = sums[2 * v];
    res[v]->add(*sums[2 * v + 1]);
  }
  return res;
}

NumbersExtractor::Bits NumbersExtractor::extractFloats(const std::vector<Bits>& vals)
{
  const int numVals = static_cast<int>(vals.size());
  const size_t numBits = vals.at(0).size();
  always_assert(numBits == 16 || numBits == 32);
  // There are f fraction bits; the exponent takes bits f up to but not including the last bit,
  // which is the sign.
  const size_t f = numBits == 16 ? 10 : 23;
  std::vector<std::shared_ptr<CTile>> signs(numVals);
  for (int v = 0; v < numVals; ++v) {
    // signs[v] is a fresh tile holding 1 - 2 s (+1 or -1); the bootstraps of the two slices act on
    // the input tiles.
    signs[v] = getSign(*vals[v].back());
    bootstrap(*signs[v], 2);
    bootstrap(slice(vals[v], 0, f), 3);
    bootstrap(slice(vals[v], f, numBits - 1), 5);
  }
  Bits res(numVals);
  if (numBits == 16) {
    // Per value: the fraction and the exponent, then their product with the
    // sign.
    std::vector<std::shared_ptr<CTile>> parts(2 * static_cast<size_t>(numVals));
    // For value k / 2, even tasks build 1 + fraction and odd tasks build 2^(E - 15).
    TileLoop::run(2 * numVals, true, [&](int k) {
      const Bits& bits = vals[k / 2];
      parts[k] = k % 2 == 0
                   ? extractFloatFrac(slice(bits, 0, f))
                   : std::make_shared<CTile>(extractFloat16Exp(slice(bits, f, numBits - 1)));
    });
    // The sign tile is multiplied in place and becomes the result.
    TileLoop::run(numVals, true, [&](int v) {
      signs[v]->multiply(*parts[2 * v]);
      signs[v]->multiply(*parts[2 * v + 1]);
      res[v] = signs[v];
    });
    return res;
  }
  // Single precision, in the stages of extractFloat32Exp: six independent
  // products of powered and complemented exponent bits, three products of
  // pairs, then the two halves of the exponent, the sign times the fraction,
  // and last the sign times the exponent.
  constexpr int first = 7;
  std::vector<std::shared_ptr<CTile>> a(static_cast<size_t>(numVals) * first);
  // Seven tasks per value, chosen by k mod 7: case 0 is the fraction; cases 1 and 2 are the factor
  // pairs of L; cases 3 and 4 are the halves of the selector for bits 7..5 = 100; cases 5 and 6
  // are those for 011.
  TileLoop::run(static_cast<int>(a.size()), true, [&](int k) {
    const Bits& bits = vals[k / first];
    const Bits exp = slice(bits, f, numBits - 1);
    // power(i) is 2^(2^i) raised to bit i, with bases 2, 4, 16, 256 and 65536 for i = 0 to 4.
    auto power = [&](int i) {
      return bitPower(static_cast<int>(std::pow(2.0, std::pow(2.0, i))), *exp[i]);
    };
    switch (k % first) {
    case 0:
      a[k] = extractFloatFrac(slice(bits, 0, f));
      return;
    case 1:
      a[k] = std::make_shared<CTile>(power(0)->getMultiply(*power(1)));
      return;
    case 2:
      a[k] = std::make_shared<CTile>(power(2)->getMultiply(*power(3)));
      return;
    case 3:
      a[k] = std::make_shared<CTile>(power(4)->getMultiply(*oneMinus(*exp[5])));
      return;
    case 4:
      a[k] = std::make_shared<CTile>(oneMinus(*exp[6])->getMultiply(*exp[7]));
      return;
    case 5:
      a[k] = std::make_shared<CTile>(power(4)->getMultiply(*exp[5]));
      return;
    default:
      a[k] = std::make_shared<CTile>(exp[6]->getMultiply(*oneMinus(*exp[7])));
      return;
    }
  });
  // l = 2^(e0 + 2 e1 + 4 e2 + 8 e3); r and h select exponent bits 7..5 of
  // 100 and 011 (see extractFloat32Exp). The sign times the fraction joins
  // this stage, so that every stage but the last has whole rounds of work.
  constexpr int second = 4;
  std::vector<std::shared_ptr<CTile>> b(static_cast<size_t>(numVals) * second);
  // Pairs 0, 1 and 2 multiply a entries 1-2, 3-4 and 5-6 in place, giving L, the 100 selector and
  // the 011 selector; pair 3 multiplies the sign by the fraction.
  TileLoop::run(static_cast<int>(b.size()), true, [&](int k) {
    const int v = k / second;
    const size_t base = static_cast<size_t>(v) * first;
    const int pair = k % second;
    if (pair == 3) {
      signs[v]->multiply(*a[base]);
      b[k] = signs[v];
      return;
    }
    b[k] = a[base + 1 + 2 * pair];
    b[k]->multiply(*a[base + 2 + 2 * pair]);
  });
  constexpr int third = 2;
  std::vector<std::shared_ptr<CTile>> c(static_cast<size_t>(numVals) * third);
  // Both tasks of a value read L concurrently, so each works on copies and never changes L itself.
  TileLoop::run(static_cast<int>(c.size()), true, [&](int k) {
    const int v = k / third;
    const CTile& l = *b[second * v];
    if (k % third == 0) {
      // Task 0: the 100 selector times L times 2, which is 2^(low five bits + 1).
      auto r = std::make_shared<CTile>(*b[second * v + 1]);
      r->multiply(l);
      r->multiplyScalar(2);
      c[k] = r;
      return;
    }
    auto lh = std::make_shared<CTile>(l);
    CTile h(*b[second * v + 2]);
    // Task 1: L times 2^-15 times the 011 selector times 2^-16, together 2^(low five bits - 31).
    // Example: E = 100 has low five bits 4, giving 2^-27 = 2^(100 - 127).
    lh->multiplyScalar(std::ldexp(1.0, -15));
    h.multiplyScalar(std::ldexp(1.0, -16));
    lh->multiply(h);
    c[k] = lh;
  });
  // At most one of the two halves is nonzero; their sum times the sign-fraction tile from b entry
  // 3 is the value, built in that tile.
  TileLoop::run(numVals, true, [&](int v) {
    CTile e(*c[third * v]);
    e.add(*c[third * v + 1]);
    res[v] = b[second * v + 3];
    res[v]->multiply(e);
  });
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(
  const Bits& bits,
  const NumberConfig& config)
{
  // Dispatches on the format; any other configuration throws std::runtime_error.
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractInteger(bits, config.isSigned());
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(),
                             config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  // Returns the input tile itself, shared rather than copied.
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits,
                                                        bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits,
                                                           bool isSigned,
                                                           size_t numFracBits)
{
  always_assert(bits.size() <= 32);
  if (!isSigned) {
    // Unsigned: the weighted sum of all bits, after bootstrapping to 2 levels.
    bootstrap(bits, 2);
    return extractWeightedBits(bits, false, numFracBits, true);
  }
  bootstrap(bits, 4);
  const CTile& s = *bits.back();
  const Bits m = slice(bits, 0, bits.size() - 1);
  // p reads the bits below the sign as a positive number; n reads them as the magnitude of a
  // negative one.
  std::shared_ptr<CTile> p = extractWeightedBits(m, false, numFracBits, true);
  std::shared_ptr<CTile> n = extractWeightedBits(m, true, numFracBits, true);
  // extractWeightedBits returns null for an empty list, which happens here for a one-bit value.
  if (p == nullptr) {
    // A lone sign bit: the value is -s.
    auto res = std::make_shared<CTile>(s);
    res->negate();
    return res;
  }
  // For a bit s, p (1 - s)^2 - n s^2 equals p (1 - s) - n s.
  const std::shared_ptr<CTile> notS = oneMinus(s);
  p->multiply(*notS);
  p->multiply(*notS);
  n->negate();
  n->multiply(s);
  n->multiply(s);
  p->add(*n);
  return p;
}

std::shared_ptr<CTile> NumbersExtractor::weightedTerm(const Bits& bits,
                                                      size_t i,
                                                      bool isNegative,
                                                      size_t numFracBits,
                                                      bool multiplyByBit)
{
  // For the negative part the bit is complemented. The magnitude of a negative two's-complement
  // number is the complemented bits weighted by 2^i, plus 1, and that 1 is added to term 0.
  // Example: low bits 101 (-3 in four bits) give (0 + 1) + 1·2 + 0·4 = 3.
  const std::shared_ptr<CTile> t = isNegative ? oneMinus(*bits[i]) : bits[i];
  auto term = std::make_shared<CTile>(*t);
  if (i == 0 && isNegative)
    term->addScalar(1);
  // The weight 2^(i - numFracBits) is skipped when it equals 1; for example, i = 3 with 2 fraction
  // bits scales by 2.
  const int e = static_cast<int>(i) - static_cast<int>(numFracBits);
  if (e != 0)
    term->multiplyScalar(std::ldexp(1.0, e));
  // Multiplies by t rather than by the scaled copy, so the value stays bit times weight.
  if (i > 0 && multiplyByBit)
    term->multiply(*t);
  return term;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits,
                                                             bool isNegative,
                                                             size_t numFracBits,
                                                             bool multiplyByBit)
{
  // The first term becomes the accumulator; an empty list leaves res null.
  std::shared_ptr<CTile> res;
  for (size_t i = 0; i < bits.size(); ++i) {
    const std::shared_ptr<CTile> term =
      weightedTerm(bits, i, isNegative, numFracBits, multiplyByBit);
    if (i == 0)
      res = term;
    else
      res->add(*term);
  }
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  const size_t f = numBits == 16 ? 10 : 23;
  // The value is (1 - 2 s) (1 + fraction) 2^(E - bias), with the sign, fraction and exponent
  // bootstrapped to 2, 3 and 5 levels.
  std::shared_ptr<CTile> s = getSign(*bits.back());
  bootstrap(*s, 2);
  const Bits frac = slice(bits, 0, f);
  bootstrap(frac, 3);
  std::shared_ptr<CTile> m = extractFloatFrac(frac);
  const Bits exp = slice(bits, f, numBits - 1);
  bootstrap(exp, 5);
  const CTile e =
    numBits == 32 ? extractFloat32Exp(exp) : extractFloat16Exp(exp);
  s->multiply(*m);
  s->multiply(e);
  return s;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  // The sum of b_i 2^(i - numBits): every term is multiplied by its weight
  // without rescaling, and the sum is rescaled once (one rescale instead of
  // one per bit; the weights are powers of two, encoded exactly).
  auto res = std::make_shared<CTile>(*bits[0]);
  // Example for 10 bits: bit 0 weighs 2^-10 and bit 9 weighs 2^-1.
  res->multiplyScalarRaw(std::ldexp(1.0, -static_cast<int>(numBits)));
  for (size_t i = 1; i < numBits; ++i) {
    CTile term(*bits[i]);
    term.multiplyScalarRaw(
      std::ldexp(1.0, static_cast<int>(i) - static_cast<int>(numBits)));
    res->add(term);
  }
  // One rescale after all the raw products, then the implicit leading 1 is added.
  res->rescale();
  res->addScalar(1);
  return res;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  // p_i is 2^(2^i b_i), so the five together give 2^E. They are paired as (p0 p1)(p2 p3) and then
  // joined with p4 scaled by 2^-15, giving 2^(E - 15). The tiles are fresh, so the in-place
  // products leave the inputs alone.
  Bits p = getPoweredBits(bits);
  p[0]->multiply(*p[1]);
  p[2]->multiply(*p[3]);
  p[4]->multiplyScalar(std::ldexp(1.0, -15));
  p[0]->multiply(*p[2]);
  p[0]->multiply(*p[4]);
  // Z = 1 exactly when the exponent is 0 (zero and subnormals).
  CTile z(bits[0]->getHeContext());
  {
    // Pushes the five complements so that their product lands in z; flush must run before z is
    // read.
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (const auto& b : bits)
      reducer.push(*oneMinus(*b));
    reducer.flush();
  }
  // Only E = 0 is zeroed; every other exponent keeps 2^(E - 15).
  p[0]->multiply(*oneMinus(z));
  return *p[0];
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  const Bits p = getPoweredBits(slice(bits, 0, 5));
  // The complements of the top three bits feed the selectors. At most one of r and h is nonzero,
  // and for bits 7..5 other than 100 and 011 both are zero, so the result reads as 0.
  const std::shared_ptr<CTile> c5 = oneMinus(*bits[5]);
  const std::shared_ptr<CTile> c6 = oneMinus(*bits[6]);
  const std::shared_ptr<CTile> c7 = oneMinus(*bits[7]);
  // L = 2^(e0 + 2 e1 + 4 e2 + 8 e3).
  CTile l = p[0]->getMultiply(*p[1]);
  l.multiply(p[2]->getMultiply(*p[3]));
  // Exponent bits 7..5 = 100: 2^(E - 127) = 2^(low five bits + 1).
  CTile r = p[4]->getMultiply(*c5);
  r.multiply(c6->getMultiply(*bits[7]));
  r.multiply(l);
  r.multiplyScalar(2);
  // Exponent bits 7..5 = 011: 2^(E - 127) = 2^(low five bits - 31), the
  // scale split over two factors.
  CTile h = p[4]->getMultiply(*bits[5]);
  h.multiply(bits[6]->getMultiply(*c7));
  l.multiplyScalar(std::ldexp(1.0, -15));
  // The scale 2^-31 is split into 2^-15 and 2^-16, one on each factor.
  h.multiplyScalar(std::ldexp(1.0, -16));
  l.multiply(h);
  r.add(l);
  return r;
}

NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  Bits res(bits.size());
  // Callers pass at most five bits, so the largest base is 2^16 = 65536, which fits in int.
  for (size_t i = 0; i < bits.size(); ++i)
    res[i] = bitPower(static_cast<int>(std::pow(2.0, std::pow(2.0, i))),
                      *bits[i]);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::bitPower(int base, const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  // 1 + (base - 1) b is 1 for b = 0 and base for b = 1.
  res->multiplyScalar(base - 1);
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& bit)
{
  // Base -1 gives +1 for a clear bit and -1 for a set one.
  return bitPower(-1, bit);
}

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->negate();
  res->addScalar(1);
  return res;
}

void NumbersExtractor::bootstrap(const Bits& bits, size_t minLevels)
{
  // Only the first tile decides; when it needs bootstrapping, all the shared tiles are
  // bootstrapped in place, in parallel.
  if (!needsBootstrap(*bits.at(0), minLevels))
    return;
  TileLoop::run(static_cast<int>(bits.size()), true,
                [&](int i) { bits[i]->bootstrap(); });
}

void NumbersExtractor::bootstrap(CTile& tile, size_t minLevels)
{
  if (needsBootstrap(tile, minLevels))
    tile.bootstrap();
}

} // namespace tilecrypt
