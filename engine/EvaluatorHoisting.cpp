// Evaluator: hoisted rotations (several rotations of one ciphertext sharing
// one decomposition of c1).
#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/Evaluator.h"
#include "engine/Modular.h"
#include "engine/Parallel.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

// Rotates a by each step into out[i], in the order of steps. Steps are first normalized into [0,
// slots): with 4096 slots, -1 becomes 4095 and 4096 becomes 0. A nonzero step whose Galois key
// exists is marked for the shared path. Zero steps and steps without their own key get a copy of
// a, rotated by rotate(). out is assigned only at the end, so a throw from rotate leaves it as it
// was.
void Evaluator::rotateHoisted(const Ciphertext& a, const std::vector<long>& steps, const GaloisKeys& keys,
                              std::vector<Ciphertext>& out) const {
  const CkksContext& c = *ctx_;
  a.checkValid(c);
  if (a.size() != 2) throw std::invalid_argument("rotation needs a relinearized ciphertext");
  const long slots = static_cast<long>(c.slotCount());
  // Steps with a key of their own share the decomposition; the others are
  // composed (and validated) by rotate().
  std::vector<uint32_t> elements(steps.size(), 0);
  size_t direct = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    long s = steps[i] % slots;
    if (s < 0) s += slots;
    if (s == 0) continue;
    const uint32_t g = c.galoisElementForStep(s);
    if (keys.has(g)) {
      keys.key(g).checkValid(c);
      elements[i] = g;
      ++direct;
    }
  }
  std::vector<Ciphertext> result(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (elements[i] != 0) continue;
    result[i] = a;
    rotate(result[i], steps[i], keys);
  }
  if (direct > 0) {
    const size_t n = c.polyDegree();
    const size_t level = a.level();
    const size_t rows = level + 1;
    const size_t extRows = rows + c.specialCount();
    // Scratch slot 9 holds the decomposition while the steps use the others.
    uint64_t* raised = threadScratch(9, c.level(level).digits * extRows * n);
    std::vector<const uint64_t*> in(rows);
    for (size_t i = 0; i < rows; ++i) in[i] = a.poly(1).row(i);
    // The c1 decomposition is computed once here and read by every direct step below.
    decompose(in.data(), level, raised);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (elements[i] == 0) continue;
      // For each direct step, c0 is only gathered through the rotation's index map. c1's
      // contribution comes from key-switching the shared decomposition under the same permutation,
      // which writes both output polynomials.
      const std::vector<uint32_t> perm = c.galoisPermutation(elements[i]);
      Ciphertext r(c, level, a.scale(), 2);
      RnsPoly& r0 = r.mutablePoly(0);
      RnsPoly& r1 = r.mutablePoly(1);
      const RnsPoly& c0 = a.poly(0);
      parallelFor(rows, n * 2, [&](size_t j) {
        const uint64_t* x = c0.row(j);
        uint64_t* y = r0.row(j);
        for (size_t t = 0; t < n; ++t) y[t] = x[perm[t]];
      });
      std::vector<uint64_t*> o0(rows), o1(rows);
      for (size_t j = 0; j < rows; ++j) {
        o0[j] = r0.row(j);
        o1[j] = r1.row(j);
      }
      keySwitchDecomposed(raised, perm.data(), level, keys.key(elements[i]), o0.data(), o1.data(), true,
                          false);
      result[i] = std::move(r);
    }
  }
  out = std::move(result);
}

namespace {

// Products of two residues below 2^61 summed without reduction: 32 of them
// stay below 2^127.
constexpr size_t kLazyProducts = 32;

// Uninitialized words (the buffers below are written before they are read).
std::unique_ptr<uint64_t[]> words(size_t count) { return std::unique_ptr<uint64_t[]>(new uint64_t[count]); }

// The Galois element of a left rotation by step (0 for none), its key
// checked against the context.
uint32_t checkedElement(const CkksContext& c, const GaloisKeys& keys, long step, const char* operation) {
  const long slots = static_cast<long>(c.slotCount());
  long s = step % slots;
  if (s < 0) s += slots;
  // A step of 0 modulo the slot count needs no key and returns 0, which callers treat as no
  // rotation. Otherwise the key must exist and be valid for the context, and the error message
  // reports the step as the caller gave it.
  if (s == 0) return 0;
  const uint32_t g = c.galoisElementForStep(s);
  if (!keys.has(g)) {
    throw std::invalid_argument(std::string(operation) + ": no Galois key for a rotation by " + std::to_string(step));
  }
  keys.key(g).checkValid(c);
  return g;
}

// P mod q_i for the data rows of a level (rows of them).
std::vector<ShoupConst> specialProductModData(const CkksContext& c, size_t rows) {
  // Computes the product of the special primes (indices levelCount() onward) modulo each data
  // prime q_i, as a Shoup constant. With special primes p1 and p2, entry i is (p1 mod q_i)(p2 mod
  // q_i) mod q_i. With no special primes, every entry is 1.
  const size_t L = c.levelCount();
  std::vector<ShoupConst> out;
  for (size_t i = 0; i < rows; ++i) {
    const Modulus& m = c.modulus(i);
    uint64_t v = 1;
    for (size_t j = 0; j < c.specialCount(); ++j) v = mulMod(v, reduce64(c.modulus(L + j).value(), m), m);
    out.emplace_back(v, m.value());
  }
  return out;
}

// x lifted to the extended basis of its level: P x on the data rows, zero
// on the special primes; c0 then c1, each of rows + specialCount() rows.
void liftToExtended(const CkksContext& c, const Ciphertext& x, const std::vector<ShoupConst>& pModQ,
                    uint64_t* dst) {
  const size_t n = c.polyDegree();
  const size_t rows = x.level() + 1;
  const size_t extRows = rows + c.specialCount();
  // Task t writes dst + t * n, with t = which * extRows + r, so all the c0 rows come first. The
  // special rows are zero because P is a multiple of each special prime, so P x vanishes there.
  parallelFor(2 * extRows, n, [&](size_t task) {
    const size_t which = task / extRows, r = task % extRows;
    uint64_t* y = dst + task * n;
    if (r >= rows) {
      std::fill(y, y + n, uint64_t{0});
      return;
    }
    const uint64_t* s = x.poly(which).row(r);
    const uint64_t q = c.modulus(r).value();
    for (size_t t = 0; t < n; ++t) y[t] = mulShoup(s[t], pModQ[r], q);
  });
}

// y = sum over i of xs[i] * ps[i] modulo m (n coefficients), in blocks of
// coefficients, one term at a time: every input is read in order and the
// sums stay in L1; products accumulate unreduced in 128 bits.
void sumOfProducts(const std::vector<const uint64_t*>& xs, const std::vector<const uint64_t*>& ps,
                   const Modulus& m, size_t n, uint64_t* y) {
  // The 256 accumulators of 128 bits take 4 KiB of stack. The accumulators are reduced after every
  // 32 products, except after the last term, which the final reduction covers. With 70 terms,
  // reductions follow terms 32 and 64, then comes the final one.
  constexpr size_t kBlock = 256;
  u128 acc[kBlock];
  const size_t count = xs.size();
  for (size_t t0 = 0; t0 < n; t0 += kBlock) {
    const size_t len = std::min(kBlock, n - t0);
    for (size_t t = 0; t < len; ++t) acc[t] = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t* x = xs[i] + t0;
      const uint64_t* p = ps[i] + t0;
      for (size_t t = 0; t < len; ++t) acc[t] += static_cast<u128>(x[t]) * p[t];
      if ((i + 1) % kLazyProducts == 0 && i + 1 < count) {
        for (size_t t = 0; t < len; ++t) acc[t] = reduce128(acc[t], m);
      }
    }
    for (size_t t = 0; t < len; ++t) y[t0 + t] = reduce128(acc[t], m);
  }
}

// dst (c0 then c1, each rows + specialCount() rows of the extended basis)
// = the sum over `count` terms of their products, operands(i, which, r)
// giving the pointers to the rows r of term i's ciphertext polynomial
// `which` and of its plaintext.
template <typename Operands>
void sumOfProductsExtended(const CkksContext& c, size_t rows, size_t count, uint64_t* dst, Operands operands) {
  // The prime of extended row r is data prime r below rows, and special prime levelCount() + (r -
  // rows) from there on. Tasks use the same c0-then-c1 layout as liftToExtended, so the dst rows
  // line up with the operand rows.
  const size_t n = c.polyDegree();
  const size_t extRows = rows + c.specialCount();
  parallelFor(2 * extRows, n * count * 2, [&](size_t task) {
    const size_t which = task / extRows, r = task % extRows;
    const Modulus& m = c.modulus(r < rows ? r : c.levelCount() + (r - rows));
    std::vector<const uint64_t*> xs(count), ps(count);
    for (size_t i = 0; i < count; ++i) std::tie(xs[i], ps[i]) = operands(i, which, r);
    sumOfProducts(xs, ps, m, n, dst + task * n);
  });
}

}  // namespace

// Computes a baby-step giant-step product. For each giant step, the terms multiply baby rotations
// of a by their plaintexts, and the sum is rotated by the giant step and accumulated; one final
// modDown returns to the level. Every intermediate stays in the extended basis, multiplied by P,
// so babies and giant sums need no division by P between steps. The output scale is the caller's
// scale argument; it is not derived from a.
void Evaluator::rotateSumHoisted(const Ciphertext& a, const std::vector<long>& babySteps,
                                 const std::vector<long>& giantSteps,
                                 const std::vector<std::vector<HoistedTerm>>& terms, const GaloisKeys& keys,
                                 double scale, Ciphertext& out) const {
  const CkksContext& c = *ctx_;
  a.checkValid(c);
  if (a.size() != 2) throw std::invalid_argument("rotation needs a relinearized ciphertext");
  if (c.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  if (terms.size() != giantSteps.size() || giantSteps.empty()) {
    throw std::invalid_argument("hoisted product: one list of terms per giant step");
  }
  const size_t n = c.polyDegree();
  const size_t level = a.level();
  const size_t rows = level + 1;
  const size_t k = c.specialCount();
  const size_t L = c.levelCount();
  const size_t extRows = rows + k;
  const size_t plane = extRows * n;
  auto elementOf = [&](long step) { return checkedElement(c, keys, step, "hoisted product"); };
  std::vector<uint32_t> babyElements(babySteps.size()), giantElements(giantSteps.size());
  for (size_t b = 0; b < babySteps.size(); ++b) babyElements[b] = elementOf(babySteps[b]);
  for (size_t g = 0; g < giantSteps.size(); ++g) giantElements[g] = elementOf(giantSteps[g]);
  // Only babies named by some term are built. Each term must carry a plaintext with every extended
  // row, data and special, and the ring degree.
  std::vector<bool> used(babySteps.size(), false);
  for (const auto& list : terms) {
    for (const HoistedTerm& t : list) {
      if (t.baby >= babySteps.size() || t.plain == nullptr || t.plain->rows() != extRows || t.plain->degree() != n) {
        throw std::invalid_argument("hoisted product: a term does not match the ciphertext");
      }
      used[t.baby] = true;
    }
  }
  auto primeOfRow = [&](size_t r) { return r < rows ? r : L + (r - rows); };
  const std::vector<ShoupConst> pModQ = specialProductModData(c, rows);

  // Baby rotations times P in the extended basis: rows of c0 then of c1.
  const size_t digits = c.level(level).digits;
  // One decomposition of a's c1 serves every baby key switch.
  const auto raised = words(digits * plane);
  {
    std::vector<const uint64_t*> in(rows);
    for (size_t i = 0; i < rows; ++i) in[i] = a.poly(1).row(i);
    decompose(in.data(), level, raised.get());
  }
  std::vector<std::unique_ptr<uint64_t[]>> babies(babySteps.size());
  for (size_t b = 0; b < babySteps.size(); ++b) {
    if (!used[b]) continue;
    babies[b] = words(2 * plane);
    uint64_t* e0 = babies[b].get();
    uint64_t* e1 = e0 + plane;
    const uint32_t g = babyElements[b];
    // A zero step is a itself, only lifted by P. Other steps take the key switch of the shared
    // decomposition and then add P times the permuted c0 on the data rows; the special rows of e0
    // get nothing more, because P c0 is zero there.
    if (g == 0) {
      liftToExtended(c, a, pModQ, e0);
      continue;
    }
    const std::vector<uint32_t> perm = c.galoisPermutation(g);
    keySwitchDecomposedExtended(raised.get(), perm.data(), level, keys.key(g), e0, e1);
    parallelFor(rows, n * 4, [&](size_t r) {
      const uint64_t* x = a.poly(0).row(r);
      uint64_t* y = e0 + r * n;
      const uint64_t q = c.modulus(r).value();
      for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], mulShoup(x[perm[t]], pModQ[r], q), q);
    });
  }

  // Giant sums, rotated and accumulated in the extended basis.
  const auto acc = words(2 * plane);
  const auto sum = words(2 * plane);
  std::unique_ptr<uint64_t[]> down, raisedGiant, switched;
  // first marks that acc has not been written yet. The first giant that contributes copies instead
  // of adding, so acc never needs zeroing. Giants with no terms contribute nothing.
  bool first = true;
  for (size_t g = 0; g < giantSteps.size(); ++g) {
    const std::vector<HoistedTerm>& list = terms[g];
    if (list.empty()) continue;
    // Each task sums, over the giant's terms, the baby row times the plaintext row, which leaves
    // the giant sum as an extended pair in sum.
    sumOfProductsExtended(c, rows, list.size(), sum.get(), [&](size_t i, size_t which, size_t r) {
      return std::make_pair<const uint64_t*, const uint64_t*>(babies[list[i].baby].get() + which * plane + r * n,
                                                              list[i].plain->row(r));
    });
    const uint32_t ge = giantElements[g];
    if (ge == 0) {
      if (first) {
        std::copy(sum.get(), sum.get() + 2 * plane, acc.get());
      } else {
        parallelFor(2 * extRows, n, [&](size_t task) {
          const uint64_t q = c.modulus(primeOfRow(task % extRows)).value();
          uint64_t* y = acc.get() + task * n;
          const uint64_t* x = sum.get() + task * n;
          for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], x[t], q);
        });
      }
      first = false;
      continue;
    }
    // c1 of the giant sum divided by P, decomposed, switched under the
    // rotation; c0 is permuted in place of the rotation.
    if (!down) {
      // The buffers for rotated giants are allocated once, at the first giant whose step is not
      // zero.
      down = words(rows * n);
      raisedGiant = words(digits * plane);
      switched = words(2 * plane);
    }
    {
      std::vector<uint64_t*> o(rows);
      for (size_t i = 0; i < rows; ++i) o[i] = down.get() + i * n;
      // c1 is divided by P back to the level basis before decomposing, because decompose takes
      // level rows. c0 stays extended and is only permuted.
      modDown(sum.get() + plane, nullptr, level, o.data(), nullptr, false, false);
      std::vector<const uint64_t*> in(o.begin(), o.end());
      decompose(in.data(), level, raisedGiant.get());
    }
    const std::vector<uint32_t> perm = c.galoisPermutation(ge);
    keySwitchDecomposedExtended(raisedGiant.get(), perm.data(), level, keys.key(ge), switched.get(),
                                switched.get() + plane);
    // acc receives the switched pair. On the c0 side it also receives the giant sum's c0, permuted
    // across all extended rows including the special ones, because that c0 still carries its
    // special rows.
    parallelFor(2 * extRows, n * 3, [&](size_t task) {
      const size_t which = task / extRows, r = task % extRows;
      const uint64_t q = c.modulus(primeOfRow(r)).value();
      uint64_t* y = acc.get() + task * n;
      const uint64_t* ks = switched.get() + task * n;
      const uint64_t* s0 = sum.get() + r * n;
      if (which == 0) {
        if (first) {
          for (size_t t = 0; t < n; ++t) y[t] = addMod(ks[t], s0[perm[t]], q);
        } else {
          for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], addMod(ks[t], s0[perm[t]], q), q);
        }
      } else if (first) {
        std::copy(ks, ks + n, y);
      } else {
        for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], ks[t], q);
      }
    });
    first = false;
  }
  // This is reached only when every giant's list was empty; empty lists are skipped rather than
  // rejected, so the check has to come after the loop.
  if (first) throw std::invalid_argument("hoisted product without terms");
  Ciphertext result(c, level, scale, 2);
  std::vector<uint64_t*> o0(rows), o1(rows);
  for (size_t i = 0; i < rows; ++i) {
    o0[i] = result.mutablePoly(0).row(i);
    o1[i] = result.mutablePoly(1).row(i);
  }
  modDown(acc.get(), acc.get() + plane, level, o0.data(), o1.data(), false, false);
  out = std::move(result);
}

}  // namespace tilecrypt::engine

namespace tilecrypt::engine {

// Extends a plaintext at level to the special primes. Its coefficients must fit in the product of
// its two top primes, q1 = q_level and q2 = q_level-1. The data rows are copied, and k special
// rows are appended in NTT form. Level 0 is rejected because two primes are needed, and the two
// primes together must have at least 66 bits.
RnsPoly extendToSpecialPrimes(const CkksContext& c, const RnsPoly& p, size_t level) {
  const size_t n = c.polyDegree();
  const size_t rows = level + 1;
  const size_t k = c.specialCount();
  if (level == 0 || level > c.topLevel()) throw std::invalid_argument("extended plaintext: level outside the chain");
  if (p.degree() != n || p.rows() < rows) throw std::invalid_argument("extended plaintext: rows do not match the level");
  const Modulus& m1 = c.modulus(level);
  const Modulus& m2 = c.modulus(level - 1);
  const uint64_t q1 = m1.value(), q2 = m2.value();
  if (m1.bits() + m2.bits() < 66) throw std::invalid_argument("extended plaintext: level primes too small");
  RnsPoly out(n, rows + k);
  std::copy(p.data(), p.data() + rows * n, out.data());
  std::vector<uint64_t> r1(p.row(level), p.row(level) + n), r2(p.row(level - 1), p.row(level - 1) + n);
  c.ntt(level).inverse(r1.data());
  c.ntt(level - 1).inverse(r2.data());
  // x = r1 + q1 h, h = (r2 - r1) q1^-1 mod q2, centred modulo q1 q2: minus
  // q1 q2 when above half of it. Its residue modulo another prime p is
  // r1 + (q1 mod p) h - [negative] (q1 q2 mod p), in 64-bit steps.
  const ShoupConst inv(invMod(reduce64(q1, m2), m2), q2);
  // With q1 = 7 and q2 = 5, the value -3 has r1 = 4 and r2 = 2. Then h = (2 - 4) * 2^-1 mod 5 = 3
  // * 3 mod 5 = 4, and r1 + q1 h = 32. That is above 17, half of 35, so it stands for 32 - 35 =
  // -3.
  const u128 half = (static_cast<u128>(q1) * q2) / 2;
  std::vector<uint64_t> h(n);
  std::vector<uint8_t> negative(n);
  for (size_t t = 0; t < n; ++t) {
    h[t] = mulShoup(subMod(r2[t], reduce64(r1[t], m2), q2), inv, q2);
    // negative is kept per coefficient, so the residue for any prime can subtract q1 q2 without
    // recomputing the sum.
    negative[t] = r1[t] + static_cast<u128>(q1) * h[t] > half;
  }
  auto residues = [&](const Modulus& m, uint64_t* row) {
    const uint64_t q = m.value();
    const ShoupConst q1m(reduce64(q1, m), q);
    const uint64_t q12m = mulMod(reduce64(q1, m), reduce64(q2, m), m);
    for (size_t t = 0; t < n; ++t) {
      // r1 and h are reduced first because they are residues modulo q1 and q2, not modulo m.
      const uint64_t v = addMod(reduce64(r1[t], m), mulShoup(reduce64(h[t], m), q1m, q), q);
      row[t] = negative[t] ? subMod(v, q12m, q) : v;
    }
  };
  // A third prime of the level tests the assumption. The reconstructed value's residues modulo
  // q_level-2 must equal that row's coefficients; otherwise some coefficient needed more than the
  // two top primes.
  if (level >= 2) {
    std::vector<uint64_t> r3(p.row(level - 2), p.row(level - 2) + n), check(n);
    c.ntt(level - 2).inverse(r3.data());
    residues(c.modulus(level - 2), check.data());
    if (check != r3) {
      throw std::invalid_argument("extended plaintext: coefficients beyond the two top primes of the level");
    }
  }
  // Special prime j has context index levelCount() + j. Its row is filled in coefficient form and
  // then taken to NTT form, like the copied data rows.
  for (size_t j = 0; j < k; ++j) {
    const size_t prime = c.levelCount() + j;
    const Modulus& mp = c.modulus(prime);
    uint64_t* row = out.row(rows + j);
    residues(mp, row);
    c.ntt(prime).forward(row);
  }
  return out;
}

// Evaluates several outputs at once over trees of baby rotations of the inputs. Node 0 of an input
// is its ciphertext, and node b + 1 is node parents[b] rotated by steps[b]. Each output sums
// node-times-plaintext products per group, then combines the groups pairwise with rotations by
// doubling multiples of its giant step: forward for positive groups, backward for negative ones.
// Everything stays extended until one modDown per output, at that output's own scale.
void Evaluator::rotateSumTrees(const std::vector<TreeInput>& inputs, const std::vector<TreeOutput>& outputs,
                               const GaloisKeys& keys, std::vector<Ciphertext>& out) const {
  const CkksContext& c = *ctx_;
  if (inputs.empty() || outputs.empty()) throw std::invalid_argument("tree product: no inputs or no outputs");
  if (c.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  for (const TreeInput& in : inputs) {
    if (in.ciphertext == nullptr) throw std::invalid_argument("tree product: an input without a ciphertext");
    in.ciphertext->checkValid(c);
    if (in.ciphertext->size() != 2) throw std::invalid_argument("rotation needs a relinearized ciphertext");
    if (in.ciphertext->level() != inputs[0].ciphertext->level()) {
      throw std::invalid_argument("tree product: inputs at different levels");
    }
    if (in.parents.size() != in.steps.size()) throw std::invalid_argument("tree product: one step per baby");
    for (size_t i = 0; i < in.parents.size(); ++i) {
      // parents[i] names a node, and baby i is node i + 1, so a parent is at most i. For example,
      // parents [0, 0, 1] build nodes 1 and 2 from the input and node 3 from node 1.
      if (in.parents[i] > i) throw std::invalid_argument("tree product: a baby before its parent");
    }
  }
  const size_t n = c.polyDegree();
  const size_t level = inputs[0].ciphertext->level();
  const size_t rows = level + 1;
  const size_t k = c.specialCount();
  const size_t L = c.levelCount();
  const size_t extRows = rows + k;
  const size_t plane = extRows * n;
  const size_t digits = c.level(level).digits;
  auto elementOf = [&](long step) { return checkedElement(c, keys, step, "tree product"); };
  // Validation first: steps, giant rounds and terms.
  std::vector<std::vector<uint32_t>> babyElements(inputs.size());
  std::vector<std::vector<bool>> used(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (long s : inputs[i].steps) babyElements[i].push_back(elementOf(s));
    // used has one flag per node, node 0 included, so it holds steps.size() + 1 flags.
    used[i].assign(inputs[i].steps.size() + 1, false);
  }
  // Per output, the Galois elements of the rounds of its positive tree and
  // of its negative one (a leading empty group, then negativeGroups).
  std::vector<std::vector<uint32_t>> roundElements(outputs.size()), negativeRoundElements(outputs.size());
  for (size_t o = 0; o < outputs.size(); ++o) {
    const TreeOutput& to = outputs[o];
    bool any = false;
    for (const auto* list : {&to.groups, &to.negativeGroups})
    for (const auto& group : *list) {
      for (const TreeTerm& t : group) {
        // Term nodes range over 0..steps.size(). The plaintext supplies at least the data rows,
        // and the special polynomial supplies exactly the k special rows.
        if (t.input >= inputs.size() || t.node > inputs[t.input].steps.size() || t.plain == nullptr ||
            t.special == nullptr || t.plain->rows() < rows || t.plain->degree() != n || t.special->rows() != k ||
            t.special->degree() != n) {
          throw std::invalid_argument("tree product: a term does not match the inputs");
        }
        used[t.input][t.node] = true;
        any = true;
      }
    }
    if (!any) throw std::invalid_argument("tree product: an output without terms");
    long step = to.giantStep;
    // One round per doubling of the width below the group count: 5 groups with giant step 8 give
    // rounds for steps 8, 16 and 32.
    for (size_t width = 1; width < to.groups.size(); width *= 2, step *= 2) roundElements[o].push_back(elementOf(step));
    step = -to.giantStep;
    if (!to.negativeGroups.empty()) {
      // The negative tree counts a leading empty group, so 3 negative groups with giant step 8
      // give rounds for -8 and -16, which is enough for 4 positions.
      for (size_t width = 1; width < to.negativeGroups.size() + 1; width *= 2, step *= 2) {
        negativeRoundElements[o].push_back(elementOf(step));
      }
    }
  }
  auto primeOfRow = [&](size_t r) { return r < rows ? r : L + (r - rows); };
  const std::vector<ShoupConst> pModQ = specialProductModData(c, rows);
  const auto raised = words(digits * plane);
  const auto down = words(rows * n);
  // raised = the decomposition of the c1 of an extended pair divided by P.
  auto decomposeExtended = [&](const uint64_t* ext1) {
    std::vector<uint64_t*> o(rows);
    for (size_t i = 0; i < rows; ++i) o[i] = down.get() + i * n;
    modDown(ext1, nullptr, level, o.data(), nullptr, false, false);
    std::vector<const uint64_t*> d(o.begin(), o.end());
    decompose(d.data(), level, raised.get());
  };
  // dst = src rotated by the element g, both extended pairs, using the
  // decomposition in `raised` of src's c1 (g != 0).
  auto rotateExtended = [&](const uint64_t* src0, uint32_t g, uint64_t* dst) {
    const std::vector<uint32_t> perm = c.galoisPermutation(g);
    keySwitchDecomposedExtended(raised.get(), perm.data(), level, keys.key(g), dst, dst + plane);
    // The permuted c0 is added on every extended row, because src is an extended pair whose c0 has
    // special rows too.
    parallelFor(extRows, n * 2, [&](size_t r) {
      const uint64_t q = c.modulus(primeOfRow(r)).value();
      uint64_t* y = dst + r * n;
      const uint64_t* x = src0 + r * n;
      for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], x[perm[t]], q);
    });
  };
  auto lift = [&](const Ciphertext& x, uint64_t* dst) { liftToExtended(c, x, pModQ, dst); };
  auto addInto = [&](uint64_t* dst, const uint64_t* src) {
    parallelFor(2 * extRows, n, [&](size_t task) {
      const uint64_t q = c.modulus(primeOfRow(task % extRows)).value();
      uint64_t* y = dst + task * n;
      const uint64_t* x = src + task * n;
      for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], x[t], q);
    });
  };

  // Babies of every input, extended: node 0 only when a term uses it.
  std::vector<std::vector<std::unique_ptr<uint64_t[]>>> nodes(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TreeInput& in = inputs[i];
    const Ciphertext& x = *in.ciphertext;
    const size_t count = in.steps.size() + 1;
    nodes[i].resize(count);
    std::vector<bool> isParent(count, false);
    for (size_t b = 0; b < in.parents.size(); ++b) isParent[in.parents[b]] = true;
    if (used[i][0]) {
      nodes[i][0] = words(2 * plane);
      lift(x, nodes[i][0].get());
    }
    // Children grouped by parent, so each parent is decomposed once.
    std::vector<size_t> order(in.steps.size());
    for (size_t b = 0; b < order.size(); ++b) order[b] = b;
    // Sorting by parent keeps dependencies in order. Parent node p is baby p - 1, whose own parent
    // is below p, so it is built in an earlier group. The stable sort keeps siblings in their
    // listed order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return in.parents[a] < in.parents[b]; });
    // Starting at count, a value that no node has, forces the first decomposition.
    size_t decomposed = count;  // the parent whose c1 `raised` holds
    for (size_t b : order) {
      const size_t node = b + 1, parent = in.parents[b];
      if (!used[i][node] && !isParent[node]) continue;
      nodes[i][node] = words(2 * plane);
      uint64_t* dst = nodes[i][node].get();
      const uint32_t g = babyElements[i][b];
      if (g == 0) {
        if (parent == 0) lift(x, dst);
        else std::copy(nodes[i][parent].get(), nodes[i][parent].get() + 2 * plane, dst);
        continue;
      }
      // Children of the input decompose its own c1 directly, since the input is not multiplied by
      // P, and then add P times the permuted c0 on the data rows. Children of a built node must
      // first divide that node's c1 by P.
      if (parent == 0) {
        if (decomposed != 0) {
          std::vector<const uint64_t*> d(rows);
          for (size_t r = 0; r < rows; ++r) d[r] = x.poly(1).row(r);
          decompose(d.data(), level, raised.get());
          decomposed = 0;
        }
        const std::vector<uint32_t> perm = c.galoisPermutation(g);
        keySwitchDecomposedExtended(raised.get(), perm.data(), level, keys.key(g), dst, dst + plane);
        parallelFor(rows, n * 4, [&](size_t r) {
          const uint64_t* s = x.poly(0).row(r);
          uint64_t* y = dst + r * n;
          const uint64_t q = c.modulus(r).value();
          for (size_t t = 0; t < n; ++t) y[t] = addMod(y[t], mulShoup(s[perm[t]], pModQ[r], q), q);
        });
        continue;
      }
      const uint64_t* src = nodes[i][parent].get();
      if (decomposed != parent) {
        decomposeExtended(src + plane);
        decomposed = parent;
      }
      rotateExtended(src, g, dst);
    }
  }

  // Spare buffer for rotations. The swap below hands it the old value's buffer, so it always holds
  // one and no rotation allocates.
  auto rotated = words(2 * plane);
  std::vector<Ciphertext> result;
  // The root of the pairwise combination of `empties` empty groups followed
  // by `groups` (null when every group is empty), extended.
  auto treeRoot = [&](const std::vector<std::vector<TreeTerm>>& groups, size_t empties,
                      const std::vector<uint32_t>& rounds) -> std::unique_ptr<uint64_t[]> {
    // Round t holds count[t] values so far; pending[t] is the left operand
    // awaiting its right sibling (null: empty). Round R has one value.
    const size_t R = rounds.size();
    std::vector<std::unique_ptr<uint64_t[]>> pending(R + 1);
    std::vector<size_t> count(R + 1, 0);
    std::function<void(size_t, std::unique_ptr<uint64_t[]>)> push = [&](size_t t,
                                                                        std::unique_ptr<uint64_t[]> value) {
      // Even arrivals wait as left operands. Each odd arrival is the right sibling: it is rotated
      // by the round's element, added to the left, and the pair moves up a round. Group j
      // therefore ends rotated by j times the giant step. With four groups and step s, g1 turns by
      // s onto g0, g3 turns by s onto g2, and that second sum turns by 2s onto the first.
      if (count[t]++ % 2 == 0) {
        pending[t] = std::move(value);
        return;
      }
      std::unique_ptr<uint64_t[]> left = std::move(pending[t]);
      // A null right operand leaves the left one as it is, and a null left takes the rotated
      // right. The result may stay null and still counts as a value.
      if (value) {
        const uint32_t g = rounds[t];
        if (g != 0) {
          decomposeExtended(value.get() + plane);
          rotateExtended(value.get(), g, rotated.get());
          std::swap(value, rotated);
        }
        if (left) addInto(left.get(), value.get());
        else left = std::move(value);
      }
      push(t + 1, std::move(left));
    };
    // A negative tree starts with one empty position, so negative group j sits at position j + 1
    // and ends rotated by -(j + 1) times the giant step.
    for (size_t e = 0; e < empties; ++e) push(0, nullptr);
    for (const std::vector<TreeTerm>& list : groups) {
      std::unique_ptr<uint64_t[]> value;
      if (!list.empty()) {
        value = words(2 * plane);
        sumOfProductsExtended(c, rows, list.size(), value.get(), [&](size_t i, size_t which, size_t r) {
          const TreeTerm& t = list[i];
          return std::make_pair<const uint64_t*, const uint64_t*>(
              nodes[t.input][t.node].get() + which * plane + r * n,
              r < rows ? t.plain->row(r) : t.special->row(r - rows));
        });
      }
      push(0, std::move(value));
    }
    // Left operands without a right sibling move up unchanged.
    for (size_t t = 0; t < R; ++t) {
      if (count[t] % 2 == 0) continue;
      // A left operand at even position m of round t becomes the m-th value of round t + 1, so
      // pushing it next keeps every later rotation right. With 5 groups, group 4 moves up twice
      // and meets the sum of the first four in round 2, rotated by four giant steps.
      ++count[t];
      push(t + 1, std::move(pending[t]));
    }
    return std::move(pending[R]);
  };
  for (size_t o = 0; o < outputs.size(); ++o) {
    const TreeOutput& to = outputs[o];
    std::unique_ptr<uint64_t[]> root = treeRoot(to.groups, 0, roundElements[o]);
    if (!to.negativeGroups.empty()) {
      std::unique_ptr<uint64_t[]> other = treeRoot(to.negativeGroups, 1, negativeRoundElements[o]);
      if (!root) root = std::move(other);
      else if (other) addInto(root.get(), other.get());
    }
    if (!root) throw std::invalid_argument("tree product: an output without terms");
    Ciphertext r(c, level, to.scale, 2);
    std::vector<uint64_t*> o0(rows), o1(rows);
    for (size_t i = 0; i < rows; ++i) {
      o0[i] = r.mutablePoly(0).row(i);
      o1[i] = r.mutablePoly(1).row(i);
    }
    // One modDown per output divides the combined extended pair by P into the level rows.
    modDown(root.get(), root.get() + plane, level, o0.data(), o1.data(), false, false);
    result.push_back(std::move(r));
  }
  out = std::move(result);
}

}  // namespace tilecrypt::engine
