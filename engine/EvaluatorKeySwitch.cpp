// Evaluator: hybrid key switching and relinearization.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <omp.h>

#include "engine/CpuFeatures.h"
#include "engine/Evaluator.h"
#include "engine/KernelsAvx2.h"
#include "engine/KernelsIfma.h"
#include "engine/Parallel.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

namespace {

// Partial sums of products of two 61-bit values stay below 2^127 for 32 terms.
constexpr size_t kLazyTerms = 32;

int maxBits(const CkksContext& c, size_t first, size_t last) {
  int b = 0;
  for (size_t i = first; i < last; ++i) b = std::max(b, c.modulus(i).bits());
  return b;
}

// buf[t] -= count[t] * m mod p, for counts up to maxCount (buf[t] < p).
void subtractMultiples(uint64_t* buf, const uint8_t* count, uint64_t m, size_t maxCount, uint64_t p, size_t n) {
  if (maxCount > 255) throw std::logic_error("key switching: more than 255 residues in one conversion");
  uint64_t table[256];
  table[0] = 0;
  for (size_t c = 1; c <= maxCount; ++c) table[c] = addMod(table[c - 1], m, p);
  for (size_t t = 0; t < n; ++t) buf[t] = subMod(buf[t], table[count[t]], p);
}

// out[t] = sum_i src[i][t] * m[i] - count[t] * sub mod p (portable): the
// count term centres a fast base conversion in the same pass.
void dotConstPortable(const uint64_t* const* src, const uint64_t* m, size_t terms, const uint8_t* count,
                      uint64_t sub, uint64_t* out, size_t n, const Modulus& mod) {
  const uint64_t q = mod.value();
  if (terms == 1) {
    // One residue: its count is 0 or 1.
    const ShoupConst w(m[0], q);
    const uint64_t* s0 = src[0];
    for (size_t t = 0; t < n; ++t) out[t] = subMod(mulShoup(reduce64(s0[t], mod), w, q), count[t] ? sub : 0, q);
    return;
  }
  const uint64_t negSub = negMod(sub, q);
  for (size_t t = 0; t < n; ++t) {
    uint64_t r = 0;
    for (size_t i0 = 0; i0 < terms; i0 += kLazyTerms) {
      u128 acc = r;
      if (i0 == 0) acc += static_cast<u128>(count[t]) * negSub;
      const size_t i1 = std::min(terms, i0 + kLazyTerms);
      for (size_t i = i0; i < i1; ++i) acc += static_cast<u128>(src[i][t]) * m[i];
      r = reduce128(acc, mod);
    }
    out[t] = r;
  }
}

// out[t] = sum_i src[i][t] * m[i] - count[t] * sub mod p, vector kernel
// when possible; count[t] is at most terms.
void dotConstCentred(const CkksContext& c, size_t prime, const uint64_t* const* src, int srcBits, const uint64_t* m,
                     size_t terms, const uint8_t* count, uint64_t sub, uint64_t* out, size_t n, bool vec) {
  const ifma::Reducer& red = c.reducer(prime);
  if (vec && red.p && terms <= 16) {
    if (ifma::fits(red, srcBits, terms)) {
      ifma::dotConst(src, m, nullptr, terms, false, out, n, red);
      subtractMultiples(out, count, sub, terms, c.modulus(prime).value(), n);
      return;
    }
    if (ifma::fits(red, 32, 2 * terms)) {
      uint64_t high[16];
      const Modulus& mod = c.modulus(prime);
      const uint64_t two32 = reduce64(uint64_t{1} << 32, mod);
      for (size_t i = 0; i < terms; ++i) high[i] = mulMod(m[i], two32, mod);
      ifma::dotConst(src, m, high, terms, true, out, n, red);
      subtractMultiples(out, count, sub, terms, mod.value(), n);
      return;
    }
  }
  const uint64_t p = c.modulus(prime).value();
  if (p < avx2::kMaxFmaModulus && useAvx2FmaKernels()) {
    avx2::dotConst(src, srcBits, m, terms, out, n, p);
    subtractMultiples(out, count, sub, terms, p, n);
    return;
  }
  dotConstPortable(src, m, terms, count, sub, out, n, c.modulus(prime));
}

// Per-thread room for the uniform parts of a key that holds them as a seed.
std::vector<RnsPoly>& expandedUniform() {
  thread_local std::vector<RnsPoly> parts;
  return parts;
}

// o0/o1[offset, offset + len) = sum over digits of src[dg][0, len) times
// key digit dg at [offset, offset + len), on key-basis prime `prime`.
void accumulateRow(const CkksContext& c, size_t prime, const uint64_t* const* src, const KeySwitchKey& key,
                   const std::vector<RnsPoly>& uniform, size_t digits, size_t offset, size_t len, uint64_t* o0,
                   uint64_t* o1, bool vec) {
  const Modulus& m = c.modulus(prime);
  std::vector<const uint64_t*> x(digits), kb(digits), ka(digits);
  for (size_t dg = 0; dg < digits; ++dg) {
    x[dg] = src[dg];
    kb[dg] = key.b(dg).row(prime) + offset;
    ka[dg] = uniform[dg].row(prime) + offset;
  }
  o0 += offset;
  o1 += offset;
  const ifma::Reducer& red = c.reducer(prime);
  if (vec && red.p && ifma::fits(red, red.bits, digits)) {
    ifma::dotPairs(x.data(), kb.data(), ka.data(), digits, o0, o1, len, red);
    return;
  }
  if (m.value() < avx2::kMaxFmaModulus && useAvx2FmaKernels()) {
    avx2::dotPairs(x.data(), kb.data(), ka.data(), digits, o0, o1, len, m.value());
    return;
  }
  for (size_t t = 0; t < len; ++t) {
    u128 acc0 = 0, acc1 = 0;
    uint64_t part0 = 0, part1 = 0;
    for (size_t dg = 0; dg < digits; ++dg) {
      const uint64_t xv = x[dg][t];
      acc0 += static_cast<u128>(xv) * kb[dg][t];
      acc1 += static_cast<u128>(xv) * ka[dg][t];
      if ((dg + 1) % kLazyTerms == 0) {
        part0 = addMod(part0, reduce128(acc0, m), m.value());
        part1 = addMod(part1, reduce128(acc1, m), m.value());
        acc0 = acc1 = 0;
      }
    }
    o0[t] = addMod(part0, reduce128(acc0, m), m.value());
    o1[t] = addMod(part1, reduce128(acc1, m), m.value());
  }
}

// The digits of a polynomial at a level, raised one (row, digit) pair at a
// time to the rows of the extended basis (the level's primes, then the
// special primes). Construction takes the coefficient form of the input,
// each row multiplied by the inverse punctured product of its digit, into
// scratch slot 1 of the calling thread.
class DigitRaiser {
 public:
  DigitRaiser(const CkksContext& c, size_t level, const uint64_t* const* d, bool vec)
      : c_(c), ld_(c.level(level)), n_(c.polyDegree()), alpha_(c.alpha()), dataRows_(level + 1), vec_(vec) {
    uint64_t* Y = threadScratch(1, dataRows_ * n_);
    parallelFor(dataRows_, n_ * 16, [&](size_t i) {
      uint64_t* y = Y + i * n_;
      std::copy(d[i], d[i] + n_, y);
      c.ntt(i).inverse(y);
      const size_t dg = i / alpha_;
      const ShoupConst& inv = ld_.modUp[dg].from().invPunctured(i - dg * alpha_);
      const uint64_t q = c.modulus(i).value();
      for (size_t t = 0; t < n_; ++t) y[t] = mulShoup(y[t], inv.value, inv.shoup, q);
    });
    y_ = Y;
    // Per coefficient, how many of a digit's residues lie above half their
    // prime: counting those as negative centres the raised digit, so that
    // its error against the exact digit is symmetric around zero.
    const size_t digits = ld_.digits;
    above_ = threadScratchOf<uint8_t>(0, digits * n_);
    std::fill(above_, above_ + digits * n_, uint8_t{0});
    parallelFor(digits, n_ * alpha_ * 2, [&](size_t dg) {
      uint8_t* a = above_ + dg * n_;
      for (size_t i = dg * alpha_; i < std::min(dataRows_, dg * alpha_ + alpha_); ++i) {
        const uint64_t half = c.modulus(i).value() / 2;
        const uint64_t* y = Y + i * n_;
        for (size_t t = 0; t < n_; ++t) a[t] = static_cast<uint8_t>(a[t] + (y[t] > half));
      }
    });
  }
  size_t primeOfRow(size_t r) const { return r < dataRows_ ? r : c_.levelCount() + (r - dataRows_); }
  bool ownsRow(size_t dg, size_t r) const { return r >= dg * alpha_ && r < std::min(dataRows_, dg * alpha_ + alpha_); }
  // Digit dg raised to row r, in NTT form.
  void raise(size_t r, size_t dg, uint64_t* buf) const {
    const size_t prime = primeOfRow(r);
    const size_t start = dg * alpha_, end = std::min(dataRows_, start + alpha_);
    const size_t width = end - start;
    const size_t target = r < dataRows_ ? (r < start ? r : r - width) : (dataRows_ - width) + (r - dataRows_);
    std::vector<const uint64_t*> ys(width);
    for (size_t i = 0; i < width; ++i) ys[i] = y_ + (start + i) * n_;
    const uint64_t* row = ld_.modUp[dg].matrixRow(target);
    // Each residue above half its prime stands for itself minus that prime:
    // the digit's modulus Q_d is subtracted once for each.
    const Modulus& pm = c_.modulus(prime);
    const uint64_t qd = mulMod(row[0], reduce64(c_.modulus(start).value(), pm), pm);
    dotConstCentred(c_, prime, ys.data(), maxBits(c_, start, end), row, width, above_ + dg * n_, qd, buf,
                    n_, vec_);
    c_.ntt(prime).forward(buf);
  }

 private:
  const CkksContext& c_;
  const LevelData& ld_;
  size_t n_, alpha_, dataRows_;
  bool vec_;
  const uint64_t* y_ = nullptr;
  // In the constructing thread's byte scratch slot 0.
  uint8_t* above_ = nullptr;
};

}  // namespace

void Evaluator::keySwitch(const RnsPoly& d, size_t level, const KeySwitchKey& key, RnsPoly& out0,
                          RnsPoly& out1) const {
  const CkksContext& c = *ctx_;
  if (level > c.topLevel() || d.rows() != level + 1 || d.degree() != c.polyDegree() || !d.isNtt()) {
    throw std::invalid_argument("key switching input does not match the level");
  }
  key.checkValid(c);
  std::vector<const uint64_t*> in(level + 1);
  for (size_t i = 0; i <= level; ++i) in[i] = d.row(i);
  RnsPoly r0(c.polyDegree(), level + 1), r1(c.polyDegree(), level + 1);
  std::vector<uint64_t*> o0(level + 1), o1(level + 1);
  for (size_t i = 0; i <= level; ++i) {
    o0[i] = r0.row(i);
    o1[i] = r1.row(i);
  }
  keySwitchCore(in.data(), level, key, o0.data(), o1.data(), false, false);
  out0 = std::move(r0);
  out1 = std::move(r1);
}

void Evaluator::keySwitchCore(const uint64_t* const* d, size_t level, const KeySwitchKey& key, uint64_t* const* out0,
                              uint64_t* const* out1, bool add0, bool add1) const {
  const CkksContext& c = *ctx_;
  if (c.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  const LevelData& ld = c.level(level);
  const size_t n = c.polyDegree();
  const size_t k = c.specialCount();
  const size_t digits = ld.digits;
  const size_t dataRows = level + 1;
  const size_t extRows = dataRows + k;
  const bool vec = useIfmaKernels();

  // 1. Coefficient form of d, prepared for the mod-up of its digits.
  const DigitRaiser dr(c, level, d, vec);
  auto primeOfRow = [&](size_t r) { return dr.primeOfRow(r); };
  auto ownsRow = [&](size_t dg, size_t r) { return dr.ownsRow(dg, r); };
  auto raise = [&](size_t r, size_t dg, uint64_t* buf) { dr.raise(r, dg, buf); };

  // 2. For each row of the extended basis: raise every digit to it (NTT
  //    form), multiply by the key and accumulate.
  uint64_t* ext0 = threadScratch(2, extRows * n);
  uint64_t* ext1 = threadScratch(3, extRows * n);
  const std::vector<RnsPoly>& uniform = key.uniformParts(c, expandedUniform());
  auto accumulate = [&](size_t r, const uint64_t* const* src, size_t offset, size_t len) {
    std::vector<const uint64_t*> at(digits);
    for (size_t dg = 0; dg < digits; ++dg) at[dg] = src[dg] + offset;
    accumulateRow(c, primeOfRow(r), at.data(), key, uniform, digits, offset, len, ext0 + r * n, ext1 + r * n, vec);
  };
  if (shouldParallelize(extRows, n * digits * 24) && omp_get_max_threads() > 2) {
    // Many threads: raise (row, digit) pairs in parallel into one buffer,
    // then accumulate row blocks in parallel; balances better than rows alone.
    uint64_t* raised = threadScratch(8, digits * extRows * n);
    std::vector<std::pair<size_t, size_t>> tasks;
    for (size_t r = 0; r < extRows; ++r) {
      for (size_t dg = 0; dg < digits; ++dg) {
        if (!ownsRow(dg, r)) tasks.emplace_back(r, dg);
      }
    }
    parallelFor(tasks.size(), n * 24, [&](size_t t) {
      const auto [r, dg] = tasks[t];
      raise(r, dg, raised + (dg * extRows + r) * n);
    });
    const size_t blocks = std::max<size_t>(1, std::min<size_t>(16, n / 1024));
    const size_t blockLen = n / blocks;
    parallelFor(extRows * blocks, blockLen * digits * 8, [&](size_t t) {
      const size_t r = t / blocks, b = t % blocks;
      std::vector<const uint64_t*> src(digits);
      for (size_t dg = 0; dg < digits; ++dg) src[dg] = ownsRow(dg, r) ? d[r] : raised + (dg * extRows + r) * n;
      accumulate(r, src.data(), b * blockLen, blockLen);
    });
  } else {
    // Few threads: one row at a time, raised digits stay in cache.
    parallelFor(extRows, n * digits * 24, [&](size_t r) {
      uint64_t* bufs = threadScratch(4, digits * n);
      std::vector<const uint64_t*> src(digits);
      for (size_t dg = 0; dg < digits; ++dg) {
        if (ownsRow(dg, r)) {
          src[dg] = d[r];
        } else {
          raise(r, dg, bufs + dg * n);
          src[dg] = bufs + dg * n;
        }
      }
      accumulate(r, src.data(), 0, n);
    });
  }

  modDown(ext0, ext1, level, out0, out1, add0, add1);
}

void Evaluator::decompose(const uint64_t* const* d, size_t level, uint64_t* raised) const {
  const CkksContext& c = *ctx_;
  if (c.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  const size_t n = c.polyDegree();
  const size_t digits = c.level(level).digits;
  const size_t extRows = level + 1 + c.specialCount();
  const DigitRaiser dr(c, level, d, useIfmaKernels());
  parallelFor(digits * extRows, n * 24, [&](size_t t) {
    const size_t dg = t / extRows, r = t % extRows;
    uint64_t* out = raised + t * n;
    if (dr.ownsRow(dg, r)) std::copy(d[r], d[r] + n, out);
    else dr.raise(r, dg, out);
  });
}

void Evaluator::keySwitchDecomposed(const uint64_t* raised, const uint32_t* perm, size_t level,
                                    const KeySwitchKey& key, uint64_t* const* out0, uint64_t* const* out1, bool add0,
                                    bool add1) const {
  const size_t extRows = level + 1 + ctx_->specialCount();
  uint64_t* ext0 = threadScratch(2, extRows * ctx_->polyDegree());
  uint64_t* ext1 = threadScratch(3, extRows * ctx_->polyDegree());
  keySwitchDecomposedExtended(raised, perm, level, key, ext0, ext1);
  modDown(ext0, ext1, level, out0, out1, add0, add1);
}

void Evaluator::keySwitchDecomposedExtended(const uint64_t* raised, const uint32_t* perm, size_t level,
                                            const KeySwitchKey& key, uint64_t* ext0, uint64_t* ext1) const {
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  const size_t L = c.levelCount();
  const size_t digits = c.level(level).digits;
  const size_t dataRows = level + 1;
  const size_t extRows = dataRows + c.specialCount();
  const bool vec = useIfmaKernels();
  const std::vector<RnsPoly>& uniform = key.uniformParts(c, expandedUniform());
  const size_t blocks = std::max<size_t>(1, std::min<size_t>(16, n / 1024));
  const size_t blockLen = n / blocks;
  parallelFor(extRows * blocks, blockLen * digits * 8, [&](size_t t) {
    const size_t r = t / blocks, offset = (t % blocks) * blockLen;
    const size_t prime = r < dataRows ? r : L + (r - dataRows);
    std::vector<const uint64_t*> src(digits);
    uint64_t* gathered = perm ? threadScratch(4, digits * blockLen) : nullptr;
    for (size_t dg = 0; dg < digits; ++dg) {
      const uint64_t* row = raised + (dg * extRows + r) * n;
      if (!perm) {
        src[dg] = row + offset;
        continue;
      }
      uint64_t* g = gathered + dg * blockLen;
      for (size_t i = 0; i < blockLen; ++i) g[i] = row[perm[offset + i]];
      src[dg] = g;
    }
    accumulateRow(c, prime, src.data(), key, uniform, digits, offset, blockLen, ext0 + r * n, ext1 + r * n, vec);
  });
}

void Evaluator::modDown(const uint64_t* ext0, const uint64_t* ext1, size_t level, uint64_t* const* out0,
                        uint64_t* const* out1, bool add0, bool add1) const {
  const CkksContext& c = *ctx_;
  const LevelData& ld = c.level(level);
  const size_t n = c.polyDegree();
  const size_t L = c.levelCount();
  const size_t k = c.specialCount();
  const size_t dataRows = level + 1;
  const bool vec = useIfmaKernels();
  // Divide by P: out = (ext - [ext]_P lifted to the data primes) * P^-1.
  const BaseConverter& down = ld.modDown;
  const RnsBase& pBase = down.from();
  const size_t polys = ext1 != nullptr ? 2 : 1;
  uint64_t* Yp = threadScratch(5, 2 * k * n);
  parallelFor(polys * k, n * 16, [&](size_t task) {
    const size_t which = task / k, j = task % k;
    const uint64_t* src = (which == 0 ? ext0 : ext1) + (dataRows + j) * n;
    uint64_t* y = Yp + task * n;
    std::copy(src, src + n, y);
    c.ntt(L + j).inverse(y);
    const ShoupConst& inv = pBase.invPunctured(j);
    const uint64_t q = pBase[j].value();
    for (size_t t = 0; t < n; ++t) y[t] = mulShoup(y[t], inv.value, inv.shoup, q);
  });
  // The fast conversion of the y_j gives the remainder modulo P plus v * P,
  // v = floor(sum_j y_j / p_j); subtracting round(sum_j y_j / p_j) * P
  // instead leaves the centred remainder, so that the division by P rounds
  // exactly, whatever the number of special primes. The sum is taken in
  // double precision: it misses the nearest integer only within about
  // k * 2^-52 of a half, where either choice is as good.
  uint8_t* above = threadScratchOf<uint8_t>(1, 2 * n);
  parallelFor(polys, n * k * 4, [&](size_t which) {
    uint8_t* a = above + which * n;
    if (k == 1) {
      const uint64_t half = pBase[0].value() / 2;
      const uint64_t* y = Yp + which * n;
      for (size_t t = 0; t < n; ++t) a[t] = static_cast<uint8_t>(y[t] > half);
      return;
    }
    double* sum = threadScratchOf<double>(0, n);
    std::fill(sum, sum + n, 0.0);
    for (size_t j = 0; j < k; ++j) {
      const double inv = 1.0 / static_cast<double>(pBase[j].value());
      const uint64_t* y = Yp + (which * k + j) * n;
      for (size_t t = 0; t < n; ++t) sum[t] += static_cast<double>(y[t]) * inv;
    }
    for (size_t t = 0; t < n; ++t) a[t] = static_cast<uint8_t>(sum[t] + 0.5);
  });
  const int specialBits = maxBits(c, L, L + k);
  parallelFor(polys * dataRows, n * (k + 20), [&](size_t task) {
    const size_t which = task / dataRows, i = task % dataRows;
    const Modulus& m = c.modulus(i);
    std::vector<const uint64_t*> ys(k);
    for (size_t j = 0; j < k; ++j) ys[j] = Yp + (which * k + j) * n;
    uint64_t* buf = threadScratch(6, n);
    const uint64_t pModQ = mulMod(down.matrixRow(i)[0], reduce64(pBase[0].value(), m), m);
    dotConstCentred(c, i, ys.data(), specialBits, down.matrixRow(i), k, above + which * n, pModQ, buf, n,
                    vec);
    NttSteps steps;
    steps.subFrom = (which == 0 ? ext0 : ext1) + i * n;
    steps.mul = ld.invSpecialProduct[i];
    steps.out = which == 0 ? out0[i] : out1[i];
    steps.add = which == 0 ? add0 : add1;
    c.ntt(i).forward(buf, steps);
  });
}

void Evaluator::relinearize(Ciphertext& a, const RelinKeys& keys) const {
  a.checkValid(*ctx_);
  if (a.size() == 2) return;
  keys.key().checkValid(*ctx_);
  const size_t rows = a.level() + 1;
  std::vector<const uint64_t*> in(rows);
  std::vector<uint64_t*> o0(rows), o1(rows);
  RnsPoly& c0 = a.mutablePoly(0);
  RnsPoly& c1 = a.mutablePoly(1);
  const RnsPoly& c2 = a.poly(2);
  for (size_t i = 0; i < rows; ++i) {
    in[i] = c2.row(i);
    o0[i] = c0.row(i);
    o1[i] = c1.row(i);
  }
  keySwitchCore(in.data(), a.level(), keys.key(), o0.data(), o1.data(), true, true);
  a.resizePolys(2, &threadSparePoly());
}

}  // namespace tilecrypt::engine
