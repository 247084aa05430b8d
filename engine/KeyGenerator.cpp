/*
 * Generates the secret key and derives public, relinearization and Galois keys from it. The
 * constructor samples a ternary secret, or copies a given one, and keeps it in NTT form over the
 * key basis in sk_; every other method is const and only reads it. Public and key switching keys
 * draw their uniform part from a fresh seed that the key keeps, add Gaussian error from a separate
 * default-constructed Prng, and subtract a*s. Relinearization and Galois keys are key switching
 * keys whose target is s*s or s permuted by a Galois element. Each buffer holding the secret or a
 * product with it is zeroed with secureZero before it is released.
 */
#include "engine/KeyGenerator.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "engine/Parallel.h"
#include "engine/PolyOps.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine {

namespace {

// Gaussian error in NTT form over the given primes.
RnsPoly sampleError(const CkksContext& ctx, Prng& prng, const std::vector<size_t>& primes) {
  std::vector<int64_t> e(ctx.polyDegree());
  sampleGaussian(prng, e.data(), e.size());
  RnsPoly p;
  // resizeForOverwrite reserves the rows without clearing them; fromSigned and the NTT then fill
  // the rows.
  p.resizeForOverwrite(ctx.polyDegree(), primes.size());
  polyops::fromSigned(ctx, e.data(), p, primes);
  polyops::forwardNtt(ctx, p, primes);
  // The signed coefficients are wiped once they are in residue form, so only the NTT polynomial
  // leaves this function.
  secureZero(e.data(), e.size() * sizeof(int64_t));
  return p;
}

}  // namespace

KeyGenerator::KeyGenerator(ContextPtr ctx) : ctx_(std::move(ctx)) {
  if (!ctx_) throw std::invalid_argument("key generator needs a context");
  const CkksContext& c = *ctx_;
  const size_t n = c.polyDegree();
  Prng prng;
  std::vector<int64_t> s(n);
  // A nonzero secretHammingWeight selects the sparse sampler with that many nonzero coefficients;
  // zero selects the dense ternary sampler.
  if (c.params().secretHammingWeight) sampleSparseTernary(prng, c.params().secretHammingWeight, s.data(), n);
  else sampleTernary(prng, s.data(), n);
  const auto primes = polyops::keyPrimes(c);
  // The secret spans every key-basis prime, data and special, so that key switching keys and
  // public keys over the special primes can multiply by it row by row.
  RnsPoly p(n, primes.size(), false);
  polyops::fromSigned(c, s.data(), p, primes);
  polyops::forwardNtt(c, p, primes);
  secureZero(s.data(), s.size() * sizeof(int64_t));
  sk_.poly() = std::move(p);
  // checkValid and the key loaders compare against this id, so a secret left with another id is
  // rejected later.
  sk_.setParmsId(c.keyParmsId());
}

KeyGenerator::KeyGenerator(ContextPtr ctx, const SecretKey& secretKey) : ctx_(std::move(ctx)), sk_(secretKey) {
  if (!ctx_) throw std::invalid_argument("key generator needs a context");
  // Throws std::invalid_argument when the given key's id, row count or degree do not match this
  // context's key basis.
  sk_.checkValid(*ctx_);
}

PublicKey KeyGenerator::createPublicKey() const {
  const CkksContext& c = *ctx_;
  // Over the special primes too (when there are any): encryption divides
  // them out, and the noise of the key with them.
  const bool overP = c.specialCount() > 0;
  const auto primes = overP ? polyops::keyPrimes(c) : polyops::levelPrimes(c.topLevel());
  PublicKey pk;
  Seed seed = freshSeed();
  // The key stores this seed, so serialization can write it instead of a; the error comes from a
  // different Prng and is not reproducible from it.
  Prng uniform(seed);
  RnsPoly a(c.polyDegree(), primes.size());
  polyops::sampleUniform(c, uniform, a, primes);
  Prng noise;
  RnsPoly b = sampleError(c, noise, primes);
  // b = e - a*s
  RnsPoly as = a;
  polyops::mulInPlace(c, as, sk_.poly(), primes);
  polyops::subInPlace(c, b, as, primes);
  // as equals a*s and would reveal s together with a, so it is wiped before it is freed.
  secureZero(as.data(), as.wordCount() * sizeof(uint64_t));
  pk.mutableB() = std::move(b);
  pk.mutableA() = std::move(a);
  // The id records which prime set the key spans; PublicKey::overKeyBasis and primes() read that
  // choice back from it.
  pk.setParmsId(overP ? c.keyParmsId() : c.parmsId(c.topLevel()));
  pk.setSeed(seed);
  return pk;
}

KeySwitchKey KeyGenerator::createKeySwitchKey(const RnsPoly& newKey) const {
  const CkksContext& c = *ctx_;
  if (newKey.rows() != c.keyBasisSize() || newKey.degree() != c.polyDegree() || !newKey.isNtt()) {
    throw std::invalid_argument("key switching target must be a key-basis polynomial in NTT form");
  }
  if (c.specialCount() == 0) {
    throw std::invalid_argument("key switching needs special primes in the parameters");
  }
  const auto primes = polyops::keyPrimes(c);
  const size_t L = c.levelCount();
  const size_t n = c.polyDegree();
  const size_t digits = c.dnum();
  const Seed seed = freshSeed();
  std::vector<RnsPoly> as(digits), bs(digits);
  for (auto& a : as) a.resizeForOverwrite(n, primes.size());
  // The same expansion runs in KeySwitchKey::load and restoreUniform, so a key that keeps only its
  // seed regenerates identical a_d.
  KeySwitchKey::expandUniform(c, seed, as);
  Prng noise;
  const auto& pModQ = c.specialProductModData();
  for (size_t d = 0; d < digits; ++d) {
    RnsPoly& b = bs[d];
    b = sampleError(c, noise, primes);
    // b = e - a*s, plus P*s' on the primes of digit d.
    const size_t start = d * c.alpha(), end = std::min(L, start + c.alpha());
    // Rows are independent, so each prime row runs on its own task; the second argument is the
    // work per row passed to parallelFor.
    parallelFor(primes.size(), n * 4, [&](size_t i) {
      const uint64_t q = c.modulus(primes[i]).value();
      uint64_t* row = b.row(i);
      // a*s a block at a time (it reveals s: wiped after).
      constexpr size_t kBlock = 512;
      // 512 words (4 KiB) on each thread's stack bound how much of a*s exists at once.
      uint64_t prod[kBlock];
      for (size_t t0 = 0; t0 < n; t0 += kBlock) {
        const size_t len = std::min(kBlock, n - t0);
        polyops::mulRow(c, primes[i], as[d].row(i) + t0, sk_.poly().row(i) + t0, prod, len);
        for (size_t t = 0; t < len; ++t) row[t0 + t] = subMod(row[t0 + t], prod[t], q);
      }
      secureZero(prod, sizeof prod);
      if (i >= start && i < end) {
        // pModQ[i] is the special product P reduced modulo row i's prime, precomputed in Shoup
        // form for the repeated multiplications by s'.
        const ShoupConst pc(pModQ[i], q);
        const uint64_t* sp = newKey.row(i);
        for (size_t t = 0; t < n; ++t) row[t] = addMod(row[t], mulShoup(sp[t], pc, q), q);
      }
    });
  }
  KeySwitchKey key;
  key.assign(c, std::move(bs), std::move(as), seed);
  return key;
}

RelinKeys KeyGenerator::createRelinKeys() const {
  const CkksContext& c = *ctx_;
  RnsPoly s2 = sk_.poly();
  // s*s over the whole key basis is the target for relinearization; it is wiped after the key is
  // built.
  polyops::mulInPlace(c, s2, sk_.poly(), polyops::keyPrimes(c));
  RelinKeys rk;
  rk.key() = createKeySwitchKey(s2);
  secureZero(s2.data(), s2.wordCount() * sizeof(uint64_t));
  return rk;
}

GaloisKeys KeyGenerator::createGaloisKeys(const std::vector<uint32_t>& galoisElements) const {
  const CkksContext& c = *ctx_;
  GaloisKeys gk;
  std::vector<uint32_t> unique;
  // The std::set drops duplicate elements and orders them; element 1 is the identity and gets no
  // key.
  for (uint32_t g : std::set<uint32_t>(galoisElements.begin(), galoisElements.end())) {
    c.galoisPermutation(g);  // validates g
    if (g != 1) unique.push_back(g);
  }
  // One key per thread when there are several (each key's own loops then
  // run on that thread).
  std::vector<KeySwitchKey> keys(unique.size());
  // keys is sized before the loop so each task writes only its own slot; the map insertions happen
  // afterwards on the calling thread.
  parallelFor(unique.size(), c.polyDegree() * c.keyBasisSize() * c.dnum() * 64, [&](size_t i) {
    RnsPoly sg;
    sg.resizeForOverwrite(c.polyDegree(), c.keyBasisSize());
    polyops::permute(sk_.poly(), sg, c.galoisPermutation(unique[i]), c.keyBasisSize());
    keys[i] = createKeySwitchKey(sg);
    secureZero(sg.data(), sg.wordCount() * sizeof(uint64_t));
  });
  for (size_t i = 0; i < unique.size(); ++i) gk.set(unique[i], std::move(keys[i]));
  return gk;
}

GaloisKeys KeyGenerator::createGaloisKeysForSteps(const std::vector<long>& steps, bool conjugation) const {
  std::vector<uint32_t> elts;
  // Duplicates among steps and the conjugation element are removed by createGaloisKeys.
  for (long s : steps) elts.push_back(ctx_->galoisElementForStep(s));
  if (conjugation) elts.push_back(ctx_->conjugationElement());
  return createGaloisKeys(elts);
}

GaloisKeys KeyGenerator::createGaloisKeys() const {
  std::vector<long> steps;
  // For 8 slots this yields steps 1, -1, 2, -2, 4 and -4, plus conjugation below: at most seven
  // keys.
  for (size_t p = 1; p < ctx_->slotCount(); p <<= 1) {
    steps.push_back(static_cast<long>(p));
    steps.push_back(-static_cast<long>(p));
  }
  return createGaloisKeysForSteps(steps, true);
}

}  // namespace tilecrypt::engine
