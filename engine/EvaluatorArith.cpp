// Evaluator: additions, multiplications, rescaling and level changes.
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/CpuFeatures.h"
#include "engine/Evaluator.h"
#include "engine/KernelsAvx2.h"
#include "engine/KernelsIfma.h"
#include "engine/Parallel.h"
#include "engine/PolyOps.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

namespace {

// Equal within a relative tolerance of 1e-9 of the larger scale: 2^40 and 2^40 + 1000 match,
// because 1e-9 * 2^40 is about 1100.
bool scalesMatch(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(a, b); }

void checkScales(double a, double b) {
  if (!scalesMatch(a, b)) throw std::invalid_argument("scale mismatch");
}

// Gives one residue of the integral value per prime of the level, so the vector has level + 1
// entries, indexed by prime in the same way as the rows.
std::vector<uint64_t> constantResidues(const CkksContext& c, double integral, size_t level) {
  std::vector<uint64_t> r(level + 1);
  for (size_t i = 0; i <= level; ++i) r[i] = residueOfIntegralDouble(integral, c.modulus(i));
  return r;
}

}  // namespace

// Every method dereferences ctx_, so a null context is rejected here, once.
Evaluator::Evaluator(ContextPtr ctx) : ctx_(std::move(ctx)) {
  if (!ctx_) throw std::invalid_argument("evaluator needs a context");
}

// Both operands are validated against the context before their levels are compared, so the level
// message is raised only for ciphertexts that are otherwise valid.
void Evaluator::checkSameLevel(const Ciphertext& a, const Ciphertext& b) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  if (a.level() != b.level()) {
    throw std::invalid_argument("operands are at different levels (" + std::to_string(a.level()) + " and " +
                                std::to_string(b.level()) + ")");
  }
}

// The negated comparison also rejects NaN. A scale passes only while its bit size is below the
// level's log2Product(). With a 180-bit product, 2^120 passes and 2^180 is rejected.
void Evaluator::checkScaleInBounds(double scale, size_t level) const {
  if (!(scale > 0) || !std::isfinite(scale) || std::log2(scale) >= ctx_->level(level).base.log2Product()) {
    throw std::invalid_argument("scale out of bounds");
  }
}

// The operands may have different sizes. When b is larger, a is rebuilt at b's size: a's
// polynomials are copied, b's extra ones are taken as they are, and only the common prefix is
// added. So a of size 2 plus b of size 3 gives a0 + b0, a1 + b1, b2. The result keeps a's scale.
void Evaluator::add(Ciphertext& a, const Ciphertext& b) const {
  checkSameLevel(a, b);
  checkScales(a.scale(), b.scale());
  const auto primes = polyops::levelPrimes(a.level());
  const size_t common = std::min(a.size(), b.size());
  if (b.size() > a.size()) {
    Ciphertext grown(*ctx_, a.level(), a.scale(), b.size());
    for (size_t i = 0; i < a.size(); ++i) grown.mutablePoly(i) = a.poly(i);
    for (size_t i = a.size(); i < b.size(); ++i) grown.mutablePoly(i) = b.poly(i);
    a = std::move(grown);
  }
  for (size_t i = 0; i < common; ++i) polyops::addInPlace(*ctx_, a.mutablePoly(i), b.poly(i), primes);
}

// Grows a in the same way as add, but the polynomials that only b has are negated, because a
// contributes zero there. So a of size 2 minus b of size 3 gives a0 - b0, a1 - b1, -b2.
void Evaluator::sub(Ciphertext& a, const Ciphertext& b) const {
  checkSameLevel(a, b);
  checkScales(a.scale(), b.scale());
  const auto primes = polyops::levelPrimes(a.level());
  const size_t common = std::min(a.size(), b.size());
  if (b.size() > a.size()) {
    Ciphertext grown(*ctx_, a.level(), a.scale(), b.size());
    for (size_t i = 0; i < a.size(); ++i) grown.mutablePoly(i) = a.poly(i);
    for (size_t i = a.size(); i < b.size(); ++i) {
      grown.mutablePoly(i) = b.poly(i);
      polyops::negateInPlace(*ctx_, grown.mutablePoly(i), primes);
    }
    a = std::move(grown);
  }
  for (size_t i = 0; i < common; ++i) polyops::subInPlace(*ctx_, a.mutablePoly(i), b.poly(i), primes);
}

void Evaluator::negate(Ciphertext& a) const {
  a.checkValid(*ctx_);
  const auto primes = polyops::levelPrimes(a.level());
  for (size_t i = 0; i < a.size(); ++i) polyops::negateInPlace(*ctx_, a.mutablePoly(i), primes);
}

// The plaintext's single polynomial is added to the first ciphertext polynomial only. Levels and
// scales must match, as in add.
void Evaluator::addPlain(Ciphertext& a, const Plaintext& p) const {
  a.checkValid(*ctx_);
  p.checkValid(*ctx_);
  if (a.level() != p.level()) throw std::invalid_argument("ciphertext and plaintext are at different levels");
  checkScales(a.scale(), p.scale());
  polyops::addInPlace(*ctx_, a.mutablePoly(0), p.poly(), polyops::levelPrimes(a.level()));
}

void Evaluator::subPlain(Ciphertext& a, const Plaintext& p) const {
  a.checkValid(*ctx_);
  p.checkValid(*ctx_);
  if (a.level() != p.level()) throw std::invalid_argument("ciphertext and plaintext are at different levels");
  checkScales(a.scale(), p.scale());
  polyops::subInPlace(*ctx_, a.mutablePoly(0), p.poly(), polyops::levelPrimes(a.level()));
}

// Every ciphertext polynomial is multiplied by the plaintext, and the two scales multiply. The
// product scale is checked before any polynomial changes, so a rejected call leaves a as it was.
void Evaluator::multiplyPlain(Ciphertext& a, const Plaintext& p) const {
  a.checkValid(*ctx_);
  p.checkValid(*ctx_);
  if (a.level() != p.level()) throw std::invalid_argument("ciphertext and plaintext are at different levels");
  const double scale = a.scale() * p.scale();
  checkScaleInBounds(scale, a.level());
  const auto primes = polyops::levelPrimes(a.level());
  for (size_t i = 0; i < a.size(); ++i) polyops::mulInPlace(*ctx_, a.mutablePoly(i), p.poly(), primes);
  a.setScale(scale);
}

// The scalar is encoded at a's own scale, so the scale does not change. With scale 2^40 and value
// 3.5, r is 3.5 * 2^40. It is added to the first polynomial only, as one constant residue per
// prime.
void Evaluator::addScalar(Ciphertext& a, double value) const {
  a.checkValid(*ctx_);
  if (!std::isfinite(value)) throw std::invalid_argument("scalar is not finite");
  const double r = std::round(value * a.scale());
  // Values whose rounded constant comes within two bits of the modulus size are rejected rather
  // than wrapped.
  if (std::log2(std::fabs(r) + 1) >= ctx_->level(a.level()).base.log2Product() - 2) {
    throw std::invalid_argument("scalar is too large for the modulus");
  }
  polyops::addScalarInPlace(*ctx_, a.mutablePoly(0), constantResidues(*ctx_, r, a.level()),
                            polyops::levelPrimes(a.level()));
}

// The scalar gets its own encoding scale, separate from a's. Value 0.5 at scale 2^20 gives r =
// 2^19, and the result scale is a.scale() * 2^20. Both checks run before any polynomial is
// touched.
void Evaluator::multiplyScalar(Ciphertext& a, double value, double scale) const {
  a.checkValid(*ctx_);
  if (!std::isfinite(value)) throw std::invalid_argument("scalar is not finite");
  if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("scale must be a positive finite number");
  const double newScale = a.scale() * scale;
  checkScaleInBounds(newScale, a.level());
  const double r = std::round(value * scale);
  if (std::log2(std::fabs(r) + 1) >= ctx_->level(a.level()).base.log2Product() - 2) {
    throw std::invalid_argument("scalar is too large for the modulus");
  }
  const auto residues = constantResidues(*ctx_, r, a.level());
  const auto primes = polyops::levelPrimes(a.level());
  for (size_t i = 0; i < a.size(); ++i) polyops::mulScalarInPlace(*ctx_, a.mutablePoly(i), residues, primes);
  a.setScale(newScale);
}

// Multiplies by an exact integer. Each prime gets the signed value's residue through fromSigned,
// every polynomial is multiplied, and the scale is left unchanged. No bound is checked on value.
void Evaluator::multiplyInteger(Ciphertext& a, int64_t value) const {
  a.checkValid(*ctx_);
  std::vector<uint64_t> residues(a.level() + 1);
  for (size_t i = 0; i <= a.level(); ++i) residues[i] = fromSigned(value, ctx_->modulus(i));
  const auto primes = polyops::levelPrimes(a.level());
  for (size_t i = 0; i < a.size(); ++i) polyops::mulScalarInPlace(*ctx_, a.mutablePoly(i), residues, primes);
}

// Forms the tensor product of two size-2 ciphertexts into one of size 3, row by row per prime in
// parallel. The result must be relinearized before the next multiply, because multiply rejects any
// size other than 2.
void Evaluator::multiply(Ciphertext& a, const Ciphertext& b) const {
  checkSameLevel(a, b);
  if (a.size() != 2 || b.size() != 2) throw std::invalid_argument("multiplication needs relinearized operands");
  const double scale = a.scale() * b.scale();
  checkScaleInBounds(scale, a.level());
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  // c0 = a0 b0 and c1 = a0 b1 + a1 b0 overwrite a's polynomials (each value
  // is read before it is written, so b may be a); c2 = a1 b1 goes to the
  // storage the thread kept from its last relinearization.
  RnsPoly c2 = std::move(threadSparePoly());
  // Overwrite sizing leaves the entries unset; each kernel path below writes every coefficient of
  // r2 for its row.
  c2.resizeForOverwrite(n, a.level() + 1);
  // The operand rows are multiplied pointwise, so c2 comes out in the same NTT form that the
  // operands hold.
  c2.setNtt(true);
  RnsPoly& o0 = a.mutablePoly(0);
  RnsPoly& o1 = a.mutablePoly(1);
  const bool vec = useIfmaKernels();
  const bool fma = useAvx2FmaKernels();
  parallelFor(a.level() + 1, n * 8, [&](size_t i) {
    const Modulus& m = c.modulus(i);
    uint64_t* a0 = o0.row(i);
    uint64_t* a1 = o1.row(i);
    const uint64_t* b0 = b.poly(0).row(i);
    const uint64_t* b1 = b.poly(1).row(i);
    uint64_t* r2 = c2.row(i);
    const ifma::Reducer& red = c.reducer(i);
    // Each row takes one of three kernel paths: the IFMA tensor when it is enabled and this
    // prime's reducer accepts it, else the AVX2 FMA tensor for moduli below kMaxFmaModulus, else
    // the portable loop. Each path fills a0, a1 and r2 for the row.
    if (vec && red.p && ifma::fits(red, red.bits, 2)) {
      ifma::tensor(a0, a1, b0, b1, a0, a1, r2, n, red);
      return;
    }
    if (fma && m.value() < avx2::kMaxFmaModulus) {
      avx2::tensor(a0, a1, b0, b1, a0, a1, r2, n, m.value());
      return;
    }
    for (size_t t = 0; t < n; ++t) {
      // All four inputs are loaded before a0 or a1 is written; this is what keeps square, where b
      // aliases a, correct on this path.
      const uint64_t x0 = a0[t], x1 = a1[t], y0 = b0[t], y1 = b1[t];
      a0[t] = mulMod(x0, y0, m);
      // The cross term adds two 128-bit products and reduces once, instead of reducing each
      // product.
      a1[t] = reduce128(static_cast<u128>(x0) * y1 + static_cast<u128>(x1) * y0, m);
      r2[t] = mulMod(x1, y1, m);
    }
  });
  // a grows to three polynomials and takes the product scale.
  a.appendPoly(std::move(c2));
  a.setScale(scale);
}

// Passing a twice relies on multiply reading each coefficient before it overwrites it.
void Evaluator::square(Ciphertext& a) const { multiply(a, a); }

void Evaluator::multiplyRelinRescale(Ciphertext& a, const Ciphertext& b, const RelinKeys& keys) const {
  checkSameLevel(a, b);
  // Level, sizes, key and scale are all checked here because multiply changes a in place. A
  // failure found later in rescale would leave a as an unrelinearized, unrescaled product.
  if (a.level() == 0) throw std::invalid_argument("cannot rescale at the lowest level");
  if (a.size() != 2 || b.size() != 2) throw std::invalid_argument("multiplication needs relinearized operands");
  keys.key().checkValid(*ctx_);
  checkScaleInBounds(a.scale() * b.scale(), a.level());
  // Every check is done: the steps below do not fail on valid operands.
  multiply(a, b);
  relinearize(a, keys);
  rescale(a);
}

// Divides every polynomial by the level's last prime q_l, with rounding, and drops that row.
// Adding half first makes the removed remainder the centred one. With q_l = 17 and a last
// coefficient of 15: (15 + 8) mod 17 = 6, and 6 - 8 = -2. The row becomes x + 2, which is
// divisible by 17, so 15/17 rounds up.
void Evaluator::rescale(Ciphertext& a) const {
  a.checkValid(*ctx_);
  const size_t level = a.level();
  if (level == 0) throw std::invalid_argument("cannot rescale at the lowest level");
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  const Modulus& last = c.modulus(level);
  const uint64_t ql = last.value();
  const uint64_t half = ql >> 1;
  const LevelData& ld = c.level(level);
  const size_t size = a.size();
  // Last row in coefficient form plus floor(q_l / 2), so that the division rounds.
  // (Kept in the calling thread's scratch: no fresh pages on every call.)
  uint64_t* lastRows = threadScratch(7, size * n);
  const Ciphertext& ca = a;
  // One task per polynomial copies its last row out, takes it to coefficient form and shifts it.
  // The polynomial itself is untouched until every shifted row exists.
  parallelFor(size, n * 16, [&](size_t k) {
    uint64_t* t = lastRows + k * n;
    std::copy(ca.poly(k).row(level), ca.poly(k).row(level) + n, t);
    c.ntt(level).inverse(t);
    for (size_t j = 0; j < n; ++j) t[j] = addMod(t[j], half, ql);
  });
  // Row pointers are gathered once on the calling thread, so the parallel tasks only index an
  // array.
  std::vector<RnsPoly*> polys(size);
  for (size_t k = 0; k < size; ++k) polys[k] = &a.mutablePoly(k);
  // Row i: (row - [last - floor(q_l / 2)]_{q_i} in NTT form) / q_l, one fused transform.
  parallelFor(size * level, n * 24, [&](size_t task) {
    // Tasks cover each pair of polynomial k and data row i < level. With level 3 and size 2, task
    // 4 is k = 1, i = 1. The last row is never a target.
    const size_t k = task / level, i = task % level;
    uint64_t* row = polys[k]->row(i);
    NttSteps steps;
    steps.src = lastRows + k * n;
    steps.shift = half;
    steps.srcBound = ql;
    steps.subFrom = row;
    steps.mul = ld.invLastModulus[i];
    steps.out = row;
    // Slot 7 belongs to the calling thread; these tasks take slot 0 of whichever thread runs them,
    // so they never overwrite lastRows.
    c.ntt(i).forward(threadScratch(0, n), steps);
  });
  // The last row is dropped only after every row has been divided. The level moves down by one and
  // the scale is divided by q_l, so 2^80 over a prime near 2^40 leaves about 2^40.
  for (size_t k = 0; k < size; ++k) polys[k]->truncateRows(level);
  a.retagLevel(c, level - 1);
  a.setScale(a.scale() / static_cast<double>(ql));
}

// Equal levels pass this check; only a move upward is rejected.
void Evaluator::dropToLevel(Ciphertext& a, size_t level) const {
  a.checkValid(*ctx_);
  if (level > a.level()) throw std::invalid_argument("cannot drop to a higher level");
  a.dropToLevel(*ctx_, level);
}

void Evaluator::dropToLevel(Plaintext& p, size_t level) const {
  p.checkValid(*ctx_);
  if (level > p.level()) throw std::invalid_argument("cannot drop to a higher level");
  p.dropToLevel(*ctx_, level);
}

// Re-expresses a level-0 ciphertext over the primes up to level. Row 0 is kept as it is. Each
// other prime gets the centred value of the q_0 coefficient, reduced and taken back to NTT form.
// Raising to level 0 returns with no change, and the scale is kept.
void Evaluator::raiseModulus(Ciphertext& a, size_t level) const {
  a.checkValid(*ctx_);
  if (a.level() != 0) throw std::invalid_argument("only a level-0 ciphertext can be raised");
  const CkksContext& c = *ctx_;
  if (level > c.topLevel()) throw std::invalid_argument("level is not in the chain");
  if (level == 0) return;
  const size_t n = c.polyDegree();
  const uint64_t q0 = c.modulus(0).value();
  const size_t size = a.size();
  Ciphertext out(c, level, a.scale(), size);
  std::vector<std::vector<uint64_t>> coeffs(size, std::vector<uint64_t>(n));
  const Ciphertext& ca = a;
  std::vector<RnsPoly*> outPolys(size);
  for (size_t k = 0; k < size; ++k) outPolys[k] = &out.mutablePoly(k);
  // Computes the coefficient form of row 0 for each polynomial, once, before any target row.
  parallelFor(size, n * 16, [&](size_t k) {
    std::copy(ca.poly(k).row(0), ca.poly(k).row(0) + n, coeffs[k].data());
    c.ntt(0).inverse(coeffs[k].data());
  });
  parallelFor(size * (level + 1), n * 24, [&](size_t task) {
    const size_t k = task / (level + 1), i = task % (level + 1);
    uint64_t* row = outPolys[k]->row(i);
    if (i == 0) {
      std::copy(ca.poly(k).row(0), ca.poly(k).row(0) + n, row);
      return;
    }
    const Modulus& m = c.modulus(i);
    const uint64_t q = m.value();
    const uint64_t* src = coeffs[k].data();
    for (size_t j = 0; j < n; ++j) {
      // Centred lift of the residue modulo q_0.
      const uint64_t x = src[j];
      // With q0 = 97, a residue of 90 is above 48, so it stands for -7 and becomes q_i - 7; a
      // residue of 40 stays 40.
      row[j] = x <= q0 / 2 ? reduce64(x, m) : negMod(reduce64(q0 - x, m), q);
    }
    c.ntt(i).forward(row);
  });
  // a is replaced only after every row has been written.
  a = std::move(out);
}

}  // namespace tilecrypt::engine
