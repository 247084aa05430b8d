#ifndef TILECRYPT_ENGINE_RING_CYCLOTOMIC_H
#define TILECRYPT_ENGINE_RING_CYCLOTOMIC_H

// The cyclotomic ring Z_q[X]/Phi_m(X) for any m >= 3, with n = phi(m).
//
// Evaluation form: the values of a polynomial at zeta^u for the n units u of
// Z_m (zeta a primitive m-th root of unity modulo q), in increasing order of
// u. Products are pointwise there, and the automorphism X -> X^g is the
// permutation value(u) <- value(g*u mod m).
//
// Per prime, the length-m transform is Bluestein's: a chirp-weighted cyclic
// convolution of length 2m - 1 carried out by the engine's power-of-two NTT
// of size N >= 2m - 1. The inverse gives the representative of degree < m
// whose values at the non-unit powers of zeta are zero; `reduce` takes a
// polynomial of degree < m to its remainder modulo Phi_m (Barrett division,
// with the products by Phi_m and its inverse power series made of products
// and quotients by the binomials X^d - 1, d | m: additions only). Primes
// must satisfy q = 1 mod m and q = 1 mod 2N. For primes below 2^50 the
// pointwise steps run in the engine's double-precision vector kernels, as the
// NTTs themselves do, wherever the processor has them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/Modular.h"
#include "engine/Ntt.h"

namespace tilecrypt::engine {

// Euler's phi, the distinct prime factors and the multiplicative order of a
// modulo m (gcd(a, m) = 1).
uint64_t eulerPhi(uint64_t m);
std::vector<uint64_t> primeFactors(uint64_t m);
uint64_t multiplicativeOrder(uint64_t a, uint64_t m);

// Phi_m with integer coefficients (degree phi(m), monic).
std::vector<int64_t> cyclotomicPolynomial(uint64_t m);

// Smallest power of two the Bluestein convolution needs for m.
size_t bluesteinSize(uint64_t m);

class CyclotomicTransform {
 public:
  // phi: the coefficients of Phi_m. Throws std::invalid_argument when q does
  // not fit (q != 1 mod m or mod 2 * bluesteinSize(m)).
  CyclotomicTransform(uint64_t m, const Modulus& q, const std::vector<uint32_t>& units,
                      const std::vector<int64_t>& phi);

  const Modulus& modulus() const { return mod_; }
  uint64_t root() const { return zeta_; }

  // Values at the units of a polynomial with `count` <= m coefficients in
  // [0, q) (coefficient j is that of X^j). `evals` receives n values.
  void forward(const uint64_t* coeffs, size_t count, uint64_t* evals) const;
  // The degree < m representative of n values (m coefficients out).
  void inverse(const uint64_t* evals, uint64_t* coeffsM) const;
  // Remainder modulo Phi_m of m coefficients: n coefficients out. `inOut`
  // (m words) is used as scratch.
  void reduce(uint64_t* inOut, uint64_t* out) const;
  // inverse then reduce: the power-basis coefficients (n words).
  void toCoefficients(const uint64_t* evals, uint64_t* coeffs) const;

 private:
  void convolve(uint64_t* buf, const std::vector<uint64_t>& filter, const std::vector<uint64_t>& shoup) const;
  // Whether the vector kernels take this prime now.
  bool vectorized() const;

  uint64_t m_ = 0;
  size_t n_ = 0;
  Modulus mod_;
  uint64_t zeta_ = 0;
  const std::vector<uint32_t>* units_ = nullptr;
  std::unique_ptr<NttTables> ntt_;       // Bluestein convolution (size N)
  std::vector<ShoupConst> chirp_;        // zeta^(k^2 / 2), k < m
  std::vector<ShoupConst> chirpConj_;    // zeta^(-k^2 / 2), k < m
  std::vector<ShoupConst> chirpInv_;     // zeta^(-k^2 / 2) / m, k < m
  // The same chirps as plain words for the vector kernels: chirp_ and
  // chirpConj_ at the units (in evaluation order), chirpInv_ for k < m.
  bool smallPrime_ = false;
  std::vector<uint64_t> chirpUnits_, chirpConjUnits_, chirpInvWords_, chirpWords_;
  std::vector<uint64_t> filterFwd_, filterFwdShoup_;  // NTT of the forward filter
  std::vector<uint64_t> filterInv_, filterInvShoup_;  // NTT of the inverse filter
  // (d, mu(m/d)) for the divisors d of m with mu(m/d) != 0.
  std::vector<std::pair<uint64_t, int>> binomials_;
};

class CyclotomicRing {
 public:
  // m >= 3. Builds the transforms for the given primes (each must fit).
  CyclotomicRing(uint64_t m, const std::vector<uint64_t>& primes);

  uint64_t m() const { return m_; }
  size_t degree() const { return n_; }
  const std::vector<uint32_t>& units() const { return units_; }
  // Position of unit u in evaluation order, or -1 when gcd(u, m) > 1.
  int64_t unitIndex(uint64_t u) const { return unitIndex_[u % m_]; }
  const std::vector<int64_t>& phi() const { return phi_; }
  size_t primeCount() const { return transforms_.size(); }
  const CyclotomicTransform& transform(size_t i) const { return *transforms_[i]; }

  // out[i] = in[perm[i]] applies X -> X^g in evaluation form (g a unit).
  std::vector<uint32_t> galoisPermutation(uint64_t g) const;

  // The primes q = 1 mod lcm(m, 2N) with `bits` bits, largest first.
  static std::vector<uint64_t> findPrimes(uint64_t m, int bits, size_t count,
                                          const std::vector<uint64_t>& exclude = {});

 private:
  uint64_t m_;
  size_t n_;
  std::vector<uint32_t> units_;
  std::vector<int64_t> unitIndex_;
  std::vector<int64_t> phi_;
  std::vector<std::unique_ptr<CyclotomicTransform>> transforms_;
};

}  // namespace tilecrypt::engine

#endif
