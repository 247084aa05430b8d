/*
 * Builds the slot structure of Z_t[X]/phi with t = p^r, and converts between slot values and
 * plaintext coefficients. The constructor checks p, r and t and finds generators of Z_m^* modulo
 * <p> (the hypercube), whose products give one representative exponent per slot. It then factors
 * phi modulo p into degree-d factors matched to those representatives, lifts them to p^r, and
 * derives an idempotent and a linear functional for each slot. encode sums each slot value times
 * its idempotent, and decode takes, for each slot, the inner product of the coefficients with that
 * slot's functional.
 */
#include "engine/bgv/SlotAlgebra.h"

#include <NTL/ZZ.h>
#include <NTL/ZZX.h>
#include <NTL/ZZXFactoring.h>
#include <NTL/ZZ_pX.h>
#include <NTL/lzz_pX.h>
#include <NTL/lzz_pXFactoring.h>

#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/Modular.h"
#include "engine/Primes.h"
#include "engine/ring/Cyclotomic.h"

namespace tilecrypt::engine::bgv {

namespace {

// Multiplies through 128 bits, so operands below 2^64 cannot overflow before the reduction.
uint64_t mulM(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>(static_cast<u128>(a) * b % m); }

uint64_t powM(uint64_t a, uint64_t e, uint64_t m) {
  // Writing 1 % m gives 0 when m is 1, so the result is reduced even in that case.
  uint64_t r = 1 % m;
  a %= m;
  while (e) {
    if (e & 1) r = mulM(r, a, m);
    a = mulM(a, a, m);
    e >>= 1;
  }
  return r;
}

// Rebuilds a nonnegative NTL integer 32 bits at a time, and only the low 64 bits survive; the
// callers here pass residues below t < 2^60.
uint64_t toWord(const NTL::ZZ& z) {
  uint64_t v = 0;
  NTL::ZZ x = z;
  for (int shift = 0; !NTL::IsZero(x); shift += 32) {
    v |= static_cast<uint64_t>(NTL::to_ulong(x & NTL::ZZ(0xffffffffUL))) << shift;
    x >>= 32;
  }
  return v;
}

NTL::ZZ toZZ(uint64_t v) {
  NTL::ZZ z;
  NTL::conv(z, static_cast<unsigned long>(v));
  return z;
}

}  // namespace

SlotAlgebra::SlotAlgebra(uint64_t m, uint64_t p, unsigned r, const std::vector<int64_t>& phi)
    : m_(m), p_(p), t_(0), r_(r) {
  if (p < 2 || !isPrime(p)) throw std::invalid_argument("plaintext modulus base " + std::to_string(p) + " is not a prime");
  if (m % p == 0) throw std::invalid_argument("the plaintext prime must not divide m");
  if (r < 1) throw std::invalid_argument("the lifting exponent r must be at least 1");
  // t is built in 128 bits and checked after each multiplication; for example, p = 2 with r = 60
  // reaches 2^60 and is rejected.
  u128 t = 1;
  for (unsigned i = 0; i < r; ++i) {
    t *= p;
    if (t >= (u128{1} << 60)) throw std::invalid_argument("plaintext modulus p^r does not fit in 60 bits");
  }
  t_ = static_cast<uint64_t>(t);
  // phi holds its coefficients lowest first (buildFactors sets X^i from phi[i]), so n_ is its
  // degree.
  n_ = phi.size() - 1;
  // d_ is the order of p modulo m. It is the degree of every slot factor, and there are n_ / d_
  // slots.
  d_ = multiplicativeOrder(p, m);
  buildHypercube();
  // The check runs before buildFactors, which fills two tables of slots * n_ words each.
  if (reps_.size() * n_ > kMaxTableWords) {
    throw std::invalid_argument("the slot tables for m = " + std::to_string(m) + " and p = " + std::to_string(p) +
                                " would need more than 2^26 words");
  }
  buildFactors(phi);
}

void SlotAlgebra::buildHypercube() {
  const uint64_t m = m_;
  std::vector<uint64_t> units;
  for (uint64_t u = 1; u < m; ++u) {
    if (std::gcd(u, m) == 1) units.push_back(u);
  }
  // <p> and the growing subgroup H = <p, g_0, ..., g_(i-1)>.
  std::vector<char> inP(m, 0), inH(m, 0);
  for (uint64_t x = 1 % m, k = 0; k < d_; ++k, x = mulM(x, p_, m)) inP[x] = inH[x] = 1;
  size_t hSize = d_;
  // Returns the smallest k >= 1 with u^k in sub, which is the order of u modulo that subgroup. It
  // terminates because u^ord(u) = 1 lies in every subgroup.
  auto orderIn = [&](const std::vector<char>& sub, uint64_t u) {
    uint64_t x = u;
    size_t k = 1;
    while (!sub[x]) {
      x = mulM(x, u, m);
      ++k;
    }
    return k;
  };
  // The loop grows H until it has n_ elements, which is every unit when phi is Phi_m.
  while (hSize < n_) {
    uint64_t best = 0;
    size_t bestOrder = 0;
    bool bestGood = false;
    for (uint64_t u : units) {
      if (inH[u]) continue;
      const size_t ordQ = orderIn(inH, u);
      if (ordQ < bestOrder) continue;
      if (orderIn(inP, u) != ordQ) continue;  // <u> must meet the chosen part of the group trivially
      // A generator is good when u^ordQ = 1, meaning its full order equals its order modulo H. A
      // larger order always wins, and a tie goes to a good candidate over one that is not good.
      const bool good = powM(u, ordQ, m) == 1;
      if (ordQ > bestOrder || (good && !bestGood)) {
        best = u;
        bestOrder = ordQ;
        bestGood = good;
      }
    }
    // An order below 2 means no unit outside H met the conditions.
    if (bestOrder < 2) throw std::logic_error("hypercube construction failed");
    gens_.push_back(best);
    sizes_.push_back(bestOrder);
    good_.push_back(bestGood);
    // H <- H * <best>.
    std::vector<uint64_t> members;
    // H is snapshotted before it is extended, so the new cosets h*g^k come only from the old
    // members.
    for (uint64_t u = 0; u < m; ++u) {
      if (inH[u]) members.push_back(u);
    }
    uint64_t g = best;
    for (size_t k = 1; k < bestOrder; ++k, g = mulM(g, best, m)) {
      for (uint64_t h : members) inH[mulM(h, g, m)] = 1;
    }
    hSize *= bestOrder;
  }
  const size_t dims = sizes_.size();
  strides_.assign(dims, 1);
  // The strides are row-major with the last dimension at stride 1; for example, sizes (3, 4) give
  // strides (4, 1).
  for (size_t i = dims; i-- > 1;) strides_[i - 1] = strides_[i] * sizes_[i];
  const size_t slots = n_ / d_;
  reps_.resize(slots);
  // Each slot's representative is the product of g_i^coordinate(s, i), which gives one exponent
  // per coset of <p>.
  for (size_t s = 0; s < slots; ++s) {
    uint64_t h = 1 % m;
    for (size_t i = 0; i < dims; ++i) h = mulM(h, powM(gens_[i], coordinate(s, i), m), m);
    reps_[s] = h;
  }
}

uint64_t SlotAlgebra::generatorPower(size_t i, long long k) const {
  const long long size = static_cast<long long>(sizes_.at(i));
  uint64_t g = gens_[i];
  // For negative k, the power is |k| applied to the inverse; for example, k = -2 gives (g^-1)^2.
  if (k < 0) {
    // g^-1 = g^(ord(g) - 1) in Z_m^*.
    g = powM(g, multiplicativeOrder(g, m_) - 1, m_);
    k = -k;
  }
  (void)size;
  return powM(g, static_cast<uint64_t>(k), m_);
}

void SlotAlgebra::buildFactors(const std::vector<int64_t>& phi) {
  const size_t slots = reps_.size();
  const long d = static_cast<long>(d_);
  factors_.assign(slots, {});
  NTL::zz_pPush pushP(static_cast<long>(p_));
  // A primitive m-th root of unity zeta in F_p[Y]/(G), G irreducible of degree d.
  NTL::zz_pX G;
  // Because G is irreducible of degree d, F_p[Y]/(G) is the field with p^d elements. Since d =
  // ord_m(p), m divides p^d - 1, so exponent is an exact integer.
  NTL::BuildIrred(G, d);
  const NTL::zz_pXModulus Gm(G);
  const NTL::ZZ exponent = (NTL::power(toZZ(p_), d) - 1) / toZZ(m_);
  const std::vector<uint64_t> mFactors = primeFactors(m_);
  NTL::zz_pX zeta;
  // Candidates run through the field's elements: the base-p digits of c are
  // the coefficients (Y + c alone offers only p candidates, too few for
  // small p). With d >= 2 the constants, whose orders divide p - 1, are
  // skipped: the search starts at Y.
  const long pl = static_cast<long>(p_);
  const long start = d >= 2 ? pl : 2;
  for (long c = start;; ++c) {
    // The search is capped at 100000 candidates past the start. For p = 3 and d = 2, c = 3 gives
    // alpha = Y (digits 0, 1) and c = 4 gives Y + 1.
    if (c > start + 100000) throw std::logic_error("no primitive root of unity found");
    NTL::zz_pX alpha;
    long digits = c;
    for (long i = 0; i < d && digits > 0; ++i, digits /= pl) NTL::SetCoeff(alpha, i, NTL::zz_p(digits % pl));
    // Digits left over after d positions mean that c has passed p^d, so every field element has
    // been tried.
    if (digits > 0) throw std::logic_error("no primitive root of unity found");
    if (NTL::IsZero(alpha)) continue;
    // zeta = alpha^((p^d - 1)/m) has an order dividing m. It is primitive exactly when zeta^(m/f)
    // is not 1 for every prime f dividing m.
    NTL::PowerMod(zeta, alpha, exponent, Gm);
    bool primitive = true;
    for (uint64_t f : mFactors) {
      primitive = primitive && !NTL::IsOne(NTL::PowerMod(zeta, static_cast<long>(m_ / f), Gm));
    }
    if (primitive) break;
  }
  NTL::vec_zz_pX byRoot;
  byRoot.SetLength(static_cast<long>(slots));
  for (size_t s = 0; s < slots; ++s) {
    const NTL::zz_pX root = NTL::PowerMod(zeta, static_cast<long>(reps_[s]), Gm);
    // MinPolyMod gives the minimal polynomial over F_p of zeta^h. This is slot s's factor, and it
    // has degree d because h is coprime to m.
    NTL::MinPolyMod(byRoot[static_cast<long>(s)], root, Gm, d);
    if (NTL::deg(byRoot[static_cast<long>(s)]) != d) throw std::logic_error("slot factor has the wrong degree");
  }
  // The assignment must not depend on the root found: slot 1 (h = 1) takes
  // the smallest factor (coefficients compared from the constant term), and
  // slot h the factor of the root raised to h.
  std::vector<size_t> cosetOf(m_, 0);
  // cosetOf maps each unit x to the slot whose coset reps_[s]*<p> contains it. Raising a root to
  // the power p keeps its minimal polynomial, so zeta^x shares the factor of its slot's
  // representative.
  for (size_t s = 0; s < slots; ++s) {
    uint64_t x = reps_[s];
    for (size_t k = 0; k < d_; ++k, x = mulM(x, p_, m_)) cosetOf[x] = s;
  }
  auto less = [&](const NTL::zz_pX& a, const NTL::zz_pX& b) {
    for (long i = 0; i <= d; ++i) {
      const long x = NTL::rep(NTL::coeff(a, i)), y = NTL::rep(NTL::coeff(b, i));
      if (x != y) return x < y;
    }
    return false;
  };
  size_t first = 0;
  for (size_t s = 1; s < slots; ++s) {
    if (less(byRoot[static_cast<long>(s)], byRoot[static_cast<long>(first)])) first = s;
  }
  NTL::vec_zz_pX factorsModP;
  factorsModP.SetLength(static_cast<long>(slots));
  for (size_t s = 0; s < slots; ++s) {
    // Slot s gets the factor of zeta^(reps_[first]*reps_[s]), so zeta^reps_[first] serves as the
    // root for h = 1.
    factorsModP[static_cast<long>(s)] = byRoot[static_cast<long>(cosetOf[mulM(reps_[first], reps_[s], m_)])];
  }
  NTL::ZZX phiZ;
  for (size_t i = 0; i < phi.size(); ++i) NTL::SetCoeff(phiZ, static_cast<long>(i), NTL::ZZ(phi[i]));
  NTL::vec_ZZX lifted;
  if (r_ > 1) {
    // MultiLift Hensel-lifts the factorization of phi from modulo p to modulo p^r. With r = 1, the
    // mod-p factors are simply copied as integers.
    NTL::MultiLift(lifted, factorsModP, phiZ, static_cast<long>(r_));
  } else {
    lifted.SetLength(static_cast<long>(slots));
    for (size_t s = 0; s < slots; ++s) {
      for (long i = 0; i <= d; ++i) {
        NTL::SetCoeff(lifted[static_cast<long>(s)], i, NTL::rep(NTL::coeff(factorsModP[static_cast<long>(s)], i)));
      }
    }
  }

  // Idempotents and decoding functionals over Z_t.
  NTL::ZZ_pPush pushT(toZZ(t_));
  NTL::ZZ_pX phiT;
  NTL::conv(phiT, phiZ);
  idempotents_.assign(slots * n_, 0);
  functionals_.assign(slots * n_, 0);
  for (size_t s = 0; s < slots; ++s) {
    NTL::ZZ_pX F;
    NTL::conv(F, lifted[static_cast<long>(s)]);
    factors_[s].resize(d + 1);
    for (long i = 0; i <= d; ++i) factors_[s][i] = toWord(NTL::rep(NTL::coeff(F, i)));
    const NTL::ZZ_pXModulus Fm(F);
    // F is monic and divides phi modulo t, so the cofactor is the product of the other slots'
    // factors.
    const NTL::ZZ_pX cofactor = phiT / F;
    const NTL::ZZ_pX a = cofactor % F;
    // Inverse of a modulo F over Z_p, then Newton steps up to Z_(p^r).
    NTL::ZZ_pX u;
    {
      NTL::zz_pX aP, uP, fP;
      for (long i = 0; i <= NTL::deg(a); ++i) {
        NTL::SetCoeff(aP, i, NTL::zz_p(static_cast<long>(toWord(NTL::rep(NTL::coeff(a, i))) % p_)));
      }
      fP = factorsModP[static_cast<long>(s)];
      NTL::InvMod(uP, aP, fP);
      for (long i = 0; i <= NTL::deg(uP); ++i) NTL::SetCoeff(u, i, NTL::conv<NTL::ZZ_p>(NTL::rep(NTL::coeff(uP, i))));
    }
    // Each step u <- u(2 - a u) doubles the p-adic precision (1, 2, 4, ...) until it reaches at
    // least r; for example, r = 5 takes three steps.
    for (unsigned precision = 1; precision < r_; precision *= 2) {
      NTL::ZZ_pX au = NTL::MulMod(a, u, Fm);
      NTL::ZZ_pX two;
      NTL::SetCoeff(two, 0, 2);
      u = NTL::MulMod(u, two - au, Fm);
    }
    // e is congruent to 1 modulo F and to 0 modulo every other factor. Its degree is below n_ (the
    // cofactor has degree n_ - d and u has degree below d), so it fits in the row.
    const NTL::ZZ_pX e = cofactor * u;
    for (long i = 0; i <= NTL::deg(e); ++i) idempotents_[s * n_ + i] = toWord(NTL::rep(NTL::coeff(e, i)));
    NTL::vec_ZZ_p first;
    first.SetLength(d);
    first[0] = 1;
    NTL::ZZ_pX x;
    NTL::SetCoeff(x, 1);
    NTL::rem(x, x, F);
    NTL::vec_ZZ_p proj;
    // proj[j] is the constant term of X^j modulo F. The inner product of the coefficients with
    // this row is therefore the constant term of the plaintext modulo F, which is v for v times
    // the idempotent.
    NTL::ProjectPowers(proj, first, static_cast<long>(n_), x, Fm);
    for (size_t j = 0; j < n_; ++j) functionals_[s * n_ + j] = toWord(NTL::rep(proj[static_cast<long>(j)]));
  }
}

void SlotAlgebra::encode(const uint64_t* slots, uint64_t* coeffs) const {
  const Modulus mod(t_);
  // The output starts at zero. A value out of range throws after the earlier slots have already
  // been added.
  std::fill(coeffs, coeffs + n_, 0);
  for (size_t s = 0; s < reps_.size(); ++s) {
    const uint64_t v = slots[s];
    if (v >= t_) throw std::invalid_argument("slot value out of range");
    // Zero slots add nothing, so they are skipped.
    if (v == 0) continue;
    const ShoupConst w(v, t_);
    const uint64_t* e = idempotents_.data() + s * n_;
    for (size_t j = 0; j < n_; ++j) coeffs[j] = addMod(coeffs[j], mulShoup(e[j], w, t_), t_);
  }
}

void SlotAlgebra::decode(const uint64_t* coeffs, uint64_t* slots) const {
  const Modulus mod(t_);
  for (size_t s = 0; s < reps_.size(); ++s) {
    const uint64_t* f = functionals_.data() + s * n_;
    uint64_t acc = 0;
    // Each product is below 2^120 because both operands are below 2^60. Sixty-four products plus
    // the carried residue stay below 2^127, so reducing every 64 terms keeps the sum within 128
    // bits.
    for (size_t j0 = 0; j0 < n_; j0 += 64) {
      u128 sum = acc;
      const size_t j1 = std::min(n_, j0 + 64);
      for (size_t j = j0; j < j1; ++j) sum += static_cast<u128>(coeffs[j]) * f[j];
      acc = reduce128(sum, mod);
    }
    slots[s] = acc;
  }
}

}  // namespace tilecrypt::engine::bgv
