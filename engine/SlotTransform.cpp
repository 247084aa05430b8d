/*
 * Builds and evaluates slot-wise linear maps stored as generalized diagonals, keyed by offset in
 * [0, slots). DiagonalMatrix products and application work offset by offset. embeddingStages emits
 * three-diagonal butterfly stages, and mergeStages multiplies runs of them into fewer, denser
 * matrices. LinearTransform::layout splits a matrix's offsets into baby and giant steps, and the
 * constructor, stepsOf and rotationSteps all derive their rotations from it, so keys made from
 * stepsOf match what apply uses. The constructor encodes the pre-rotated diagonals once; apply
 * passes them to the evaluator's hoisted rotate-and-sum and then rescales.
 */
#include "engine/SlotTransform.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "engine/Parallel.h"
#include "engine/PolyOps.h"

namespace tilecrypt::engine {

namespace {

// C++ % keeps the dividend's sign, so -3 with n = 8 gives -3, which is lifted to 5.
size_t reduceOffset(long offset, size_t n) {
  long r = offset % static_cast<long>(n);
  if (r < 0) r += static_cast<long>(n);
  return static_cast<size_t>(r);
}

}  // namespace

DiagonalMatrix DiagonalMatrix::scalar(size_t slots, std::complex<double> value) {
  DiagonalMatrix m(slots);
  m.diagonal(0).assign(slots, value);
  return m;
}

// std::map insertions move no nodes, so the returned reference stays valid while other diagonals
// are created; callers can add into a fresh zero diagonal directly.
ComplexVector& DiagonalMatrix::diagonal(long offset) {
  auto& d = diagonals_[reduceOffset(offset, slots_)];
  if (d.empty()) d.assign(slots_, 0.0);
  return d;
}

DiagonalMatrix DiagonalMatrix::operator*(const DiagonalMatrix& rhs) const {
  if (slots_ != rhs.slots_) throw std::invalid_argument("matrices of different sizes");
  DiagonalMatrix out(slots_);
  const size_t n = slots_;
  for (const auto& [ra, a] : diagonals_) {
    for (const auto& [rb, b] : rhs.diagonals_) {
      // With rhs applied first, row i reads (rhs v)[(i + ra) mod n], which contributes a[i] * b[(i
      // + ra) mod n] on offset ra + rb; sums that wrap past n land on the same reduced diagonal.
      ComplexVector& c = out.diagonal(static_cast<long>(ra + rb));
      for (size_t i = 0; i < n; ++i) c[i] += a[i] * b[(i + ra) % n];
    }
  }
  return out;
}

ComplexVector DiagonalMatrix::apply(const ComplexVector& v) const {
  const size_t n = slots_;
  if (v.size() != n) throw std::invalid_argument("vector size does not match the matrix");
  ComplexVector out(n, 0.0);
  for (const auto& [r, d] : diagonals_) {
    for (size_t i = 0; i < n; ++i) out[i] += d[i] * v[(i + r) % n];
  }
  return out;
}

std::vector<DiagonalMatrix> embeddingStages(size_t slots, bool inverse) {
  if (slots < 2 || (slots & (slots - 1)) != 0) throw std::invalid_argument("slot count must be a power of two >= 2");
  std::vector<DiagonalMatrix> stages;
  const long double pi = 3.141592653589793238462643383279502884L;
  for (size_t len = 2; len <= slots; len <<= 1) {
    const size_t h = len / 2;
    DiagonalMatrix m(slots);
    ComplexVector& d0 = m.diagonal(0);
    ComplexVector& dPlus = m.diagonal(static_cast<long>(h));
    // When len == slots, +h and -h are the same offset: both land in dPlus.
    ComplexVector& dMinus = m.diagonal(-static_cast<long>(h));
    // Only 5^k mod 4 len is kept, since the angle depends on nothing more: slots = 4 uses power 1
    // at len = 2, and powers 1 and 5 at len = 4.
    uint64_t power = 1;  // 5^k mod 4 len
    for (size_t k = 0; k < h; ++k) {
      // The angle is formed in long double, and only the cosine and sine are narrowed to double.
      const long double angle = 2 * pi * static_cast<long double>(power) / static_cast<long double>(4 * len);
      const std::complex<double> t(static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle)));
      for (size_t block = 0; block < slots; block += len) {
        const size_t i = block + k, j = block + k + h;
        if (!inverse) {
          // out[i] = v[i] + t v[j]; out[j] = v[i] - t v[j].
          d0[i] += 1.0;
          // From row i, v[j] lies at offset +h; from row j, v[i] lies at offset -h.
          dPlus[i] += t;
          // When dPlus and dMinus alias, i < h <= j keeps their writes on separate entries.
          dMinus[j] += 1.0;
          d0[j] += -t;
        } else {
          // v[i] = (out[i] + out[j]) / 2; v[j] = (out[i] - out[j]) / (2 t).
          const std::complex<double> inv = 0.5 / t;
          // Row i takes 0.5 on offsets 0 and +h; row j takes 0.5 / t on offset -h and its negative
          // on offset 0.
          d0[i] += 0.5;
          dPlus[i] += 0.5;
          dMinus[j] += inv;
          d0[j] += -inv;
        }
      }
      power = (power * 5) % (4 * len);
    }
    stages.push_back(std::move(m));
  }
  return stages;
}

std::vector<DiagonalMatrix> mergeStages(const std::vector<DiagonalMatrix>& stages, size_t layers) {
  if (layers == 0 || layers > stages.size()) throw std::invalid_argument("invalid number of transform layers");
  std::vector<DiagonalMatrix> out;
  size_t next = 0;
  for (size_t g = 0; g < layers; ++g) {
    // Each group takes the remaining stages divided by the remaining groups, so larger groups come
    // last: 5 stages in 2 layers give 2, then 3.
    const size_t count = (stages.size() - next) / (layers - g);
    DiagonalMatrix m = stages[next];
    // Later stages multiply on the left because they apply after the earlier ones.
    for (size_t s = 1; s < count; ++s) m = stages[next + s] * m;
    next += count;
    out.push_back(std::move(m));
  }
  return out;
}

LinearTransform::Layout LinearTransform::layout(const DiagonalMatrix& m) {
  const size_t n = m.slots();
  const auto& diags = m.diagonals();
  if (diags.empty()) throw std::invalid_argument("transform without diagonals");
  Layout l;
  // The common power-of-two unit of the offsets.
  size_t unit = n;
  for (const auto& [r, d] : diags) {
    // r & (~r + 1) isolates the lowest set bit (12 gives 4); unit stays n when only offset 0
    // exists.
    if (r != 0) unit = std::min(unit, r & (~r + 1));
  }
  l.unit = static_cast<long>(unit);
  const long count = static_cast<long>(n / unit);
  for (const auto& [r, d] : diags) {
    long j = static_cast<long>(r) / l.unit;
    // Offsets past half the range become negative j, so wrapped offsets sit next to small ones: n
    // = 16 with offsets {0, 4, 12} gives unit 4, count 4 and js {0, 1, -1}.
    if (j > count / 2) j -= count;
    l.js.push_back(j);
  }
  l.j0 = *std::min_element(l.js.begin(), l.js.end());
  const long span = *std::max_element(l.js.begin(), l.js.end()) - l.j0 + 1;
  // Baby count minimizing the rotations (hoisted baby steps count half).
  double best = 1e300;
  // Only powers of two are tried, and ties keep the smaller one. For js {0, 1, -1} with j0 = -1,
  // bs = 1 costs 0 + 3 = 3, while bs = 2 gives babies {0, 1} and giants {0, 1} and costs 2.5, so
  // bs = 2 wins.
  for (long b = 1; b <= span; b <<= 1) {
    std::set<long> babies, giants;
    for (long j : l.js) {
      babies.insert((j - l.j0) % b);
      giants.insert((j - l.j0) / b);
    }
    const double cost = 0.5 * static_cast<double>(babies.size() - 1) + static_cast<double>(giants.size());
    if (cost < best) {
      best = cost;
      l.bs = b;
    }
  }
  for (long j : l.js) {
    // j0 is one of the js, so baby 0 and giant 0 are always present.
    l.babies[(j - l.j0) % l.bs] = 0;
    l.giants[(j - l.j0) / l.bs] = 0;
  }
  size_t idx = 0;
  for (auto& [b, i] : l.babies) i = idx++;  // baby 0 first (ordered, b >= 0)
  idx = 0;
  for (auto& [g, i] : l.giants) i = idx++;
  return l;
}

std::vector<long> LinearTransform::stepsOf(const DiagonalMatrix& m) {
  const Layout l = layout(m);
  const long n = static_cast<long>(m.slots());
  std::set<long> steps;
  auto add = [&](long s) {
    // A step that is a multiple of n is the identity and is dropped; the set sorts the steps and
    // removes duplicates.
    const long r = ((s % n) + n) % n;
    if (r != 0) steps.insert(r);
  };
  for (const auto& [b, i] : l.babies) add(b * l.unit);
  for (const auto& [g, i] : l.giants) add((l.j0 + g * l.bs) * l.unit);
  return {steps.begin(), steps.end()};
}

LinearTransform::LinearTransform(const CkksEncoder& encoder, const DiagonalMatrix& m, size_t level, double divisor)
    : level_(level), slots_(m.slots()), divisor_(divisor) {
  // The negated form also rejects a NaN divisor.
  if (!(divisor >= 1) || !std::isfinite(divisor)) throw std::invalid_argument("transform divisor must be at least 1");
  const CkksContext& c = *encoder.context();
  if (m.slots() != c.slotCount()) throw std::invalid_argument("transform size does not match the slot count");
  if (level == 0 || level > c.topLevel()) throw std::invalid_argument("transform level outside the chain");
  const size_t n = slots_;
  const Layout l = layout(m);
  for (const auto& [b, i] : l.babies) babySteps_.push_back(b * l.unit);
  for (const auto& [g, i] : l.giants) giantSteps_.push_back((l.j0 + g * l.bs) * l.unit);
  plaintexts_.assign(giantSteps_.size(), {});
  const double scale = static_cast<double>(c.modulus(level).value()) / divisor;
  // Diagonals are encoded in parallel, then filed under their giant step.
  struct Task {
    size_t giant, baby;
    const ComplexVector* diagonal;
  };
  std::vector<Task> tasks;
  size_t k = 0;
  // Iterating the same map as layout() keeps k aligned with each diagonal's j.
  for (const auto& [r, d] : m.diagonals()) {
    const long j = l.js[k++];
    tasks.push_back({l.giants.at((j - l.j0) / l.bs), l.babies.at((j - l.j0) % l.bs), &d});
  }
  std::vector<RnsPoly> encoded(tasks.size());
  // Each task writes only its own entry of encoded. Filing into the giant groups happens
  // afterwards, in matrix order.
  parallelFor(tasks.size(), kParallelMinWork, [&](size_t t) {
    const ComplexVector& d = *tasks[t].diagonal;
    const long shift = giantSteps_[tasks[t].giant];
    // rot(d, -G)[i] = d[i - G].
    ComplexVector rotated(n);
    double largest = 0;
    for (size_t i = 0; i < n; ++i) {
      // Pre-rotating by -G cancels the giant rotation by G applied to the group sum in apply.
      rotated[i] = d[reduceOffset(static_cast<long>(i) - shift, n)];
      largest = std::max(largest, std::abs(rotated[i]));
    }
    // Coefficients stay below scale * max |d|: below 2^62, two primes of
    // the level recover them exactly for the special primes.
    if (!(largest * scale < 0x1p62)) throw std::invalid_argument("transform constants too large for their scale");
    Plaintext pt;
    encoder.encode(rotated, scale, level, pt);
    encoded[t] = extendToSpecialPrimes(c, pt.poly(), level);
  });
  for (size_t t = 0; t < tasks.size(); ++t) plaintexts_[tasks[t].giant].emplace_back(tasks[t].baby, std::move(encoded[t]));
}

std::vector<long> LinearTransform::rotationSteps() const {
  std::set<long> steps;
  const long n = static_cast<long>(slots_);
  for (long s : babySteps_) {
    const long r = ((s % n) + n) % n;
    if (r != 0) steps.insert(r);
  }
  for (long s : giantSteps_) {
    const long r = ((s % n) + n) % n;
    if (r != 0) steps.insert(r);
  }
  return {steps.begin(), steps.end()};
}

size_t LinearTransform::plaintextCount() const {
  size_t count = 0;
  for (const auto& g : plaintexts_) count += g.size();
  return count;
}

size_t LinearTransform::byteSize() const {
  size_t bytes = 0;
  for (const auto& g : plaintexts_) {
    for (const auto& [b, pt] : g) bytes += pt.wordCount() * sizeof(uint64_t);
  }
  return bytes;
}

void LinearTransform::apply(const Evaluator& eval, Ciphertext& a, const GaloisKeys& keys) const {
  const CkksContext& c = *eval.context();
  a.checkValid(c);
  if (plaintexts_.empty()) throw std::invalid_argument("empty linear transform");
  if (a.size() != 2) throw std::invalid_argument("linear transforms need a relinearized ciphertext");
  if (a.level() < level_) throw std::invalid_argument("ciphertext is below the transform's level");
  // Works on a copy, so a is replaced only once every step has succeeded.
  Ciphertext in = a;
  if (in.level() > level_) eval.dropToLevel(in, level_);
  std::vector<std::vector<Evaluator::HoistedTerm>> terms(plaintexts_.size());
  for (size_t g = 0; g < plaintexts_.size(); ++g) {
    for (const auto& [b, pt] : plaintexts_[g]) terms[g].push_back({b, &pt});
  }
  const double ptScale = static_cast<double>(c.modulus(level_).value()) / divisor_;
  Ciphertext out;
  // The plaintexts carry scale q_level / divisor, so after the rescale the intended scale is
  // in.scale / divisor, which is then set explicitly.
  eval.rotateSumHoisted(in, babySteps_, giantSteps_, terms, keys, in.scale() * ptScale, out);
  eval.rescale(out);
  out.setScale(in.scale() / divisor_);
  a = std::move(out);
}

}  // namespace tilecrypt::engine
