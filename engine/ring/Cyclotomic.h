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
// of size N >= 2m - 1. Where it is cheaper, m = m1 * m2 with gcd(m1, m2) = 1
// is split (Good-Thomas, no twiddles): a direct DFT over the residues mod m1
// (m1 <= 64, outputs at its units only) and Bluestein transforms of length
// m2 on those rows (for m = 32109: 33 * 973, twenty transforms of size 2048
// instead of one of size 65536). The inverse gives the representative of degree < m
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
  ~CyclotomicTransform();

  const Modulus& modulus() const { return mod_; }
  uint64_t root() const { return zeta_; }
  // The factor m1 of a prime-factor split m = m1 * m2 (1: one Bluestein
  // transform of length m).
  uint64_t splitFactor() const { return m1_; }

  // Values at the units of a polynomial with `count` <= m coefficients in
  // [0, q) (coefficient j is that of X^j). `evals` receives n values.
  void forward(const uint64_t* coeffs, size_t count, uint64_t* evals) const;
  // The degree < m representative of n values (m coefficients out).
  void inverse(const uint64_t* evals, uint64_t* coeffsM) const;
  // Remainder modulo Phi_m of m coefficients (left unchanged): n
  // coefficients out.
  void reduce(uint64_t* inOut, uint64_t* out) const;
  // inverse then reduce: the power-basis coefficients (n words).
  void toCoefficients(const uint64_t* evals, uint64_t* coeffs) const;

 private:
  // Pointwise factors with their Shoup constants.
  struct Table {
    std::vector<uint64_t> w, s;
    void set(std::vector<uint64_t> values, uint64_t q);
    void mul(const uint64_t* a, uint64_t* out, size_t n, const Modulus& q, bool vec) const;
  };
  // Bluestein's transform of length M (odd) with a primitive M-th root:
  // forward gives the values at `units` (positions in [0, M)), inverse takes
  // values there (zero elsewhere) to all M coefficients, times scaleInv.
  struct Bluestein {
    Bluestein(uint64_t length, uint64_t root, const Modulus& q, const std::vector<uint32_t>& unitList,
              uint64_t scaleInv);
    void forward(const uint64_t* in, size_t count, uint64_t* out, const Modulus& q, bool vec) const;
    void inverse(const uint64_t* in, uint64_t* out, const Modulus& q, bool vec) const;
    uint64_t M;
    std::vector<uint32_t> units;
    std::unique_ptr<NttTables> ntt;    // the convolution (size >= 2M - 1)
    Table chirp;                       // w^(k^2 / 2), k < M
    Table chirpUnits, chirpConjUnits;  // w^(+-k^2 / 2) at the units
    Table chirpInvScaled;              // w^(-k^2 / 2) * scaleInv, k < M
    Table filterFwd, filterInv;        // NTTs of the two filters
  };
  // out = sum over i < terms of consts[i] * rows[i], on the columns
  // [offset, offset + len) of m2-word rows.
  void dot(const uint64_t* const* rows, const uint64_t* consts, size_t terms, uint64_t* out, size_t offset,
           size_t len, bool vec) const;
  // Whether the vector kernels take this prime now.
  bool vectorized() const;

  uint64_t m_ = 0;
  size_t n_ = 0;
  Modulus mod_;
  uint64_t zeta_ = 0;
  bool smallPrime_ = false;
  // One transform of length m, or the split m = m1 * m2 (gcd 1): a direct
  // DFT over the residues mod m1 (outputs at its phi1 units, which pair up
  // as k and m1 - k) and Bluestein transforms of length m2. With h =
  // (m1 - 1) / 2 and A, B the half sums and differences of w1^(+-j k):
  // dftFwdP_ [phi1/2][1 + h] (1, A), dftFwdR_ [phi1/2][h] (B),
  // dftInvP_ / dftInvR_ [1 + h][phi1/2] (A / m1, B / m1).
  std::unique_ptr<Bluestein> full_, sub_;
  uint64_t m1_ = 1, m2_ = 0;
  size_t phi1_ = 0, phi2_ = 0;
  std::vector<uint64_t> dftFwdP_, dftFwdR_, dftInvP_, dftInvR_;
  std::vector<uint32_t> gridIndex_;  // coefficient j -> (j mod m1) * m2 + j mod m2
  std::vector<uint32_t> unitIndex_;  // unit i -> (its index mod m1) * phi2 + its index mod m2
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
