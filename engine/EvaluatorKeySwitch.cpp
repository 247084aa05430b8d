// Evaluator: hybrid key switching and relinearization.
#include <algorithm>
#include <stdexcept>

#include "engine/Evaluator.h"
#include "engine/Parallel.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

namespace {

// Partial sums of products of two 61-bit values stay below 2^127 for 32 terms.
constexpr size_t kLazyTerms = 32;

}  // namespace

void Evaluator::keySwitch(const RnsPoly& d, size_t level, const KeySwitchKey& key, RnsPoly& out0,
                          RnsPoly& out1) const {
  const CkksContext& c = *ctx_;
  if (c.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  key.checkValid(c);
  if (level > c.topLevel() || d.rows() != level + 1 || d.degree() != c.polyDegree() || !d.isNtt()) {
    throw std::invalid_argument("key switching input does not match the level");
  }
  const LevelData& ld = c.level(level);
  const size_t n = c.polyDegree();
  const size_t L = c.levelCount();
  const size_t k = c.specialCount();
  const size_t alpha = c.alpha();
  const size_t digits = ld.digits;
  const size_t dataRows = level + 1;
  const size_t extRows = dataRows + k;

  // 1. Coefficient form of d, each row multiplied by the inverse punctured
  //    product of its digit: the prepared input of the digit's mod-up.
  uint64_t* Y = threadScratch(1, dataRows * n);
  parallelFor(dataRows, n * 16, [&](size_t i) {
    uint64_t* y = Y + i * n;
    std::copy(d.row(i), d.row(i) + n, y);
    c.ntt(i).inverse(y);
    const size_t dg = i / alpha;
    const ShoupConst& inv = ld.modUp[dg].from().invPunctured(i - dg * alpha);
    const uint64_t q = c.modulus(i).value();
    for (size_t t = 0; t < n; ++t) y[t] = mulShoup(y[t], inv.value, inv.shoup, q);
  });

  // 2. For each row of the extended basis: raise every digit to it (NTT
  //    form), multiply by the key and accumulate lazily in 128 bits.
  uint64_t* ext0 = threadScratch(2, extRows * n);
  uint64_t* ext1 = threadScratch(3, extRows * n);
  parallelFor(extRows, n * digits * 24, [&](size_t r) {
    const size_t prime = r < dataRows ? r : L + (r - dataRows);
    const Modulus& m = c.modulus(prime);
    const NttTables& ntt = c.ntt(prime);
    uint64_t* bufs = threadScratch(4, digits * n);
    std::vector<const uint64_t*> src(digits);
    for (size_t dg = 0; dg < digits; ++dg) {
      const size_t start = dg * alpha, end = std::min(dataRows, start + alpha);
      if (r >= start && r < end) {
        src[dg] = d.row(r);
        continue;
      }
      const size_t width = end - start;
      const size_t target = r < dataRows ? (r < start ? r : r - width) : (dataRows - width) + (r - dataRows);
      const uint64_t* mrow = ld.modUp[dg].matrixRow(target);
      uint64_t* buf = bufs + dg * n;
      const uint64_t* y0 = Y + start * n;
      if (width == 1) {
        const uint64_t w = mrow[0];
        for (size_t t = 0; t < n; ++t) buf[t] = mulMod(y0[t], w, m);
      } else {
        for (size_t t = 0; t < n; ++t) {
          u128 acc = 0;
          for (size_t i = 0; i < width; ++i) acc += static_cast<u128>(y0[i * n + t]) * mrow[i];
          buf[t] = reduce128(acc, m);
        }
      }
      ntt.forward(buf);
      src[dg] = buf;
    }
    uint64_t* o0 = ext0 + r * n;
    uint64_t* o1 = ext1 + r * n;
    for (size_t t = 0; t < n; ++t) {
      u128 acc0 = 0, acc1 = 0;
      uint64_t part0 = 0, part1 = 0;
      for (size_t dg = 0; dg < digits; ++dg) {
        const uint64_t x = src[dg][t];
        acc0 += static_cast<u128>(x) * key.b(dg).row(prime)[t];
        acc1 += static_cast<u128>(x) * key.a(dg).row(prime)[t];
        if ((dg + 1) % kLazyTerms == 0) {
          part0 = addMod(part0, reduce128(acc0, m), m.value());
          part1 = addMod(part1, reduce128(acc1, m), m.value());
          acc0 = acc1 = 0;
        }
      }
      o0[t] = addMod(part0, reduce128(acc0, m), m.value());
      o1[t] = addMod(part1, reduce128(acc1, m), m.value());
    }
  });

  // 3. Divide by P: out = (ext - [ext]_P lifted to the data primes) * P^-1.
  const BaseConverter& down = ld.modDown;
  const RnsBase& pBase = down.from();
  uint64_t* Yp = threadScratch(5, 2 * k * n);
  parallelFor(2 * k, n * 16, [&](size_t task) {
    const size_t which = task / k, j = task % k;
    const uint64_t* src = (which == 0 ? ext0 : ext1) + (dataRows + j) * n;
    uint64_t* y = Yp + task * n;
    std::copy(src, src + n, y);
    c.ntt(L + j).inverse(y);
    const ShoupConst& inv = pBase.invPunctured(j);
    const uint64_t q = pBase[j].value();
    for (size_t t = 0; t < n; ++t) y[t] = mulShoup(y[t], inv.value, inv.shoup, q);
  });
  out0.resize(n, dataRows);
  out1.resize(n, dataRows);
  out0.setNtt(true);
  out1.setNtt(true);
  parallelFor(2 * dataRows, n * (k + 20), [&](size_t task) {
    const size_t which = task / dataRows, i = task % dataRows;
    const Modulus& m = c.modulus(i);
    const uint64_t q = m.value();
    const uint64_t* mrow = down.matrixRow(i);
    const uint64_t* y = Yp + which * k * n;
    uint64_t* buf = threadScratch(6, n);
    for (size_t t = 0; t < n; ++t) {
      u128 acc = 0;
      for (size_t j = 0; j < k; ++j) acc += static_cast<u128>(y[j * n + t]) * mrow[j];
      buf[t] = reduce128(acc, m);
    }
    c.ntt(i).forward(buf);
    const uint64_t* e = (which == 0 ? ext0 : ext1) + i * n;
    uint64_t* o = (which == 0 ? out0 : out1).row(i);
    const ShoupConst& inv = ld.invSpecialProduct[i];
    for (size_t t = 0; t < n; ++t) o[t] = mulShoup(e[t] + q - buf[t], inv.value, inv.shoup, q);
  });
}

void Evaluator::relinearize(Ciphertext& a, const RelinKeys& keys) const {
  a.checkValid(*ctx_);
  if (a.size() == 2) return;
  keys.key().checkValid(*ctx_);
  RnsPoly u0, u1;
  keySwitch(a.poly(2), a.level(), keys.key(), u0, u1);
  const auto primes = [&] {
    std::vector<size_t> v(a.level() + 1);
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }();
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  RnsPoly* c0 = &a.mutablePoly(0);
  RnsPoly* c1 = &a.mutablePoly(1);
  parallelFor(primes.size(), n * 2, [&](size_t i) {
    const uint64_t q = c.modulus(i).value();
    uint64_t* x0 = c0->row(i);
    uint64_t* x1 = c1->row(i);
    const uint64_t* y0 = u0.row(i);
    const uint64_t* y1 = u1.row(i);
    for (size_t t = 0; t < n; ++t) {
      x0[t] = addMod(x0[t], y0[t], q);
      x1[t] = addMod(x1[t], y1[t], q);
    }
  });
  a.resizePolys(2);
}

}  // namespace tilecrypt::engine
