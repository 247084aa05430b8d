// Evaluator: hoisted rotations (several rotations of one ciphertext sharing
// one decomposition of c1).
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/Evaluator.h"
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

}  // namespace tilecrypt::engine
