// Evaluator: hoisted rotations (several rotations of one ciphertext sharing
// one decomposition of c1).
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/Evaluator.h"
#include "engine/Modular.h"
#include "engine/Parallel.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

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
    decompose(in.data(), level, raised);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (elements[i] == 0) continue;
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

}  // namespace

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
  const long slots = static_cast<long>(c.slotCount());
  auto elementOf = [&](long step) -> uint32_t {
    long s = step % slots;
    if (s < 0) s += slots;
    if (s == 0) return 0;
    const uint32_t g = c.galoisElementForStep(s);
    if (!keys.has(g)) throw std::invalid_argument("hoisted product: no Galois key for a rotation by " + std::to_string(step));
    keys.key(g).checkValid(c);
    return g;
  };
  std::vector<uint32_t> babyElements(babySteps.size()), giantElements(giantSteps.size());
  for (size_t b = 0; b < babySteps.size(); ++b) babyElements[b] = elementOf(babySteps[b]);
  for (size_t g = 0; g < giantSteps.size(); ++g) giantElements[g] = elementOf(giantSteps[g]);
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
  // P mod q_i for the data rows.
  std::vector<ShoupConst> pModQ;
  for (size_t i = 0; i < rows; ++i) {
    const Modulus& m = c.modulus(i);
    uint64_t v = 1;
    for (size_t j = 0; j < k; ++j) v = mulMod(v, reduce64(c.modulus(L + j).value(), m), m);
    pModQ.emplace_back(v, m.value());
  }

  // Baby rotations times P in the extended basis: rows of c0 then of c1.
  const size_t digits = c.level(level).digits;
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
    if (g == 0) {
      parallelFor(2 * extRows, n * 2, [&](size_t task) {
        const size_t which = task / extRows, r = task % extRows;
        uint64_t* y = (which == 0 ? e0 : e1) + r * n;
        if (r >= rows) {
          std::fill(y, y + n, uint64_t{0});
          return;
        }
        const uint64_t* x = a.poly(which).row(r);
        const uint64_t q = c.modulus(r).value();
        for (size_t t = 0; t < n; ++t) y[t] = mulShoup(x[t], pModQ[r], q);
      });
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
  bool first = true;
  for (size_t g = 0; g < giantSteps.size(); ++g) {
    const std::vector<HoistedTerm>& list = terms[g];
    if (list.empty()) continue;
    parallelFor(2 * extRows, n * list.size() * 2, [&](size_t task) {
      const size_t which = task / extRows, r = task % extRows;
      const Modulus& m = c.modulus(primeOfRow(r));
      const size_t count = list.size();
      std::vector<const uint64_t*> xs(count), ps(count);
      for (size_t i = 0; i < count; ++i) {
        xs[i] = babies[list[i].baby].get() + which * plane + r * n;
        ps[i] = list[i].plain->row(r);
      }
      uint64_t* y = sum.get() + which * plane + r * n;
      // Blocks of coefficients, one term at a time: every input is read in
      // order and the sums stay in L1.
      constexpr size_t kBlock = 256;
      u128 acc[kBlock];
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
      down = words(rows * n);
      raisedGiant = words(digits * plane);
      switched = words(2 * plane);
    }
    {
      std::vector<uint64_t*> o(rows);
      for (size_t i = 0; i < rows; ++i) o[i] = down.get() + i * n;
      modDown(sum.get() + plane, nullptr, level, o.data(), nullptr, false, false);
      std::vector<const uint64_t*> in(o.begin(), o.end());
      decompose(in.data(), level, raisedGiant.get());
    }
    const std::vector<uint32_t> perm = c.galoisPermutation(ge);
    keySwitchDecomposedExtended(raisedGiant.get(), perm.data(), level, keys.key(ge), switched.get(),
                                switched.get() + plane);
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
