// Evaluator: Galois automorphisms (rotations and conjugation).
#include <stdexcept>
#include <string>

#include "engine/Evaluator.h"
#include "engine/Parallel.h"
#include "engine/PolyOps.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

// Maps c0 and c1 under X -> X^g through a gather by the permutation, then key-switches the
// permuted c1: the result is added into c0 and overwrites c1; it expects a two-polynomial
// ciphertext and a key the caller has checked.
void Evaluator::applyGaloisUnchecked(Ciphertext& a, uint32_t galoisElement, const KeySwitchKey& key) const {
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  const size_t rows = a.level() + 1;
  const std::vector<uint32_t> perm = c.galoisPermutation(galoisElement);
  RnsPoly& c0 = a.mutablePoly(0);
  RnsPoly& c1 = a.mutablePoly(1);
  // c1 and c0 under X -> X^g; c1 is then switched back to the secret key.
  uint64_t* d = threadScratch(7, rows * n);
  // c0 is gathered in place, so its old rows are copied first; reading c0 while writing it would
  // pick up values already permuted.
  uint64_t* old0 = threadScratch(0, rows * n);
  std::vector<const uint64_t*> in(rows);
  std::vector<uint64_t*> o0(rows), o1(rows);
  parallelFor(rows, n * 2, [&](size_t i) {
    const uint64_t* x1 = c1.row(i);
    uint64_t* y1 = d + i * n;
    for (size_t t = 0; t < n; ++t) y1[t] = x1[perm[t]];
    uint64_t* x0 = old0 + i * n;
    std::copy(c0.row(i), c0.row(i) + n, x0);
    uint64_t* y0 = c0.row(i);
    for (size_t t = 0; t < n; ++t) y0[t] = x0[perm[t]];
  });
  for (size_t i = 0; i < rows; ++i) {
    in[i] = d + i * n;
    o0[i] = c0.row(i);
    o1[i] = c1.row(i);
  }
  // add0 keeps the permuted c0 and adds to it; add1 false replaces c1.
  keySwitchCore(in.data(), a.level(), key, o0.data(), o1.data(), true, false);
}

void Evaluator::applyGalois(Ciphertext& a, uint32_t galoisElement, const GaloisKeys& keys) const {
  a.checkValid(*ctx_);
  if (a.size() != 2) throw std::invalid_argument("Galois automorphisms need a relinearized ciphertext");
  // Element 1 is the identity map, so no key is looked up.
  if (galoisElement == 1) return;
  const KeySwitchKey& key = keys.key(galoisElement);
  key.checkValid(*ctx_);
  applyGaloisUnchecked(a, galoisElement, key);
}

void Evaluator::conjugate(Ciphertext& a, const GaloisKeys& keys) const {
  applyGalois(a, ctx_->conjugationElement(), keys);
}

void Evaluator::rotate(Ciphertext& a, long steps, const GaloisKeys& keys) const {
  a.checkValid(*ctx_);
  if (a.size() != 2) throw std::invalid_argument("rotation needs a relinearized ciphertext");
  const long slots = static_cast<long>(ctx_->slotCount());
  // C++ keeps the sign of steps here: steps = -3 with 8 slots gives -3, moved below to 5.
  long s = steps % slots;
  if (s < 0) s += slots;
  if (s == 0) return;
  const uint32_t direct = ctx_->galoisElementForStep(s);
  if (keys.has(direct)) {
    applyGalois(a, direct, keys);
    return;
  }
  // Compose rotations by signed powers of two: the non-adjacent form of s,
  // then s in plain binary, then slots - s as right rotations.
  auto plan = [&](long value, bool naf, long sign) {
    std::vector<long> parts;
    long v = value;
    // With naf, a run of ones takes digit -1: s = 7 gives parts -1 then 8, and with 8 slots the 8
    // is dropped, leaving a single rotation by -1.
    for (long bit = 1; v != 0; bit <<= 1) {
      if (v & 1) {
        long digit = 1;
        if (naf && (v & 3) == 3) digit = -1;
        // A rotation by slots is the identity.
        if (bit != slots) parts.push_back(sign * digit * bit);
        v -= digit;
      }
      v >>= 1;
    }
    for (long p : parts) {
      // One missing key rejects the whole plan.
      if (!keys.has(ctx_->galoisElementForStep(p))) return std::vector<long>();
    }
    return parts;
  };
  std::vector<long> parts = plan(s, true, 1);
  if (parts.empty()) parts = plan(s, false, 1);
  // A right rotation by slots - s equals a left rotation by s.
  if (parts.empty()) parts = plan(slots - s, false, -1);
  if (parts.empty()) parts = plan(slots - s, true, -1);
  if (parts.empty()) {
    throw std::invalid_argument("no Galois keys for a rotation by " + std::to_string(steps));
  }
  // a is replaced only once every step has run on the copy.
  Ciphertext t = a;
  for (long p : parts) {
    const uint32_t g = ctx_->galoisElementForStep(p);
    applyGaloisUnchecked(t, g, keys.key(g));
  }
  a = std::move(t);
}

}  // namespace tilecrypt::engine
