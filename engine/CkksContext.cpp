/*
 * Builds the shared precomputed state of a CKKS instance from parameters that are validated first.
 * The parameters yield per-prime moduli, NTT tables and vector reducers over the key basis (data
 * primes, then special primes), plus one bit-reversal table. For each level the constructor then
 * derives an RNS base, a hash identifier, the rescaling inverses and, when special primes exist,
 * the mod-up and mod-down converters that key switching uses digit by digit. The digit width alpha
 * comes from dnum when it is set, otherwise from the special primes' size. The Galois helpers turn
 * rotation steps into elements and elements into permutations of NTT positions through the same
 * bit-reversal table.
 */
#include "engine/CkksContext.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Blake2.h"
#include "engine/Parallel.h"

namespace tilecrypt::engine {

namespace {

// Hashes a fixed domain tag word, the degree and the moduli in order, so the same primes in
// another order or a shorter prefix give another identifier; the 32-byte digest becomes four
// words.
ParmsId hashLevel(size_t n, const std::vector<uint64_t>& moduli) {
  std::vector<uint64_t> words;
  words.push_back(0x736b6b63656c6974ull);  // domain tag
  words.push_back(n);
  words.insert(words.end(), moduli.begin(), moduli.end());
  uint8_t digest[32];
  Blake2b::hash(digest, sizeof digest, words.data(), words.size() * sizeof(uint64_t));
  ParmsId id;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t v = 0;
    // Little-endian: byte b of word i lands at bits 8b..8b+7.
    for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(digest[8 * i + b]) << (8 * b);
    id[i] = v;
  }
  return id;
}

// With dnum set, alpha = ceil(L/dnum), e.g. L=10, dnum=3 gives 4. Otherwise it is the largest a
// whose consecutive groups of a data primes (the last may be shorter) each have at most log2 P +
// 0.5 bits; the search stops at the first a that fails. Example: 40-bit data primes and P of 60
// bits give a=1, since 80 > 60.5.
size_t chooseAlpha(const CkksParams& p) {
  const size_t L = p.dataModuli.size();
  if (p.dnum) return (L + p.dnum - 1) / p.dnum;
  if (p.specialModuli.empty()) return 1;
  double logP = 0;
  for (uint64_t v : p.specialModuli) logP += std::log2(static_cast<double>(v));
  size_t best = 1;
  for (size_t a = 1; a <= L; ++a) {
    bool fits = true;
    for (size_t start = 0; start < L && fits; start += a) {
      double bits = 0;
      for (size_t i = start; i < std::min(L, start + a); ++i) {
        bits += std::log2(static_cast<double>(p.dataModuli[i]));
      }
      fits = bits <= logP + 0.5;
    }
    if (fits) best = a;
    else break;
  }
  return best;
}

}  // namespace

CkksContext::CkksContext(const CkksParams& params) : params_(params) {
  params_.validate();
  n_ = params_.polyDegree;
  const size_t L = params_.dataModuli.size();
  const size_t k = params_.specialModuli.size();
  std::vector<uint64_t> all = params_.dataModuli;
  all.insert(all.end(), params_.specialModuli.begin(), params_.specialModuli.end());
  for (uint64_t q : all) moduli_.emplace_back(q);
  ntt_.resize(all.size());
  parallelFor(all.size(), n_ * 8, [&](size_t i) { ntt_[i] = std::make_unique<NttTables>(n_, moduli_[i]); });

  for (uint64_t q : all) reducers_.push_back(ifma::makeReducer(q));
  bitrev_.resize(n_);
  // All tables share the degree, so the first table's log size serves every prime.
  for (size_t i = 0; i < n_; ++i) bitrev_[i] = static_cast<uint32_t>(bitReverse(i, ntt_[0]->logSize()));
  alpha_ = chooseAlpha(params_);
  dnum_ = (L + alpha_ - 1) / alpha_;
  // Hashes every data and special prime. Without special primes this equals the top level's
  // identifier.
  keyParmsId_ = hashLevel(n_, all);
  if (k) {
    specialBase_ = RnsBase(params_.specialModuli);
    // P mod q_i is taken from the full multi-word product of the special primes.
    for (size_t i = 0; i < L; ++i) pModQ_.push_back(bigint::modWord(specialBase_.product(), moduli_[i]));
  }

  levels_.resize(L);
  for (size_t l = 0; l < L; ++l) {
    LevelData& d = levels_[l];
    d.level = l;
    std::vector<uint64_t> qs(params_.dataModuli.begin(), params_.dataModuli.begin() + l + 1);
    d.base = RnsBase(qs);
    d.parmsId = hashLevel(n_, qs);
    for (size_t i = 0; i < l; ++i) {
      // q_l is reduced modulo q_i before inversion; the Shoup form lets rescaling multiply by
      // q_l^-1 quickly.
      d.invLastModulus.emplace_back(invMod(qs[l] % qs[i], moduli_[i]), qs[i]);
    }
    // ceil((l+1)/alpha) digits, e.g. level 4 with alpha 2 gives {q0,q1}, {q2,q3}, {q4}.
    d.digits = (l + 1 + alpha_ - 1) / alpha_;
    if (k) {
      std::vector<Modulus> targetsDown(moduli_.begin(), moduli_.begin() + l + 1);
      d.modDown = BaseConverter(specialBase_, targetsDown);
      for (size_t i = 0; i <= l; ++i) {
        d.invSpecialProduct.emplace_back(invMod(pModQ_[i], moduli_[i]), moduli_[i].value());
      }
      // Each digit converts to the level primes outside it, then to all special primes; idx
      // records their key-basis indices in the same order so that converted rows can be placed.
      for (size_t dg = 0; dg < d.digits; ++dg) {
        const size_t start = dg * alpha_, end = std::min(l + 1, start + alpha_);
        std::vector<uint64_t> digitPrimes(qs.begin() + start, qs.begin() + end);
        std::vector<Modulus> targets;
        std::vector<size_t> idx;
        for (size_t i = 0; i <= l; ++i) {
          if (i < start || i >= end) {
            targets.push_back(moduli_[i]);
            idx.push_back(i);
          }
        }
        for (size_t j = 0; j < k; ++j) {
          targets.push_back(moduli_[L + j]);
          idx.push_back(L + j);
        }
        d.modUp.emplace_back(RnsBase(digitPrimes), targets);
        d.modUpTargets.push_back(std::move(idx));
      }
    }
  }
}

// Linear search over the levels only, so the key identifier gives -1 unless it coincides with a
// level's.
long CkksContext::levelOf(const ParmsId& id) const {
  for (size_t l = 0; l < levels_.size(); ++l) {
    if (levels_[l].parmsId == id) return static_cast<long>(l);
  }
  return -1;
}

// Steps are reduced modulo N/2, the order of 5 modulo 2N; a right rotation by 1 with 4 slots
// becomes s=3. The power is built by s multiplications.
uint32_t CkksContext::galoisElementForStep(long steps) const {
  const uint64_t m = 2 * n_;
  const long slots = static_cast<long>(n_ / 2);
  long s = steps % slots;
  if (s < 0) s += slots;
  uint64_t g = 1;
  for (long i = 0; i < s; ++i) g = (g * 5) % m;
  return static_cast<uint32_t>(g);
}

// NTT position i evaluates at exponent e = 2*bitrev(i)+1. Multiplying by the odd g modulo 2N (a
// mask, since 2N is a power of two) gives another odd exponent, whose position is
// bitrev((ge-1)/2).
std::vector<uint32_t> CkksContext::galoisPermutation(uint32_t g) const {
  const uint64_t m = 2 * n_;
  if ((g & 1) == 0 || g >= m) {
    throw std::invalid_argument("Galois element " + std::to_string(g) + " is not odd or not below 2N");
  }
  std::vector<uint32_t> perm(n_);
  for (size_t i = 0; i < n_; ++i) {
    uint64_t e = 2 * static_cast<uint64_t>(bitrev_[i]) + 1;
    uint64_t ge = (e * g) & (m - 1);
    perm[i] = bitrev_[(ge - 1) >> 1];
  }
  return perm;
}

}  // namespace tilecrypt::engine
