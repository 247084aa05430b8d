/*
 * Carries out BGV operations on ciphertexts held in RNS evaluation form: modulus switching, hybrid
 * key switching, relinearization, additions and products with ciphertexts, plaintexts and
 * constants, automorphisms and slot rotations. Key switching runs in three steps that share
 * per-thread buffers: decompose lifts each digit of a polynomial to the extended basis,
 * innerProduct multiplies the digits with the key rows, and modDown divides the result by the
 * special modulus. Every public operation first checks its predicted log2 noise with checkFits and
 * only then changes the ciphertext. Plaintext scaling left over by divisions is tracked in the
 * ciphertext's factor modulo t. Rotation masks are cached per evaluator under a mutex.
 */
#include "engine/bgv/BgvEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/KernelsAvx2.h"
#include "engine/Parallel.h"
#include "engine/bgv/BgvInternal.h"

namespace tilecrypt::engine::bgv {

using namespace detail;

namespace {

// Bits kept between the noise estimate and half the modulus.
constexpr double kMarginBits = 2.0;
// Rotation masks kept per evaluator.
constexpr size_t kMaxRotationMasks = 256;

// Slots 0 to 3 are separate per-thread buffers that only grow, never shrink. Callers use a
// different slot for each buffer that is live at the same time, for example slot 0 on the calling
// thread and slot 1 inside a parallelFor body, so a body that runs on the calling thread does not
// overwrite the outer buffer. The contents are not kept between uses.
uint64_t* bgvScratch(int slot, size_t words) {
  thread_local std::vector<uint64_t> buffers[4];
  std::vector<uint64_t>& b = buffers[slot];
  if (b.size() < words) b.resize(words);
  return b.data();
}

// out[j] = (x[j] + c[j] * w - shift) mod q for x[j] < 2^50 (not reduced
// modulo q), c[j] < q, w and shift < q.
void shiftedMulAdd(const uint64_t* x, const uint64_t* c, uint64_t w, uint64_t shift, uint64_t* out, size_t count,
                   const Modulus& q) {
  // x need not be reduced modulo q in either path. For example, with q = 7, x = 10, c = 3, w = 2
  // and shift = 4 the result is (10 + 6 - 4) mod 7 = 5.
  const uint64_t qv = q.value();
  if (vectorPrime(qv)) {
    const uint64_t* src[2] = {x, c};
    const uint64_t cst[2] = {1, w};
    avx2::dotConst(src, 50, cst, 2, out, count, qv);
    for (size_t j = 0; j < count; ++j) out[j] = subMod(out[j], shift, qv);
    return;
  }
  // The scalar path reduces x[j] first because it may be as large as 2^50.
  const ShoupConst ws(w, qv);
  for (size_t j = 0; j < count; ++j) out[j] = subMod(addMod(x[j] % qv, mulShoup(c[j], ws, qv), qv), shift, qv);
}

// Per-thread buffers of key switching and modulus switching, reused across
// calls: fresh allocations of this size cost page faults on every call.
struct SwitchBuffers {
  std::vector<uint64_t> coeffs;                   // coefficient rows of the input
  std::vector<uint64_t> raised;                   // one digit raised (coefficients)
  // Holds one vector per digit, each of (level primes + special primes) * degree words. decompose
  // returns a reference to it.
  std::vector<std::vector<uint64_t>> raisedEval;  // every digit raised (evaluation form)
  std::vector<uint64_t> ext0, ext1;               // key products over the extended basis
  std::vector<uint64_t> down, conv;               // division: divisor rows, converted rows
  std::vector<uint64_t> corr;                     // division: the correction modulo t
};

// There is one set per thread, so the reference that decompose returns stays valid only until that
// thread calls decompose again. modDown uses the down, conv and corr fields, never ext0 or ext1,
// so it can read the key products in place.
SwitchBuffers& switchBuffers() {
  thread_local SwitchBuffers buffers;
  return buffers;
}

// Only grows the vector. Words already there are kept, so every caller overwrites the range it
// reads.
template <class T>
T* sized(std::vector<T>& v, size_t words) {
  if (v.size() < words) v.resize(words);
  return v.data();
}

}  // namespace

// A null key set is replaced by an empty one, so keys_ is never null. Operations that need a
// missing key throw when they look it up.
BgvEvaluator::BgvEvaluator(BgvContextPtr ctx, std::shared_ptr<const BgvEvalKeys> keys)
    : ctx_(std::move(ctx)), keys_(keys ? std::move(keys) : std::make_shared<const BgvEvalKeys>()) {
  if (!ctx_) throw std::invalid_argument("BGV evaluator needs a context");
}

// Bits left between the noise and half the modulus. For example, a level with log2 Q = 100 and
// noise 30 leaves 69.
double BgvEvaluator::capacity(const BgvCiphertext& a) const {
  return ctx_->log2Modulus(a.level) - 1 - a.noise;
}

void BgvEvaluator::checkFits(double noise, size_t level, const char* what) const {
  // The room is log2 Q minus one bit for the half and kMarginBits. For example, log2 Q = 60 gives
  // a room of 57, and noise 57.0 already throws because the test is >=.
  const double room = ctx_->log2Modulus(level) - 1 - kMarginBits;
  if (noise >= room) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "BGV: the modulus is exhausted: %s needs about %.1f bits of noise room, only %.1f bits are left at "
                  "level %zu of %s",
                  what, noise, room, level, ctx_->describe().c_str());
    throw std::runtime_error(buf);
  }
}

// Predicts the noise that modSwitchDown would leave without touching the ciphertext. Each dropped
// prime divides the noise by q and adds the rounding term, as the update in modSwitchDown does. A
// target at or above a.level returns the noise unchanged.
double BgvEvaluator::noiseAtLevel(const BgvCiphertext& a, size_t level) const {
  double noise = a.noise;
  for (size_t l = a.level; l > level; --l) {
    noise = logAdd(noise - std::log2(static_cast<double>(ctx_->primes()[l - 1])), ctx_->modSwitchNoise());
  }
  return noise;
}

// Greedily picks the level at which a product should run, and never goes below level 1. For
// example, with a rounding term of 10 bits and a last prime of 50 bits, the threshold is 10 + 25 +
// 1 = 36: noise of 40 drops that prime, while noise of 30 keeps it.
size_t BgvEvaluator::plannedLevel(const BgvCiphertext& a) const {
  size_t l = a.level;
  double noise = a.noise;
  const double ms = ctx_->modSwitchNoise();
  while (l > 1) {
    const double q = std::log2(static_cast<double>(ctx_->primes()[l - 1]));
    // Dropping q pays off for a product while the noise exceeds ms * sqrt(q).
    if (noise <= ms + q / 2 + 1) break;
    noise = logAdd(noise - q, ms);
    --l;
  }
  return l;
}

// Divides every part by the last prime q in a way that keeps the message modulo t. It subtracts a
// delta with delta ≡ part (mod q) and delta ≡ 0 (mod t), then multiplies by q^-1 modulo each
// remaining prime. The message is left scaled by q^-1 mod t, which goes into factor.
void BgvEvaluator::modSwitchDown(BgvCiphertext& a) const {
  const BgvContext& ctx = *ctx_;
  a.checkValid(ctx);
  if (a.level < 2) {
    throw std::runtime_error("BGV: the modulus is exhausted: a ciphertext at the last prime cannot be switched down");
  }
  const size_t l = a.level, n = ctx.degree(), m = ctx.m();
  const BgvLevelTables& lt = ctx.level(l);
  const Modulus& tm = ctx.plainModulus();
  const uint64_t t = tm.value();
  const Modulus& qm = ctx.modulus(l - 1);
  const uint64_t q = qm.value();
  for (RnsPoly& part : a.parts) {
    // Both halves come from one scratch block of 2m words. The coefficient form has m entries,
    // because the transforms work with representatives of degree below m.
    uint64_t* coeffs = bgvScratch(0, 2 * m);
    uint64_t* shifted = coeffs + m;
    ctx.transform(l - 1).inverse(part.row(l - 1), coeffs);
    // y = coeffs - b q (centred, b in {0, 1}) and k = -y q^-1 mod t
    // (centred): delta = y + k q = coeffs + (k - b + t + 1) q - (t + 1) q.
    for (size_t j = 0; j < m; ++j) {
      // Worked example with q = 7, t = 3 and coeffs 5: yc = -2 and b = 1, q^-1 mod 3 = 1, and -y
      // q^-1 = 2 mod 3, whose centred value is -1, so k = -1. shifted is -1 - 1 + 3 + 1 = 2, and 5
      // + 2*7 - 4*7 = -9, which is divisible by 3. The + t + 1 keeps the stored value
      // non-negative.
      const int64_t yc = centered(coeffs[j], q);
      const int64_t k = centered(negMod(mulMod(fromSigned(yc, tm), lt.invLastModT, tm), t), t);
      shifted[j] = static_cast<uint64_t>(k - (yc < 0 ? 1 : 0) + static_cast<int64_t>(t) + 1);
    }
    parallelFor(l - 1, n * 40, [&](size_t i) {
      const Modulus& qi = ctx.modulus(i);
      const uint64_t qv = qi.value();
      uint64_t* delta = bgvScratch(1, m + n);
      // Forms delta modulo q_i as coeffs + shifted * q - (t + 1) q, using w = q mod q_i and shift
      // = (t + 1) q mod q_i.
      shiftedMulAdd(coeffs, shifted, lt.lastModQ[i], mulMod((t + 1) % qv, lt.lastModQ[i], qi), delta, m, qi);
      uint64_t* de = delta + m;
      ctx.transform(i).forward(delta, m, de);
      uint64_t* row = part.row(i);
      const ShoupConst& inv = lt.invLast[i];
      // row - delta is an exact multiple of q, so multiplying by q^-1 mod q_i gives the exact
      // quotient modulo q_i.
      if (vectorPrime(qv)) {
        avx2::subMulConst(row, de, inv.value, row, n, qv);
      } else {
        for (size_t j = 0; j < n; ++j) row[j] = mulShoup(subMod(row[j], de[j], qv), inv, qv);
      }
    });
    // Truncation comes after the parallel loop because each worker needed the last row's
    // coefficients, which were read into coeffs before the loop.
    part.truncateRows(l - 1);
  }
  a.level = l - 1;
  // The message is now scaled by q^-1 mod t. Alignment and decoding undo this through factor.
  a.factor = mulMod(a.factor, lt.invLastModT, tm);
  a.noise = logAdd(a.noise - std::log2(static_cast<double>(q)), ctx.modSwitchNoise());
}

void BgvEvaluator::dropToLevel(BgvCiphertext& a, size_t level) const {
  // The check runs before any switch, so an invalid target leaves a unchanged. A target equal to
  // a.level does nothing.
  if (level < 1 || level > a.level) throw std::invalid_argument("BGV: cannot switch to a higher level");
  while (a.level > level) modSwitchDown(a);
}

// Rows of the extended basis are the l chain primes followed by the K special primes; primeOf maps
// a row to its global prime index. For example, with l = 3, L = 5 and K = 2, rows 3 and 4 are
// primes 5 and 6. For each digit, only the rows whose prime is a target of that digit are written
// in raisedEval. The digit's own primes are not written, and innerProduct reads them from d.
const std::vector<std::vector<uint64_t>>& BgvEvaluator::decompose(const RnsPoly& d, size_t l) const {
  const BgvContext& ctx = *ctx_;
  const BgvLevelTables& lt = ctx.level(l);
  const size_t n = ctx.degree(), m = ctx.m(), L = ctx.chainLength(), K = ctx.specialCount();
  const size_t alpha = ctx.digitSize();
  const size_t ext = l + K;
  auto primeOf = [&](size_t r) { return r < l ? r : L + (r - l); };
  SwitchBuffers& buf = switchBuffers();

  // 1. Coefficient representatives of d (degree < m).
  uint64_t* Y = sized(buf.coeffs, l * m);
  parallelFor(l, m * 40, [&](size_t i) { ctx.transform(i).inverse(d.row(i), Y + i * m); });

  // 2. Each digit raised to the other primes, in evaluation form.
  std::vector<std::vector<uint64_t>>& raisedEval = buf.raisedEval;
  if (raisedEval.size() < lt.digits) raisedEval.resize(lt.digits);
  std::vector<size_t> rows;
  for (size_t dg = 0; dg < lt.digits; ++dg) {
    const BaseConverter& conv = lt.modUp[dg];
    // Digits start at multiples of digitSize, but the width comes from the converter, so the last
    // digit may cover fewer primes.
    const size_t start = dg * alpha, width = conv.fromSize();
    uint64_t* coeffs = sized(buf.raised, conv.toSize() * m);
    std::vector<const uint64_t*> in(width);
    std::vector<uint64_t*> out(conv.toSize());
    for (size_t i = 0; i < width; ++i) in[i] = Y + (start + i) * m;
    for (size_t r = 0; r < conv.toSize(); ++r) out[r] = coeffs + r * m;
    convertBase(conv, in.data(), out.data(), m);
    rows.clear();
    for (size_t r = 0; r < ext; ++r) {
      if (lt.targetRow[dg][primeOf(r)] >= 0) rows.push_back(r);
    }
    uint64_t* dst = sized(raisedEval[dg], ext * n);
    parallelFor(rows.size(), m * 40, [&](size_t k) {
      const size_t r = rows[k], prime = primeOf(r);
      ctx.transform(prime).forward(coeffs + static_cast<size_t>(lt.targetRow[dg][prime]) * m, m, dst + r * n);
    });
  }
  return raisedEval;
}

// For each extended row, computes the sum over digits of x_dg * b_dg into ext0 and of x_dg * a_dg
// into ext1. x_dg is the raised digit, or d itself on the digit's own primes, where the digit's
// residue is d's row. When perm is given, x is gathered through the permutation, which applies the
// automorphism to the input only, not to the key. When mask is given, the sums are multiplied by
// the mask. When accumulate is set, they are added to what is already in ext0 and ext1. Key rows
// are indexed by global prime. The key must have the digit count of the top level, and at a lower
// level only the first lt.digits digits are used.
void BgvEvaluator::innerProduct(const std::vector<std::vector<uint64_t>>& raised, const RnsPoly& d, size_t l,
                                const BgvKeySwitchKey& key, const uint32_t* perm, const RnsPoly* mask,
                                std::vector<uint64_t>& ext0, std::vector<uint64_t>& ext1, bool accumulate) const {
  const BgvContext& ctx = *ctx_;
  const BgvLevelTables& lt = ctx.level(l);
  const size_t n = ctx.degree(), L = ctx.chainLength(), K = ctx.specialCount();
  if (key.digits() != ctx.level(L).digits) throw std::invalid_argument("BGV key-switching key does not match");
  const size_t ext = l + K;
  auto primeOf = [&](size_t r) { return r < l ? r : L + (r - l); };
  // When accumulating, the buffers were sized by an earlier call without accumulation on the same
  // thread.
  if (!accumulate) {
    // Every row is written below.
    if (ext0.size() < ext * n) ext0.resize(ext * n);
    if (ext1.size() < ext * n) ext1.resize(ext * n);
  }
  parallelFor(ext, n * lt.digits * 8, [&](size_t r) {
    const size_t prime = primeOf(r);
    const Modulus& qm = ctx.modulus(prime);
    const uint64_t qv = qm.value();
    std::vector<const uint64_t*> src(lt.digits);
    for (size_t dg = 0; dg < lt.digits; ++dg) {
      src[dg] = lt.targetRow[dg][prime] >= 0 ? raised[dg].data() + r * n : d.row(r);
    }
    const uint64_t* mk = mask ? mask->row(prime) : nullptr;
    uint64_t* o0 = ext0.data() + r * n;
    uint64_t* o1 = ext1.data() + r * n;
    if (vectorPrime(qv)) {
      std::vector<const uint64_t*> xs(lt.digits), bs(lt.digits), as(lt.digits);
      // Gathering goes into scratch slot 2, one block of n words per digit.
      uint64_t* gathered = perm ? bgvScratch(2, lt.digits * n) : nullptr;
      for (size_t dg = 0; dg < lt.digits; ++dg) {
        if (perm) {
          uint64_t* g = gathered + dg * n;
          for (size_t j = 0; j < n; ++j) g[j] = src[dg][perm[j]];
          xs[dg] = g;
        } else {
          xs[dg] = src[dg];
        }
        bs[dg] = key.b[dg].row(prime);
        as[dg] = key.a[dg].row(prime);
      }
      // Without a mask and without accumulation the dot products go straight into the outputs.
      // Otherwise they go through scratch slot 3 first.
      const bool direct = !accumulate && !mk;
      uint64_t* v0 = direct ? o0 : bgvScratch(3, 2 * n);
      uint64_t* v1 = direct ? o1 : v0 + n;
      avx2::dotPairs(xs.data(), bs.data(), as.data(), lt.digits, v0, v1, n, qv);
      if (mk) {
        avx2::mulMod(v0, mk, v0, n, qv);
        avx2::mulMod(v1, mk, v1, n, qv);
      }
      if (accumulate) {
        for (size_t j = 0; j < n; ++j) {
          o0[j] = addMod(o0[j], v0[j], qv);
          o1[j] = addMod(o1[j], v1[j], qv);
        }
      } else if (!direct) {
        std::copy(v0, v0 + n, o0);
        std::copy(v1, v1 + n, o1);
      }
      return;
    }
    // The scalar path sums unreduced 128-bit products over the digits and reduces once per
    // coefficient.
    for (size_t j = 0; j < n; ++j) {
      const size_t from = perm ? perm[j] : j;
      u128 acc0 = 0, acc1 = 0;
      for (size_t dg = 0; dg < lt.digits; ++dg) {
        const uint64_t x = src[dg][from];
        acc0 += static_cast<u128>(x) * key.b[dg].row(prime)[j];
        acc1 += static_cast<u128>(x) * key.a[dg].row(prime)[j];
      }
      uint64_t v0 = reduce128(acc0, qm), v1 = reduce128(acc1, qm);
      if (mk) {
        v0 = mulMod(v0, mk[j], qm);
        v1 = mulMod(v1, mk[j], qm);
      }
      o0[j] = accumulate ? addMod(o0[j], v0, qv) : v0;
      o1[j] = accumulate ? addMod(o1[j], v1, qv) : v1;
    }
  });
}

// Divides the extended-basis products by D = P, or by D = P * q_(l-1) when drop is set, using the
// same t-preserving correction as modSwitchDown. The divisor rows are converted to the remaining
// primes and t, a correction c with y + cD ≡ 0 (mod t) is added, and (e - delta) is multiplied by
// D^-1 modulo each remaining prime. The outputs have l rows, or l - 1 rows when the last prime is
// dropped.
void BgvEvaluator::modDown(const std::vector<uint64_t>& ext0, const std::vector<uint64_t>& ext1, size_t l, bool drop,
                           RnsPoly& out0, RnsPoly& out1) const {
  const BgvContext& ctx = *ctx_;
  const BgvLevelTables& lt = ctx.level(l);
  const size_t n = ctx.degree(), m = ctx.m(), L = ctx.chainLength(), K = ctx.specialCount();
  // Division by D = P (times the last prime q when dropping it), keeping the
  // result a multiple of t away from the message.
  const BaseConverter& down = drop ? lt.modDownDrop : lt.modDown;
  const size_t rows = drop ? l - 1 : l, from = drop ? K + 1 : K;
  const uint64_t invDModT = drop ? lt.invSpecialLastModT : lt.invSpecialModT;
  const std::vector<uint64_t>& dModQ = drop ? lt.specialLastModQ : lt.specialModQ;
  const std::vector<ShoupConst>& invD = drop ? lt.invSpecialLast : lt.invSpecial;
  const Modulus& tm = ctx.plainModulus();
  const uint64_t t = tm.value();
  SwitchBuffers& buf = switchBuffers();
  out0 = RnsPoly(n, rows);
  out1 = RnsPoly(n, rows);
  for (int which = 0; which < 2; ++which) {
    const uint64_t* src = which == 0 ? ext0.data() : ext1.data();
    RnsPoly& out = which == 0 ? out0 : out1;
    uint64_t* Yp = sized(buf.down, from * m);
    // Input rows j < K are the special rows at extended positions l + j, using transforms L + j.
    // When dropping, row K is the last chain row. This order matches modDownDrop, whose inputs are
    // the special primes followed by q.
    parallelFor(from, m * 40, [&](size_t j) {
      if (j < K) {
        ctx.transform(L + j).inverse(src + (l + j) * n, Yp + j * m);
      } else {
        ctx.transform(l - 1).inverse(src + (l - 1) * n, Yp + j * m);
      }
    });
    // The converter has one output row more than the result, and that last row holds y mod t, read
    // below as yt.
    uint64_t* conv = sized(buf.conv, (rows + 1) * m);
    std::vector<const uint64_t*> in(from);
    std::vector<uint64_t*> outs(rows + 1);
    for (size_t j = 0; j < from; ++j) in[j] = Yp + j * m;
    for (size_t i = 0; i <= rows; ++i) outs[i] = conv + i * m;
    convertBase(down, in.data(), outs.data(), m);
    // The correction c = -y D^-1 mod t, centred, kept as c + t >= 0.
    uint64_t* corr = sized(buf.corr, m);
    const uint64_t* yt = outs[rows];
    for (size_t c = 0; c < m; ++c) {
      // Storing c + t keeps the value non-negative for shiftedMulAdd. The shift of t * D mod q_i
      // below removes the extra t * D again.
      corr[c] = static_cast<uint64_t>(centered(negMod(mulMod(yt[c], invDModT, tm), t), t) + static_cast<int64_t>(t));
    }
    parallelFor(rows, n * 40, [&](size_t i) {
      const Modulus& qi = ctx.modulus(i);
      const uint64_t qv = qi.value();
      uint64_t* delta = bgvScratch(1, m + n);
      // delta = y + c D = y + (c + t) D - t D.
      shiftedMulAdd(outs[i], corr, dModQ[i], mulMod(t % qv, dModQ[i], qi), delta, m, qi);
      uint64_t* de = delta + m;
      ctx.transform(i).forward(delta, m, de);
      const uint64_t* e = src + i * n;
      uint64_t* o = out.row(i);
      const ShoupConst& inv = invD[i];
      if (vectorPrime(qv)) {
        // e - delta is divisible by D, so this multiplication gives the exact quotient modulo q_i.
        avx2::subMulConst(e, de, inv.value, o, n, qv);
      } else {
        for (size_t c = 0; c < n; ++c) o[c] = mulShoup(subMod(e[c], de[c], qv), inv, qv);
      }
    });
  }
}

// Runs the three steps on one polynomial and returns (k0, k1) at level l. automorphism adds k0 to
// c0 and takes k1 as the new c1.
void BgvEvaluator::keySwitch(const RnsPoly& d, size_t l, const BgvKeySwitchKey& key, RnsPoly& out0,
                             RnsPoly& out1) const {
  if (key.digits() != ctx_->level(ctx_->chainLength()).digits) {
    throw std::invalid_argument("BGV key-switching key does not match");
  }
  std::vector<uint64_t>& ext0 = switchBuffers().ext0;
  std::vector<uint64_t>& ext1 = switchBuffers().ext1;
  {
    const std::vector<std::vector<uint64_t>>& raised = decompose(d, l);
    innerProduct(raised, d, l, key, nullptr, nullptr, ext0, ext1, false);
  }
  modDown(ext0, ext1, l, false, out0, out1);
}

void BgvEvaluator::relinearize(BgvCiphertext& a) const {
  a.checkValid(*ctx_);
  // A two-part ciphertext needs no work.
  if (a.size() == 2) return;
  relinearizeImpl(a, false);
}

// Key-switches c2 with the relinearization key and folds the result into (c0, c1). With drop set,
// it also drops the last prime in the same division.
void BgvEvaluator::relinearizeImpl(BgvCiphertext& a, bool drop) const {
  if (!keys_->relin) throw std::invalid_argument("BGV: no relinearization key");
  const BgvContext& ctx = *ctx_;
  const size_t l = a.level, n = ctx.degree();
  const BgvKeySwitchKey& key = *keys_->relin;
  if (key.digits() != ctx.level(ctx.chainLength()).digits) throw std::invalid_argument("BGV key-switching key does not match");
  // The noise estimate is computed and checked before anything changes. With drop, it is divided
  // by the last prime and the drop rounding term is added.
  double noise = logAdd(a.noise, ctx.keySwitchNoise(l));
  if (drop) noise = logAdd(noise - std::log2(static_cast<double>(ctx.primes()[l - 1])), ctx.keySwitchDropNoise());
  checkFits(noise, drop ? l - 1 : l, "relinearization");
  std::vector<uint64_t>& ext0 = switchBuffers().ext0;
  std::vector<uint64_t>& ext1 = switchBuffers().ext1;
  {
    const std::vector<std::vector<uint64_t>>& raised = decompose(a.parts[2], l);
    innerProduct(raised, a.parts[2], l, key, nullptr, nullptr, ext0, ext1, false);
  }
  RnsPoly k0, k1;
  if (drop) {
    // P * (c0, c1) joins the key product: one division by P q relinearizes
    // and drops the last prime.
    const BgvLevelTables& lt = ctx.level(l);
    // Adding P * c_k only to the chain rows suffices, because P ≡ 0 modulo every special prime.
    // Dividing the sum by P q then gives (c_k plus the key product) divided by q.
    parallelFor(l, n * 8, [&](size_t i) {
      const uint64_t qv = ctx.modulus(i).value();
      const ShoupConst pm(lt.specialModQ[i], qv);
      for (int k = 0; k < 2; ++k) {
        const uint64_t* c = a.parts[k].row(i);
        uint64_t* e = (k == 0 ? ext0 : ext1).data() + i * n;
        for (size_t j = 0; j < n; ++j) e[j] = addMod(e[j], mulShoup(c[j], pm, qv), qv);
      }
    });
    modDown(ext0, ext1, l, true, k0, k1);
    a.parts.clear();
    a.parts.push_back(std::move(k0));
    a.parts.push_back(std::move(k1));
    a.level = l - 1;
    // P cancels in the division, so only q^-1 enters the factor, as in modSwitchDown.
    a.factor = mulMod(a.factor, ctx.level(l).invLastModT, ctx.plainModulus());
    a.noise = noise;
    return;
  }
  modDown(ext0, ext1, l, false, k0, k1);
  // Without drop, the switched c2 is added to c0 and c1 row by row, and the third part is then
  // discarded.
  for (size_t i = 0; i < l; ++i) {
    const uint64_t q = ctx.modulus(i).value();
    uint64_t* c0 = a.parts[0].row(i);
    uint64_t* c1 = a.parts[1].row(i);
    const uint64_t *x0 = k0.row(i), *x1 = k1.row(i);
    for (size_t j = 0; j < n; ++j) {
      c0[j] = addMod(c0[j], x0[j], q);
      c1[j] = addMod(c1[j], x1[j], q);
    }
  }
  a.parts.resize(2);
  a.noise = noise;
}

// Brings a, in place, and a copy of b down to their common level. The copy is then rescaled so
// that its factor equals a's: it is multiplied by the centred k = a.factor / c.factor mod t. For
// example, with t = 17, a.factor = 3 and c.factor = 5, 5^-1 = 7 and 3 * 7 = 21 ≡ 4, so k = 4 and
// the noise grows by 2 bits.
BgvCiphertext BgvEvaluator::aligned(BgvCiphertext& a, const BgvCiphertext& b) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  const size_t l = std::min(a.level, b.level);
  BgvCiphertext c = b;
  dropToLevel(c, l);
  dropToLevel(a, l);
  if (c.factor != a.factor) {
    const Modulus& tm = ctx_->plainModulus();
    const int64_t k = centered(mulMod(a.factor, invMod(c.factor, tm), tm), tm.value());
    for (RnsPoly& part : c.parts) {
      for (size_t i = 0; i < l; ++i) {
        const Modulus& q = ctx_->modulus(i);
        const ShoupConst w(fromSigned(k, q), q.value());
        uint64_t* row = part.row(i);
        for (size_t j = 0; j < ctx_->degree(); ++j) row[j] = mulShoup(row[j], w, q.value());
      }
    }
    c.noise += std::log2(std::fabs(static_cast<double>(k)));
    c.factor = a.factor;
  }
  return c;
}

void BgvEvaluator::addImpl(BgvCiphertext& a, const BgvCiphertext& b, bool subtract) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  {
    // Check the estimate before changing anything.
    const size_t l = std::min(a.level, b.level);
    // b's estimate gets log2 t added as a bound on the rescaling by a centred k from aligned.
    const double na = noiseAtLevel(a, l), nb = noiseAtLevel(b, l) + std::log2(static_cast<double>(ctx_->t()));
    checkFits(logAdd(na, nb), l, "an addition");
  }
  BgvCiphertext c = aligned(a, b);
  const size_t l = a.level, n = ctx_->degree();
  // When b has three parts and a has two, a gains a third part. When a has three parts and b two,
  // a's third part is left as it is.
  if (a.parts.size() < c.parts.size()) a.parts.resize(c.parts.size(), RnsPoly(n, l));
  for (size_t p = 0; p < c.parts.size(); ++p) {
    for (size_t i = 0; i < l; ++i) {
      const uint64_t q = ctx_->modulus(i).value();
      uint64_t* x = a.parts[p].row(i);
      const uint64_t* y = c.parts[p].row(i);
      if (subtract) {
        for (size_t j = 0; j < n; ++j) x[j] = subMod(x[j], y[j], q);
      } else {
        for (size_t j = 0; j < n; ++j) x[j] = addMod(x[j], y[j], q);
      }
    }
  }
  a.noise = logAdd(a.noise, c.noise);
}

void BgvEvaluator::add(BgvCiphertext& a, const BgvCiphertext& b) const { addImpl(a, b, false); }
void BgvEvaluator::sub(BgvCiphertext& a, const BgvCiphertext& b) const { addImpl(a, b, true); }

// Negation keeps the magnitude of the error, so the noise estimate stays the same.
void BgvEvaluator::negate(BgvCiphertext& a) const {
  a.checkValid(*ctx_);
  for (RnsPoly& part : a.parts) {
    for (size_t i = 0; i < a.level; ++i) {
      const uint64_t q = ctx_->modulus(i).value();
      uint64_t* x = part.row(i);
      for (size_t j = 0; j < ctx_->degree(); ++j) x[j] = negMod(x[j], q);
    }
  }
}

void BgvEvaluator::addPlain(BgvCiphertext& a, const BgvPlaintext& p) const {
  a.checkValid(*ctx_);
  const double noise = logAdd(a.noise, ctx_->plaintextNorm());
  checkFits(noise, a.level, "adding a plaintext");
  RnsPoly e;
  // The plaintext is encoded with a's factor so that it sits at the same scale as the message. It
  // is added to c0 only.
  plaintextToEval(*ctx_, p, a.factor, a.level, e);
  for (size_t i = 0; i < a.level; ++i) {
    const uint64_t q = ctx_->modulus(i).value();
    uint64_t* x = a.parts[0].row(i);
    const uint64_t* y = e.row(i);
    for (size_t j = 0; j < ctx_->degree(); ++j) x[j] = addMod(x[j], y[j], q);
  }
  a.noise = noise;
}

void BgvEvaluator::subPlain(BgvCiphertext& a, const BgvPlaintext& p) const {
  BgvPlaintext neg = p;
  const uint64_t t = ctx_->t();
  // Negates each coefficient modulo t. For example, with t = 17: 5 becomes 12, 20 becomes 14, and
  // 0 stays 0.
  for (uint64_t& c : neg.coeffs) c = c % t == 0 ? 0 : t - c % t;
  addPlain(a, neg);
}

// Multiplies every part by a polynomial in evaluation form, which must have at least a.level rows.
// Logs of noise add because the errors multiply. The factor does not change.
void BgvEvaluator::multiplyEval(BgvCiphertext& a, const RnsPoly& e, double norm) const {
  const double noise = a.noise + norm;
  checkFits(noise, a.level, "a product with a plaintext");
  for (RnsPoly& part : a.parts) {
    parallelFor(a.level, ctx_->degree() * 8, [&](size_t i) {
      const Modulus& q = ctx_->modulus(i);
      uint64_t* x = part.row(i);
      const uint64_t* y = e.row(i);
      mulRow(x, y, x, ctx_->degree(), q);
    });
  }
  a.noise = noise;
}

void BgvEvaluator::multiplyPlain(BgvCiphertext& a, const BgvPlaintext& p) const {
  a.checkValid(*ctx_);
  checkFits(a.noise + ctx_->plaintextNorm(), a.level, "a product with a plaintext");
  RnsPoly e;
  // Encoding with factor 1 leaves the ciphertext's factor unchanged.
  plaintextToEval(*ctx_, p, 1, a.level, e);
  multiplyEval(a, e, ctx_->plaintextNorm());
}

void BgvEvaluator::addConstant(BgvCiphertext& a, int64_t k) const {
  a.checkValid(*ctx_);
  const Modulus& tm = ctx_->plainModulus();
  // The constant is scaled by the factor and centred. For example, with t = 17, k = 5 and factor
  // 3, 15 becomes -2, which is added to c0 modulo each prime. A constant has the same value at
  // every evaluation point.
  const int64_t v = centered(mulMod(fromSigned(k, tm), a.factor, tm), tm.value());
  if (v == 0) return;
  const double noise = logAdd(a.noise, std::log2(std::fabs(static_cast<double>(v))));
  checkFits(noise, a.level, "adding a constant");
  for (size_t i = 0; i < a.level; ++i) {
    const Modulus& q = ctx_->modulus(i);
    const uint64_t c = fromSigned(v, q);
    uint64_t* x = a.parts[0].row(i);
    for (size_t j = 0; j < ctx_->degree(); ++j) x[j] = addMod(x[j], c, q.value());
  }
  a.noise = noise;
}

void BgvEvaluator::multiplyConstant(BgvCiphertext& a, int64_t k) const {
  a.checkValid(*ctx_);
  const Modulus& tm = ctx_->plainModulus();
  // The centred value keeps the noise growth small. For example, k = 16 with t = 17 becomes -1,
  // which adds 0 bits. A zero constant clears the ciphertext and sets its noise to 0.
  const int64_t v = centered(fromSigned(k, tm), tm.value());
  const double grow = v == 0 ? 0 : std::log2(std::fabs(static_cast<double>(v)));
  checkFits(a.noise + grow, a.level, "a product with a constant");
  for (RnsPoly& part : a.parts) {
    for (size_t i = 0; i < a.level; ++i) {
      const Modulus& q = ctx_->modulus(i);
      const ShoupConst w(fromSigned(v, q), q.value());
      uint64_t* x = part.row(i);
      for (size_t j = 0; j < ctx_->degree(); ++j) x[j] = mulShoup(x[j], w, q.value());
    }
  }
  a.noise = v == 0 ? 0 : a.noise + grow;
}

// Tensor product of two two-part ciphertexts, giving (a0 b0, a0 b1 + a1 b0, a1 b1). Both operands
// first go to the lower of their planned levels, and the factors multiply.
void BgvEvaluator::multiplyRaw(BgvCiphertext& a, const BgvCiphertext& b) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  if (a.size() != 2 || b.size() != 2) {
    throw std::invalid_argument("BGV: a product without relinearization needs two ciphertexts of two parts");
  }
  const size_t l = std::min(plannedLevel(a), plannedLevel(b));
  const double noise = noiseAtLevel(a, l) + noiseAtLevel(b, l);
  checkFits(noise, l, "a product");
  // b is copied only when it changes or is a itself.
  const bool copy = b.level > l || &b == &a;
  BgvCiphertext dropped;
  if (copy) {
    dropped = b;
    dropToLevel(dropped, l);
  }
  const BgvCiphertext& c = copy ? dropped : b;
  dropToLevel(a, l);
  const size_t n = ctx_->degree();
  RnsPoly c2(n, l);
  parallelFor(l, n * 8, [&](size_t i) {
    const Modulus& q = ctx_->modulus(i);
    const uint64_t qv = q.value();
    uint64_t* a0 = a.parts[0].row(i);
    uint64_t* a1 = a.parts[1].row(i);
    const uint64_t *b0 = c.parts[0].row(i), *b1 = c.parts[1].row(i);
    uint64_t* o2 = c2.row(i);
    // The order matters: a1 * b1 and the cross term a1 * b0 are taken before a1 is overwritten,
    // and a0 is overwritten last because the cross term still reads it.
    if (vectorPrime(qv)) {
      mulRow(a1, b1, o2, n, q);
      uint64_t* cross = bgvScratch(2, n);
      mulRow(a1, b0, cross, n, q);
      mulAddRow(a0, b1, cross, a1, n, q);
      mulRow(a0, b0, a0, n, q);
      return;
    }
    for (size_t j = 0; j < n; ++j) {
      const uint64_t x0 = a0[j], x1 = a1[j];
      a0[j] = mulMod(x0, b0[j], q);
      a1[j] = reduce128(static_cast<u128>(x0) * b1[j] + static_cast<u128>(x1) * b0[j], q);
      o2[j] = mulMod(x1, b1[j], q);
    }
  });
  a.parts.push_back(std::move(c2));
  a.factor = mulMod(a.factor, c.factor, ctx_->plainModulus());
  a.noise = noise;
}

// Relinearizes a copy of b if b has three parts. The check predicts the noise of relinearizing a,
// dropping to the planned level, the product and the final relinearization before a changes. The
// key is checked first so that a missing key throws before any work.
void BgvEvaluator::multiply(BgvCiphertext& a, const BgvCiphertext& b) const {
  if (!keys_->relin) throw std::invalid_argument("BGV: no relinearization key");
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  const BgvCiphertext* other = &b;
  BgvCiphertext relinB;
  if (b.size() == 3) {
    relinB = b;
    relinearize(relinB);
    other = &relinB;
  }
  {
    // Check before changing a.
    const double na = a.size() == 3 ? logAdd(a.noise, ctx_->keySwitchNoise(a.level)) : a.noise;
    const size_t la = plannedLevel(BgvCiphertext{{}, a.level, a.factor, na});
    const size_t l = std::min(la, plannedLevel(*other));
    const double noise = logAdd(noiseAtLevel(BgvCiphertext{{}, a.level, a.factor, na}, l) + noiseAtLevel(*other, l),
                                ctx_->keySwitchNoise(l));
    checkFits(noise, l, "a product");
  }
  relinearize(a);
  multiplyRaw(a, *other);
  // When the next product would switch the result down anyway, the switch
  // joins the relinearization: one division by P q instead of two.
  const size_t l = a.level;
  const BgvCiphertext after{{}, l, a.factor, logAdd(a.noise, ctx_->keySwitchNoise(l))};
  // The drop is folded into the relinearization only if the next planned level would drop a prime
  // anyway and the combined estimate still fits at l - 1.
  bool drop = l >= 2 && plannedLevel(after) < l;
  if (drop) {
    const double dropped = logAdd(after.noise - std::log2(static_cast<double>(ctx_->primes()[l - 1])),
                                  ctx_->keySwitchDropNoise());
    drop = dropped < ctx_->log2Modulus(l - 1) - 1 - kMarginBits;
  }
  relinearizeImpl(a, drop);
}

void BgvEvaluator::square(BgvCiphertext& a) const {
  // The copy keeps the second operand unchanged while multiply relinearizes and drops a.
  const BgvCiphertext copy = a;
  multiply(a, copy);
}

void BgvEvaluator::power(BgvCiphertext& a, long e) const {
  if (e < 1) throw std::invalid_argument("BGV: the exponent of a power must be at least 1 (got " + std::to_string(e) + ")");
  a.checkValid(*ctx_);
  BgvCiphertext r = a;
  // Left-to-right binary exponentiation; bit 63 of a positive long is 0, so the scan starts at 62.
  // For example, e = 5 (101b): top = 2, bit 1 squares to a^2, and bit 0 squares to a^4 and
  // multiplies to a^5.
  int top = 62;
  while (!((e >> top) & 1)) --top;
  for (int bit = top - 1; bit >= 0; --bit) {
    square(r);
    if ((e >> bit) & 1) multiply(r, a);
  }
  a = std::move(r);
}

// Multiplies adjacent pairs level by level, so the tree is ceil(log2 n) products deep. For
// example, 5 inputs shrink to 3, then 2, then 1. An odd last element moves up unchanged, and the
// products of one level run in parallel, each on its own per-thread buffers.
void BgvEvaluator::totalProduct(BgvCiphertext& result, const std::vector<const BgvCiphertext*>& inputs) const {
  if (inputs.empty()) throw std::invalid_argument("BGV: the total product of an empty list is undefined");
  std::vector<BgvCiphertext> level;
  level.reserve(inputs.size());
  for (const BgvCiphertext* c : inputs) {
    if (!c) throw std::invalid_argument("BGV: null ciphertext in a total product");
    c->checkValid(*ctx_);
    level.push_back(*c);
  }
  while (level.size() > 1) {
    const size_t pairs = level.size() / 2;
    std::vector<BgvCiphertext> next(pairs + level.size() % 2);
    parallelFor(pairs, size_t{1} << 22, [&](size_t i) {
      next[i] = std::move(level[2 * i]);
      multiply(next[i], level[2 * i + 1]);
    });
    if (level.size() % 2) next.back() = std::move(level.back());
    level = std::move(next);
  }
  result = std::move(level[0]);
}

// Applies X -> X^g by permuting every part in evaluation form. The permuted c1 is then switched
// back with the Galois key: c0 += k0 and c1 = k1. g is taken modulo m, and g ≡ 1 does nothing. A
// three-part ciphertext is relinearized first.
void BgvEvaluator::automorphism(BgvCiphertext& a, uint64_t g) const {
  a.checkValid(*ctx_);
  const BgvContext& ctx = *ctx_;
  g %= ctx.m();
  if (g == 1) return;
  auto it = keys_->galois.find(g);
  if (it == keys_->galois.end()) {
    throw std::invalid_argument("BGV: no key-switching matrix for the automorphism X -> X^" + std::to_string(g));
  }
  if (a.size() == 3) relinearize(a);
  const double noise = logAdd(a.noise, ctx.keySwitchNoise(a.level));
  checkFits(noise, a.level, "an automorphism");
  const auto perm = ctx.galoisPermutation(g);
  const size_t n = ctx.degree();
  for (RnsPoly& part : a.parts) {
    RnsPoly moved(n, a.level);
    for (size_t i = 0; i < a.level; ++i) {
      const uint64_t* src = part.row(i);
      uint64_t* dst = moved.row(i);
      for (size_t j = 0; j < n; ++j) dst[j] = src[(*perm)[j]];
    }
    part = std::move(moved);
  }
  RnsPoly k0, k1;
  keySwitch(a.parts[1], a.level, *it->second, k0, k1);
  for (size_t i = 0; i < a.level; ++i) {
    const uint64_t q = ctx.modulus(i).value();
    uint64_t* c0 = a.parts[0].row(i);
    const uint64_t* x0 = k0.row(i);
    for (size_t j = 0; j < n; ++j) c0[j] = addMod(c0[j], x0[j], q);
  }
  a.parts[1] = std::move(k1);
  a.noise = noise;
}

void BgvEvaluator::frobenius(BgvCiphertext& a, long j) const {
  const SlotAlgebra& sa = ctx_->slots();
  const long d = static_cast<long>(sa.ordP());
  // j is reduced into [0, ordP), so negative j works. For example, d = 12 and j = -5 gives e = 7.
  const long e = ((j % d) + d) % d;
  auto power = [&](long k) {
    uint64_t g = 1;
    // p^k mod m is built by repeated multiplication, and the 128-bit product cannot overflow.
    for (long i = 0; i < k; ++i) g = static_cast<uint64_t>(static_cast<u128>(g) * sa.p() % ctx_->m());
    return g;
  };
  if (e == 0) return;
  const long step = static_cast<long>(frobeniusStep(sa.ordP()));
  // Splits e into a part below the step and a multiple of the step, so two automorphisms need at
  // most two keys per residue. For example, with step 4 and e = 7: p^3, then p^4. The work is done
  // on a copy, so a keeps its old value if either call throws.
  const long baby = e < step ? e : e % step, giant = e - baby;
  BgvCiphertext r = a;
  if (baby) automorphism(r, power(baby));
  if (giant) automorphism(r, power(giant));
  a = std::move(r);
}

uint64_t BgvEvaluator::galoisKeyFor(size_t dim, long k) const {
  return ctx_->slots().generatorPower(dim, k);
}

void BgvEvaluator::rotate1D(BgvCiphertext& a, size_t dim, long k) const {
  const SlotAlgebra& sa = ctx_->slots();
  if (dim >= sa.dimensionCount()) throw std::invalid_argument("BGV: no such hypercube dimension");
  const long size = static_cast<long>(sa.dimensionSize(dim));
  // Slot e moves to e + k under X -> X^(g^-k) = X^(g^(size - k)) on integer slots.
  const long e = ((-k % size) + size) % size;
  if (e == 0) return;
  const uint64_t g = sa.generatorPower(dim, e);
  if (keys_->hasGalois(g)) {
    automorphism(a, g);
    return;
  }
  // Baby step and giant step.
  const long step = static_cast<long>(std::ceil(std::sqrt(static_cast<double>(size))));
  const long baby = e % step, giant = e - baby;
  const uint64_t gb = sa.generatorPower(dim, baby), gg = sa.generatorPower(dim, giant);
  if ((baby && !keys_->hasGalois(gb)) || (giant && !keys_->hasGalois(gg))) {
    throw std::invalid_argument("BGV: no key-switching matrix for a rotation by " + std::to_string(k) +
                                " in dimension " + std::to_string(dim));
  }
  BgvCiphertext r = a;
  if (baby) automorphism(r, gb);
  if (giant) automorphism(r, gg);
  a = std::move(r);
}

// The mask selects slots whose coordinate in dim is below `below`. It is built over the full chain
// and cached per (dim, below). Two threads may both build the same mask outside the lock; emplace
// keeps the first one stored, and both use that one.
void BgvEvaluator::multiplyMask(BgvCiphertext& a, size_t dim, size_t below) const {
  std::shared_ptr<const RnsPoly> mask;
  {
    std::lock_guard<std::mutex> lock(maskMutex_);
    auto it = masks_.find({dim, below});
    if (it != masks_.end()) mask = it->second;
  }
  if (!mask) {
    const SlotAlgebra& sa = ctx_->slots();
    std::vector<int64_t> v(sa.slotCount());
    for (size_t s = 0; s < v.size(); ++s) v[s] = sa.coordinate(s, dim) < below ? 1 : 0;
    const BgvPlaintext pt = BgvEncoder(ctx_).encode(v);
    auto e = std::make_shared<RnsPoly>();
    plaintextToEval(*ctx_, pt, 1, ctx_->chainLength(), *e);
    std::lock_guard<std::mutex> lock(maskMutex_);
    mask = masks_.emplace(std::make_pair(dim, below), std::move(e)).first->second;
  }
  multiplyEval(a, *mask, ctx_->plaintextNorm());
}

// Rotates the slot order by k over the first dims dimensions, with the last dimension as the
// fastest-changing coordinate: low = k mod size, high = k / size. For example, size 4 and k = 6
// give low 2 and high 1.
void BgvEvaluator::rotateRange(BgvCiphertext& a, size_t dims, size_t k) const {
  if (k == 0) return;
  if (dims == 1) {
    rotate1D(a, 0, static_cast<long>(k));
    return;
  }
  const size_t last = dims - 1;
  const size_t size = ctx_->slots().dimensionSize(last);
  const size_t low = k % size, high = k / size;
  if (low) {
    rotate1D(a, last, static_cast<long>(low));
    // Slots whose coordinate wrapped around carry one into the next dimension.
    BgvCiphertext carried = a;
    multiplyMask(carried, last, low);
    sub(a, carried);
    rotateRange(carried, last, 1);
    add(a, carried);
  }
  if (high) rotateRange(a, last, high);
}

// Cached per (r, g), because the slot vector is fixed by the rotation and the group. Once
// kMaxRotationMasks entries exist, new masks are built but not stored.
std::shared_ptr<const RnsPoly> BgvEvaluator::rotationMask(long r, uint64_t g, const std::vector<int64_t>& slots) const {
  const std::pair<long, uint64_t> key(r, g);
  {
    std::lock_guard<std::mutex> lock(maskMutex_);
    auto it = rotationMasks_.find(key);
    if (it != rotationMasks_.end()) return it->second;
  }
  const BgvPlaintext pt = BgvEncoder(ctx_).encode(slots);
  const uint64_t t = ctx_->t();
  std::vector<int64_t> v(pt.coeffs.size());
  // Centred coefficients make the mask the same small signed polynomial modulo every prime. It is
  // converted over a prime list that includes the special primes, since innerProduct reads the
  // mask at every extended row.
  for (size_t j = 0; j < v.size(); ++j) v[j] = centered(pt.coeffs[j] % t, t);
  auto mask = std::make_shared<RnsPoly>();
  signedToEval(*ctx_, v.data(), v.size(), primeList(*ctx_, ctx_->chainLength(), true), *mask);
  std::lock_guard<std::mutex> lock(maskMutex_);
  if (rotationMasks_.size() < kMaxRotationMasks) rotationMasks_.emplace(key, mask);
  return mask;
}

// Rotates by r with one key switch. Target slots are grouped by the automorphism that brings each
// one from its source, and each group gets a 0/1 mask. A single decomposition of c1 feeds the
// masked, permuted inner products of all groups, followed by one modDown. Returns false and leaves
// a untouched when there is one group, or when a group's element is 1 or has no key.
bool BgvEvaluator::rotateHoisted(BgvCiphertext& a, long r) const {
  const BgvContext& ctx = *ctx_;
  const SlotAlgebra& sa = ctx.slots();
  const size_t slots = sa.slotCount(), dims = sa.dimensionCount();
  // Target slot t takes the value of slot t - r through the automorphism
  // that moves every slot by the coordinate differences of that pair.
  std::map<uint64_t, std::vector<int64_t>> groups;
  for (size_t t = 0; t < slots; ++t) {
    const size_t s = (t + slots - static_cast<size_t>(r)) % slots;
    uint64_t g = 1;
    for (size_t d = 0; d < dims; ++d) {
      const long size = static_cast<long>(sa.dimensionSize(d));
      // delta is this pair's coordinate difference in d. The element uses exponent -delta, as
      // rotate1D does.
      const long delta = (static_cast<long>(sa.coordinate(t, d)) - static_cast<long>(sa.coordinate(s, d)) + size) % size;
      g = static_cast<uint64_t>(static_cast<u128>(g) * sa.generatorPower(d, (size - delta) % size) % ctx.m());
    }
    std::vector<int64_t>& v = groups[g];
    if (v.empty()) v.assign(slots, 0);
    v[t] = 1;
  }
  if (groups.size() < 2) return false;
  for (const auto& group : groups) {
    if (group.first == 1 || !keys_->hasGalois(group.first)) return false;
  }
  BgvCiphertext relinearized;
  if (a.size() == 3) {
    relinearized = a;
    relinearize(relinearized);
  }
  // a itself changes only at the end.
  const BgvCiphertext& x = a.size() == 3 ? relinearized : a;
  const size_t l = x.level, n = ctx.degree();
  // Noise is the key switch noise plus the mask norm, plus log2 of the number of groups for their
  // sum.
  const double noise = logAdd(x.noise, ctx.keySwitchNoise(l)) + ctx.plaintextNorm() +
                       std::log2(static_cast<double>(groups.size()));
  checkFits(noise, l, "a rotation");
  std::vector<uint64_t>& ext0 = switchBuffers().ext0;
  std::vector<uint64_t>& ext1 = switchBuffers().ext1;
  RnsPoly c0(n, l);
  {
    const std::vector<std::vector<uint64_t>>& raised = decompose(x.parts[1], l);
    bool first = true;
    for (const auto& group : groups) {
      const std::shared_ptr<const RnsPoly> mask = rotationMask(r, group.first, group.second);
      const auto perm = ctx.galoisPermutation(group.first);
      innerProduct(raised, x.parts[1], l, *keys_->galois.at(group.first), perm->data(), mask.get(), ext0, ext1,
                   !first);
      parallelFor(l, n * 4, [&](size_t i) {
        const Modulus& q = ctx.modulus(i);
        const uint64_t* src = x.parts[0].row(i);
        const uint64_t* mk = mask->row(i);
        uint64_t* dst = c0.row(i);
        uint64_t* moved = bgvScratch(2, n);
        for (size_t j = 0; j < n; ++j) moved[j] = src[(*perm)[j]];
        // The first group writes c0 and the others add into it, matching the !first passed to
        // innerProduct.
        if (first) {
          mulRow(moved, mk, dst, n, q);
        } else {
          mulAddRow(moved, mk, dst, dst, n, q);
        }
      });
      first = false;
    }
  }
  RnsPoly k0, k1;
  modDown(ext0, ext1, l, false, k0, k1);
  for (size_t i = 0; i < l; ++i) {
    const uint64_t q = ctx.modulus(i).value();
    uint64_t* d0 = c0.row(i);
    const uint64_t* s0 = k0.row(i);
    for (size_t j = 0; j < n; ++j) d0[j] = addMod(d0[j], s0[j], q);
  }
  // All of c1 went into the key product, so the new c1 is k1 alone, and the new c0 is the masked
  // permuted c0 plus k0.
  a.parts.resize(2);
  a.parts[0] = std::move(c0);
  a.parts[1] = std::move(k1);
  a.noise = noise;
  return true;
}

void BgvEvaluator::rotate(BgvCiphertext& a, long k) const {
  a.checkValid(*ctx_);
  const long slots = static_cast<long>(ctx_->slots().slotCount());
  // r is normalised into [0, slots). For example, 8 slots and k = -3 give r = 5.
  const long r = ((k % slots) + slots) % slots;
  if (r == 0) return;
  if (rotateHoisted(a, r)) return;
  // The fallback works on a copy, so a keeps its old value if a missing key makes rotateRange
  // throw.
  BgvCiphertext x = a;
  rotateRange(x, ctx_->slots().dimensionCount(), static_cast<size_t>(r));
  a = std::move(x);
}

}  // namespace tilecrypt::engine::bgv
