// The general cyclotomic ring: transforms against schoolbook products
// modulo Phi_m, automorphisms, and the slot algebra's factorisation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/CpuFeatures.h"
#include "engine/Modular.h"
#include "engine/bgv/SlotAlgebra.h"
#include "engine/ring/Cyclotomic.h"

namespace tilecrypt::engine {
namespace {

// a * b mod (Phi, q) by schoolbook multiplication and division by the monic Phi.
std::vector<uint64_t> naiveProduct(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                   const std::vector<int64_t>& phi, const Modulus& q) {
  // Phi is monic with n + 1 coefficients listed from the constant term up, so phi[n] is the
  // leading 1. The product of two polynomials of degree below n reaches at most index 2n - 2,
  // which fits in 2n slots.
  const size_t n = phi.size() - 1;
  std::vector<uint64_t> prod(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!a[i]) continue;
    for (size_t j = 0; j < n; ++j) {
      if (b[j]) prod[i + j] = addMod(prod[i + j], mulMod(a[i], b[j], q), q.value());
    }
  }
  // Because Phi is monic, X^n is congruent to minus the sum of phi[k] X^k for k < n. Only the
  // nonzero lower coefficients are kept, mapped into [0, q).
  std::vector<std::pair<size_t, uint64_t>> terms;
  for (size_t k = 0; k < n; ++k) {
    if (phi[k]) terms.emplace_back(k, fromSigned(phi[k], q));
  }
  // Each top term c X^d is cancelled by subtracting c X^(d-n) times (Phi - X^n). Each write lands
  // at an index of at most d - 1, so walking down from 2n - 1 also reduces every term that spills
  // into a degree still at or above n. For Phi_3 = X^2 + X + 1 (n = 2), a coefficient c at X^3 is
  // subtracted from X^1 and X^2, and X^2 is handled in the next step. The loop ends at d = n - 1,
  // which is at least 0.
  for (size_t d = 2 * n - 1; d >= n; --d) {
    const uint64_t c = prod[d];
    if (!c) continue;
    for (const auto& [k, v] : terms) prod[d - n + k] = subMod(prod[d - n + k], mulMod(c, v, q), q.value());
    prod[d] = 0;
  }
  prod.resize(n);
  return prod;
}

void checkRing(uint64_t m, size_t sparseB) {
  // Each prime returned gives the ring one transform, and the loop below checks every one of them.
  const std::vector<uint64_t> primes = CyclotomicRing::findPrimes(m, 50, 2);
  const CyclotomicRing ring(m, primes);
  const size_t n = ring.degree();
  // For example, m = 15 gives degree 8, which matches the nine coefficients of Phi_15 checked in
  // RejectsUnsuitableInputs.
  ASSERT_EQ(n, eulerPhi(m));
  // Seeding with m makes each ring's random inputs the same on every run.
  std::mt19937_64 rng(m);
  for (size_t pi = 0; pi < primes.size(); ++pi) {
    const CyclotomicTransform& tr = ring.transform(pi);
    const Modulus& q = tr.modulus();
    std::vector<uint64_t> a(n), b(n, 0);
    for (auto& v : a) v = rng() % q.value();
    // A sparse b makes naiveProduct cheap, since it skips zero b[j]. This matters for m = 32109,
    // whose degree is 2 * 6 * 10 * 138 = 16560. Repeated positions overwrite each other, so b has
    // at most sparseB nonzero entries.
    if (sparseB) {
      for (size_t k = 0; k < sparseB; ++k) b[rng() % n] = rng() % q.value();
    } else {
      for (auto& v : b) v = rng() % q.value();
    }
    std::vector<uint64_t> ea(n), eb(n), c(n);
    // The product of the evaluations, turned back into coefficients, must equal a * b reduced
    // modulo Phi and q.
    tr.forward(a.data(), n, ea.data());
    tr.forward(b.data(), n, eb.data());
    for (size_t i = 0; i < n; ++i) ea[i] = mulMod(ea[i], eb[i], q);
    tr.toCoefficients(ea.data(), c.data());
    EXPECT_EQ(c, naiveProduct(a, b, ring.phi(), q)) << "m = " << m << ", prime " << pi;
    // Round trip, and the reduction of X^(m-1) .. of a full-length input.
    tr.forward(a.data(), n, ea.data());
    tr.toCoefficients(ea.data(), c.data());
    // The entries of a are already below q and number only n, so the round trip must give a back
    // unchanged.
    EXPECT_EQ(c, a);
  }
}

TEST(CyclotomicRing, TransformMatchesSchoolbookProducts) {
  // The vector kernels (where the processor has them) and the portable code;
  // 25 has no split m = m1 * m2 with gcd 1 and keeps one Bluestein transform.
  for (bool vector : {true, false}) {
    // setVectorKernelsEnabled returns the former setting, which is restored afterwards so that
    // later tests see the original state.
    const bool previous = setVectorKernelsEnabled(vector);
    for (uint64_t m : {15u, 21u, 25u, 105u, 231u}) checkRing(m, 0);
    setVectorKernelsEnabled(previous);
  }
}

// Forty random entries in b keep the schoolbook product feasible at degree 16560.
TEST(CyclotomicRing, TransformMatchesSchoolbookForHeliBPresetRing) { checkRing(32109, 40); }

TEST(CyclotomicRing, AutomorphismPermutesEvaluations) {
  const uint64_t m = 105;
  const CyclotomicRing ring(m, CyclotomicRing::findPrimes(m, 40, 1));
  const size_t n = ring.degree();
  const CyclotomicTransform& tr = ring.transform(0);
  const Modulus& q = tr.modulus();
  std::mt19937_64 rng(5);
  std::vector<uint64_t> a(n);
  for (auto& v : a) v = rng() % q.value();
  // 11 shares no factor with 105 = 3 * 5 * 7, so X -> X^11 permutes the primitive m-th roots.
  const uint64_t g = 11;
  // a(X^g) reduced modulo X^m - 1 is a polynomial of degree < m.
  std::vector<uint64_t> ag(m, 0);
  // Coefficient a[j] goes to exponent j * g mod m, because X^m is 1 modulo X^m - 1. For example, j
  // = 10 lands at 110 mod 105 = 5.
  for (size_t j = 0; j < n; ++j) ag[j * g % m] = addMod(ag[j * g % m], a[j], q.value());
  std::vector<uint64_t> expected(n), ea(n), moved(n);
  // The input here has length m, so forward also performs the reduction modulo Phi.
  tr.forward(ag.data(), m, expected.data());
  tr.forward(a.data(), n, ea.data());
  const auto perm = ring.galoisPermutation(g);
  // Evaluating a(X^g) at slot i equals evaluating a at slot perm[i].
  for (size_t i = 0; i < n; ++i) moved[i] = ea[perm[i]];
  EXPECT_EQ(moved, expected);
}

TEST(CyclotomicRing, RejectsUnsuitableInputs) {
  EXPECT_THROW(CyclotomicRing(16, {}), std::invalid_argument);
  EXPECT_THROW(CyclotomicRing(15, {65537}), std::invalid_argument);
  // Phi_15 has degree eulerPhi(15) = 8, with its coefficients listed from the constant term to the
  // leading 1.
  EXPECT_EQ(cyclotomicPolynomial(15), (std::vector<int64_t>{1, -1, 0, 1, -1, 1, 0, -1, 1}));
}

TEST(SlotAlgebra, FactorsMultiplyToPhiAndSlotsRoundTrip) {
  struct Case {
    uint64_t m, p;
    unsigned r;
  };
  for (const Case& c : {Case{105, 13, 1}, Case{231, 5, 1}, Case{105, 13, 2}, Case{32109, 4999, 1}}) {
    const std::vector<int64_t> phi = cyclotomicPolynomial(c.m);
    const bgv::SlotAlgebra sa(c.m, c.p, c.r, phi);
    const uint64_t t = sa.t();
    const Modulus tm(t);
    // Product of the factors is Phi modulo t.
    std::vector<uint64_t> prod{1};
    for (size_t s = 0; s < sa.slotCount(); ++s) {
      const std::vector<uint64_t>& f = sa.factor(s);
      std::vector<uint64_t> next(prod.size() + f.size() - 1, 0);
      for (size_t i = 0; i < prod.size(); ++i) {
        for (size_t j = 0; j < f.size(); ++j) next[i + j] = addMod(next[i + j], mulMod(prod[i], f[j], tm), t);
      }
      prod = std::move(next);
    }
    // The lengths match only if the factor degrees add up to the degree of Phi.
    ASSERT_EQ(prod.size(), phi.size());
    // fromSigned maps the negative coefficients of Phi into [0, t) so that they can be compared
    // with the product.
    for (size_t i = 0; i < phi.size(); ++i) EXPECT_EQ(prod[i], fromSigned(phi[i], tm)) << c.m << " coefficient " << i;
    // Slot round trip.
    std::mt19937_64 rng(c.m);
    std::vector<uint64_t> v(sa.slotCount()), coeffs(sa.degree()), back(sa.slotCount());
    for (auto& x : v) x = rng() % t;
    // The values go to coefficients of length degree() and back, and the round trip must return
    // each slot value exactly.
    sa.encode(v.data(), coeffs.data());
    sa.decode(coeffs.data(), back.data());
    EXPECT_EQ(back, v) << "m = " << c.m;
  }
}

TEST(SlotAlgebra, LayoutIsTheSameInEveryBuild) {
  const std::vector<int64_t> phi = cyclotomicPolynomial(455);
  // Two separate constructions must produce the same factor in every slot, so the factor order
  // cannot depend on anything that varies between runs.
  const bgv::SlotAlgebra a(455, 101, 1, phi), b(455, 101, 1, phi);
  for (size_t s = 0; s < a.slotCount(); ++s) EXPECT_EQ(a.factor(s), b.factor(s)) << "slot " << s;
}

TEST(SlotAlgebra, PresetHypercubeIsSixByTwoByTwoWithGoodGenerators) {
  const bgv::SlotAlgebra sa(32109, 4999, 1, cyclotomicPolynomial(32109));
  // Degree 16560 divided by an order of 690 gives the 24 slots, and 6 * 2 * 2 = 24 as well.
  EXPECT_EQ(sa.ordP(), 690u);
  ASSERT_EQ(sa.slotCount(), 24u);
  ASSERT_EQ(sa.dimensionCount(), 3u);
  EXPECT_EQ(sa.dimensionSize(0), 6u);
  EXPECT_EQ(sa.dimensionSize(1), 2u);
  EXPECT_EQ(sa.dimensionSize(2), 2u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sa.isGood(i)) << "dimension " << i;
}

}  // namespace
}  // namespace tilecrypt::engine
