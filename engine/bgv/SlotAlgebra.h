#ifndef TILECRYPT_ENGINE_BGV_SLOTALGEBRA_H
#define TILECRYPT_ENGINE_BGV_SLOTALGEBRA_H

// Plaintext slots of Z_t[X]/Phi_m(X), t = p^r, p prime not dividing m.
//
// Phi_m factors modulo p into n/d irreducible factors of degree
// d = ord_m(p), one per slot. The slots are indexed by the group
// Z_m^* / <p>, laid out as a hypercube: generators g_0, g_1, ... with orders
// n_0, n_1, ... (largest first), slot (e_0, e_1, ...) belonging to the
// representative h = prod g_i^e_i, and the linear slot index is the
// mixed-radix number with e_0 most significant. The factor of slot h is the
// minimal polynomial of zeta^h for the primitive m-th root zeta in F_(p^d)
// whose minimal polynomial is the smallest factor (so the layout does not
// depend on how zeta was found), lifted to Z_(p^r) by Hensel lifting when r > 1. X -> X^(g_i^k)
// moves the value of slot e to slot e + k in dimension i (cyclically). A
// generator is good when g_i^(n_i) = 1 in Z_m^*; the generators are chosen
// good wherever the group allows it. Slots hold integers modulo t (the
// constant term of the slot's residue).
//
// The set-up (factorisation, lifting, idempotents and the decoding
// functionals) uses NTL; encoding and decoding are plain dot products.
// Immutable after construction; safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilecrypt::engine::bgv {

class SlotAlgebra {
 public:
  // phi: the coefficients of Phi_m. Throws std::invalid_argument when p is
  // not a prime, divides m, or t = p^r does not fit in 60 bits, or when the
  // tables would exceed kMaxTableWords.
  SlotAlgebra(uint64_t m, uint64_t p, unsigned r, const std::vector<int64_t>& phi);

  static constexpr size_t kMaxTableWords = size_t{1} << 26;

  uint64_t m() const { return m_; }
  uint64_t p() const { return p_; }
  unsigned r() const { return r_; }
  uint64_t t() const { return t_; }
  size_t degree() const { return n_; }
  // ord_m(p): the degree of each factor.
  size_t ordP() const { return d_; }
  size_t slotCount() const { return reps_.size(); }

  size_t dimensionCount() const { return sizes_.size(); }
  size_t dimensionSize(size_t i) const { return sizes_[i]; }
  uint64_t generator(size_t i) const { return gens_[i]; }
  bool isGood(size_t i) const { return good_[i]; }
  // Product of the sizes of the dimensions after i (stride of dimension i
  // in the linear index).
  size_t stride(size_t i) const { return strides_[i]; }
  // g_i^k mod m for any integer k.
  uint64_t generatorPower(size_t i, long long k) const;
  // Representative h of the slot with linear index s.
  uint64_t slotRepresentative(size_t s) const { return reps_[s]; }
  // Coordinate of linear slot s in dimension i.
  size_t coordinate(size_t s, size_t i) const { return s / strides_[i] % sizes_[i]; }

  // The factor of slot s modulo t: d + 1 coefficients, monic.
  const std::vector<uint64_t>& factor(size_t s) const { return factors_[s]; }

  // slots: slotCount() values in [0, t); coeffs: n coefficients in [0, t).
  void encode(const uint64_t* slots, uint64_t* coeffs) const;
  // The constant term of each slot's residue.
  void decode(const uint64_t* coeffs, uint64_t* slots) const;

 private:
  void buildHypercube();
  void buildFactors(const std::vector<int64_t>& phi);

  uint64_t m_, p_, t_;
  unsigned r_;
  size_t n_ = 0, d_ = 0;
  std::vector<size_t> sizes_, strides_;
  std::vector<uint64_t> gens_;
  std::vector<bool> good_;
  std::vector<uint64_t> reps_;
  std::vector<std::vector<uint64_t>> factors_;
  // idempotents_[s * n + j]: coefficient j of the idempotent of slot s.
  std::vector<uint64_t> idempotents_;
  // functionals_[s * n + j]: constant term of X^j modulo the factor of slot s.
  std::vector<uint64_t> functionals_;
};

}  // namespace tilecrypt::engine::bgv

#endif
