/*
 * Implements row-wise arithmetic on RNS polynomials. Every function walks rows by position i and
 * treats row i as residues modulo ctx.modulus(primes[i]), so a caller picks a basis with
 * levelPrimes, extendedPrimes or keyPrimes and passes that same list to every call on a
 * polynomial. The transforms and fromSigned set the polynomial's NTT flag; the arithmetic
 * functions leave it alone and assume their operands already share a form and a row layout. Most
 * loops go through parallelFor over rows, while sampleUniform and checkReduced run serially.
 */
#include "engine/PolyOps.h"

#include <stdexcept>

#include "engine/CpuFeatures.h"
#include "engine/KernelsAvx2.h"
#include "engine/KernelsIfma.h"
#include "engine/Parallel.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine::polyops {

std::vector<size_t> levelPrimes(size_t level) {
  std::vector<size_t> v(level + 1);
  for (size_t i = 0; i <= level; ++i) v[i] = i;
  return v;
}

// Special primes sit after all levelCount() ordinary primes, so with 4 levels, 2 special primes
// and level 1 the list is {0, 1, 4, 5}.
std::vector<size_t> extendedPrimes(const CkksContext& ctx, size_t level) {
  std::vector<size_t> v = levelPrimes(level);
  for (size_t j = 0; j < ctx.specialCount(); ++j) v.push_back(ctx.levelCount() + j);
  return v;
}

std::vector<size_t> keyPrimes(const CkksContext& ctx) { return extendedPrimes(ctx, ctx.topLevel()); }

void forwardNtt(const CkksContext& ctx, RnsPoly& p, const std::vector<size_t>& primes) {
  const size_t n = p.degree();
  // The second parallelFor argument grows with the work per row and is larger here than for the
  // elementwise loops below, because a transform costs more per value.
  parallelFor(primes.size(), n * 16, [&](size_t i) { ctx.ntt(primes[i]).forward(p.row(i)); });
  p.setNtt(true);
}

void inverseNtt(const CkksContext& ctx, RnsPoly& p, const std::vector<size_t>& primes) {
  const size_t n = p.degree();
  parallelFor(primes.size(), n * 16, [&](size_t i) { ctx.ntt(primes[i]).inverse(p.row(i)); });
  p.setNtt(false);
}

void sampleUniform(const CkksContext& ctx, Prng& prng, RnsPoly& p, const std::vector<size_t>& primes) {
  // The loop runs serially because a Prng is not thread-safe, and drawing rows in a fixed order
  // keeps the output reproducible from a given seed.
  for (size_t i = 0; i < primes.size(); ++i) {
    sampleUniformMod(prng, ctx.modulus(primes[i]).value(), p.row(i), p.degree());
  }
  // No transform is applied: uniform values are already uniform in the NTT domain, so the flag is
  // only set.
  p.setNtt(true);
}

void fromSigned(const CkksContext& ctx, const int64_t* coeffs, RnsPoly& p,
                const std::vector<size_t>& primes) {
  const size_t n = p.degree();
  parallelFor(primes.size(), n, [&](size_t i) {
    const Modulus& m = ctx.modulus(primes[i]);
    const uint64_t q = m.value();
    uint64_t* r = p.row(i);
    for (size_t c = 0; c < n; ++c) {
      int64_t v = coeffs[c];
      // Small values: |v| < q.
      r[c] = v >= 0 ? static_cast<uint64_t>(v) : q - static_cast<uint64_t>(-v);
      if (r[c] >= q) r[c] = fromSigned(v, m);
    }
  });
  p.setNtt(false);
}

void addInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n, [&](size_t i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    uint64_t* x = a.row(i);
    const uint64_t* y = b.row(i);
    for (size_t c = 0; c < n; ++c) x[c] = addMod(x[c], y[c], q);
  });
}

void subInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n, [&](size_t i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    uint64_t* x = a.row(i);
    const uint64_t* y = b.row(i);
    for (size_t c = 0; c < n; ++c) x[c] = subMod(x[c], y[c], q);
  });
}

void negateInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n, [&](size_t i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    uint64_t* x = a.row(i);
    for (size_t c = 0; c < n; ++c) x[c] = negMod(x[c], q);
  });
}

void mulRow(const CkksContext& ctx, size_t prime, const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n) {
  const Modulus& m = ctx.modulus(prime);
  const ifma::Reducer& red = ctx.reducer(prime);
  // Tries the IFMA kernel first, then the AVX2 FMA kernel for moduli below its limit, then a
  // scalar loop. Each path writes out[c] only from x[c] and y[c], which is why out may alias an
  // input.
  if (useIfmaKernels() && red.p && ifma::fits(red, red.bits, 1)) {
    ifma::mulMod(x, y, out, n, red);
    return;
  }
  if (m.value() < avx2::kMaxFmaModulus && useAvx2FmaKernels()) {
    avx2::mulMod(x, y, out, n, m.value());
    return;
  }
  for (size_t c = 0; c < n; ++c) out[c] = mulMod(x[c], y[c], m);
}

void mulInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  // a.row(i) is passed as both an input and the output, which relies on that aliasing rule of
  // mulRow.
  parallelFor(primes.size(), n * 4, [&](size_t i) { mulRow(ctx, primes[i], a.row(i), b.row(i), a.row(i), n); });
}

void mulAddInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const RnsPoly& c,
                   const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n * 4, [&](size_t i) {
    const Modulus& m = ctx.modulus(primes[i]);
    const uint64_t q = m.value();
    uint64_t* x = a.row(i);
    const uint64_t* y = b.row(i);
    const uint64_t* z = c.row(i);
    for (size_t t = 0; t < n; ++t) x[t] = addMod(x[t], mulMod(y[t], z[t], m), q);
  });
}

void mulScalarInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<uint64_t>& constants,
                      const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n * 2, [&](size_t i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    // The Shoup constant is computed once per row and reused for all n multiplications. constants
    // is indexed by row position, not by prime index.
    const ShoupConst w(constants[i], q);
    uint64_t* x = a.row(i);
    for (size_t c = 0; c < n; ++c) x[c] = mulShoup(x[c], w.value, w.shoup, q);
  });
}

void addScalarInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<uint64_t>& constants,
                      const std::vector<size_t>& primes) {
  const size_t n = a.degree();
  parallelFor(primes.size(), n, [&](size_t i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    const uint64_t v = constants[i];
    uint64_t* x = a.row(i);
    for (size_t c = 0; c < n; ++c) x[c] = addMod(x[c], v, q);
  });
}

void permute(const RnsPoly& in, RnsPoly& out, const std::vector<uint32_t>& perm, size_t rows) {
  const size_t n = in.degree();
  parallelFor(rows, n, [&](size_t i) {
    const uint64_t* x = in.row(i);
    uint64_t* y = out.row(i);
    // out must be a different polynomial from in; otherwise a write to y[c] could overwrite a
    // value that a later perm index still has to read.
    for (size_t c = 0; c < n; ++c) y[c] = x[perm[c]];
  });
}

void checkReduced(const CkksContext& ctx, const RnsPoly& p, const std::vector<size_t>& primes) {
  for (size_t i = 0; i < primes.size(); ++i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    const uint64_t* x = p.row(i);
    uint64_t bad = 0;
    // The flag is ORed over the whole row instead of exiting early, and the first row holding an
    // out-of-range value throws.
    for (size_t c = 0; c < p.degree(); ++c) bad |= (x[c] >= q);
    if (bad) throw std::runtime_error("polynomial value out of range for its modulus");
  }
}

}  // namespace tilecrypt::engine::polyops
