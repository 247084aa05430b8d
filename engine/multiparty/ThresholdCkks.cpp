/*
 * Computes each party's share of threshold CKKS keys and decryptions, and combines shares by
 * adding them modulo the primes. Public key and key switching shares reuse the uniform parts of an
 * earlier key, so that only their b parts need to be summed. A relinearization key takes two
 * rounds: shares are summed with addKeySwitchKeys, then multiplied by each secret share and summed
 * again. Decryption runs partialDecryption once per party at one common level, and fuseDecryptions
 * adds the first polynomials of the results. Secret-dependent temporaries are wiped with
 * secureZero, and each function draws its noise from a freshly constructed Prng.
 */
#include "engine/multiparty/ThresholdCkks.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/PolyOps.h"
#include "engine/Random.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine::threshold {

namespace {

// Gaussian error in NTT form over the given primes.
RnsPoly sampleError(const CkksContext& ctx, Prng& prng, const std::vector<size_t>& primes) {
  // The signed samples are converted only to the requested primes' rows and then transformed, so
  // the error matches the basis it is added to.
  std::vector<int64_t> e(ctx.polyDegree());
  sampleGaussian(prng, e.data(), e.size());
  RnsPoly p(ctx.polyDegree(), primes.size(), false);
  polyops::fromSigned(ctx, e.data(), p, primes);
  polyops::forwardNtt(ctx, p, primes);
  secureZero(e.data(), e.size() * sizeof(int64_t));
  return p;
}

// Rounded Gaussian of a large standard deviation (Box-Muller on 53-bit
// uniforms from the secure generator), NTT form.
RnsPoly sampleFlooding(const CkksContext& ctx, Prng& prng, double sigma, const std::vector<size_t>& primes) {
  const size_t n = ctx.polyDegree();
  std::vector<int64_t> e(n);
  // 32 random bits per uniform: the rounded result is far coarser.
  std::vector<uint32_t> bits(n + 1);
  // n + 1 words, so that for odd n the last pair, i = n - 1, can still read bits[n].
  prng.fill(bits.data(), bits.size() * sizeof(uint32_t));
  // The +0.5 keeps every uniform inside (0, 1), so log never sees 0. The smallest value, 2^-33,
  // bounds r at about sqrt(2 * 33 ln 2) ≈ 6.76 sigma.
  auto uniform = [&](size_t i) { return (static_cast<double>(bits[i]) + 0.5) * 0x1.0p-32; };
  for (size_t i = 0; i < n; i += 2) {
    const double r = sigma * std::sqrt(-2 * std::log(uniform(i)));
    const double t = 2 * M_PI * uniform(i + 1);
    e[i] = std::llround(r * std::cos(t));
    // For odd n, the sine half of the last pair is dropped.
    if (i + 1 < n) e[i + 1] = std::llround(r * std::sin(t));
  }
  secureZero(bits.data(), bits.size() * sizeof(uint32_t));
  RnsPoly p(n, primes.size(), false);
  polyops::fromSigned(ctx, e.data(), p, primes);
  polyops::forwardNtt(ctx, p, primes);
  secureZero(e.data(), e.size() * sizeof(int64_t));
  return p;
}

void checkKey(const CkksContext& ctx, const KeySwitchKey& k) { k.checkValid(ctx); }

}  // namespace

PublicKey publicKeyShare(const CkksContext& ctx, const SecretKey& s, const PublicKey& earlier) {
  s.checkValid(ctx);
  earlier.checkValid(ctx);
  // The share lives on the earlier key's primes, so both b parts can be added row by row.
  const auto primes = earlier.primes(ctx);
  Prng noise;
  RnsPoly b = sampleError(ctx, noise, primes);
  RnsPoly as = earlier.a();
  polyops::mulInPlace(ctx, as, s.poly(), primes);
  // b = e - a s, on the earlier key's own uniform a.
  polyops::subInPlace(ctx, b, as, primes);
  // a * s depends on the secret, so it is wiped before it goes out of scope.
  secureZero(as.data(), as.wordCount() * sizeof(uint64_t));
  PublicKey pk;
  pk.mutableB() = std::move(b);
  pk.mutableA() = earlier.a();
  pk.setParmsId(earlier.parmsId());
  if (earlier.seed()) pk.setSeed(*earlier.seed());
  return pk;
}

PublicKey addPublicKeys(const CkksContext& ctx, const PublicKey& x, const PublicKey& y) {
  x.checkValid(ctx);
  y.checkValid(ctx);
  // Summing b parts is only meaningful over one common a, so unequal a parts or parameter ids are
  // rejected.
  if (x.parmsId() != y.parmsId() || !(x.a() == y.a()))
    throw std::invalid_argument("public key shares do not share their uniform part");
  PublicKey sum = x;
  polyops::addInPlace(ctx, sum.mutableB(), y.b(), x.primes(ctx));
  if (x.seed()) sum.setSeed(*x.seed());
  return sum;
}

KeySwitchKey keySwitchKeyShare(const CkksContext& ctx, const SecretKey& s, const RnsPoly& newKey,
                               const KeySwitchKey* base) {
  s.checkValid(ctx);
  if (newKey.rows() != ctx.keyBasisSize() || newKey.degree() != ctx.polyDegree() || !newKey.isNtt())
    throw std::invalid_argument("key switching target must be a key-basis polynomial in NTT form");
  if (ctx.specialCount() == 0) throw std::invalid_argument("key switching needs special primes in the parameters");
  if (base) checkKey(ctx, *base);
  const auto primes = polyops::keyPrimes(ctx);
  const size_t L = ctx.levelCount(), n = ctx.polyDegree();
  std::vector<RnsPoly> as;
  std::optional<Seed> seed;
  // With a base, its a_d and seed are reused. Without one, a fresh seed is expanded into dnum
  // uniform polynomials, and the other parties reproduce them by passing this key as their base.
  if (base) {
    for (size_t d = 0; d < ctx.dnum(); ++d) as.push_back(base->a(d));
    seed = base->seed();
  } else {
    seed = freshSeed();
    as.assign(ctx.dnum(), RnsPoly(n, primes.size()));
    KeySwitchKey::expandUniform(ctx, *seed, as);
  }
  KeySwitchKey key;
  key.resize(ctx);
  Prng noise;
  const auto& pModQ = ctx.specialProductModData();
  for (size_t d = 0; d < ctx.dnum(); ++d) {
    RnsPoly b = sampleError(ctx, noise, primes);
    RnsPoly prod = as[d];
    polyops::mulInPlace(ctx, prod, s.poly(), primes);
    polyops::subInPlace(ctx, b, prod, primes);
    secureZero(prod.data(), prod.wordCount() * sizeof(uint64_t));
    // Digit d covers primes [d * alpha, min(L, (d + 1) * alpha)). For example, with L = 5 and
    // alpha = 2, digit 2 covers prime 4 alone.
    const size_t start = d * ctx.alpha(), end = std::min(L, start + ctx.alpha());
    for (size_t i = start; i < end; ++i) {
      const Modulus& m = ctx.modulus(i);
      // Only the digit's own rows receive newKey scaled by the context's specialProductModData
      // constant. Rows of other digits and of the special primes keep plain -a s + e.
      const ShoupConst pc(pModQ[i], m.value());
      uint64_t* row = b.row(i);
      const uint64_t* sp = newKey.row(i);
      for (size_t t = 0; t < n; ++t) row[t] = addMod(row[t], mulShoup(sp[t], pc, m.value()), m.value());
    }
    key.mutableB(d) = std::move(b);
  }
  for (size_t d = 0; d < ctx.dnum(); ++d) key.mutableA(d) = std::move(as[d]);
  key.setParmsId(ctx.keyParmsId());
  if (seed) key.setSeed(*seed);
  return key;
}

KeySwitchKey addKeySwitchKeysSameUniform(const CkksContext& ctx, const KeySwitchKey& x, const KeySwitchKey& y) {
  checkKey(ctx, x);
  checkKey(ctx, y);
  // Every digit's uniform part must match, because only the b parts are added.
  for (size_t d = 0; d < x.digits(); ++d)
    if (!(x.a(d) == y.a(d))) throw std::invalid_argument("key switching key shares do not share their uniform parts");
  KeySwitchKey sum = x;
  const auto primes = polyops::keyPrimes(ctx);
  for (size_t d = 0; d < x.digits(); ++d) polyops::addInPlace(ctx, sum.mutableB(d), y.b(d), primes);
  if (x.seed()) sum.setSeed(*x.seed());
  return sum;
}

KeySwitchKey addKeySwitchKeys(const CkksContext& ctx, const KeySwitchKey& x, const KeySwitchKey& y) {
  checkKey(ctx, x);
  checkKey(ctx, y);
  KeySwitchKey sum = x;
  const auto primes = polyops::keyPrimes(ctx);
  // Both parts are summed here, since the a parts of multiplyKeySwitchKey outputs differ per
  // party.
  for (size_t d = 0; d < x.digits(); ++d) {
    polyops::addInPlace(ctx, sum.mutableB(d), y.b(d), primes);
    polyops::addInPlace(ctx, sum.mutableA(d), y.a(d), primes);
  }
  return sum;
}

KeySwitchKey multiplyKeySwitchKey(const CkksContext& ctx, const KeySwitchKey& key, const SecretKey& s) {
  checkKey(ctx, key);
  s.checkValid(ctx);
  const auto primes = polyops::keyPrimes(ctx);
  KeySwitchKey out;
  out.resize(ctx);
  Prng noise;
  for (size_t d = 0; d < key.digits(); ++d) {
    RnsPoly b = sampleError(ctx, noise, primes);
    // Each part gets its own independent error, giving (b_d s + e, a_d s + e').
    RnsPoly a = sampleError(ctx, noise, primes);
    polyops::mulAddInPlace(ctx, b, key.b(d), s.poly(), primes);
    polyops::mulAddInPlace(ctx, a, key.a(d), s.poly(), primes);
    out.mutableB(d) = std::move(b);
    out.mutableA(d) = std::move(a);
  }
  // No seed is set: the a parts are products, not expansions of a seed.
  out.setParmsId(ctx.keyParmsId());
  return out;
}

Ciphertext partialDecryption(const CkksContext& ctx, const Ciphertext& input, const SecretKey& s, bool lead,
                             double floodingSigma, long level) {
  input.checkValid(ctx);
  s.checkValid(ctx);
  // Only c1 * s is formed, so a third polynomial would be left out.
  if (input.size() != 2) throw std::invalid_argument("partial decryption needs a relinearized ciphertext");
  if (level > static_cast<long>(input.level()))
    throw std::invalid_argument("partial decryption cannot raise the ciphertext's level");
  Ciphertext dropped;
  // Only a level strictly below the input's causes a dropped copy. Both -1 and the current level
  // use the input unchanged.
  if (level >= 0 && level < static_cast<long>(input.level())) {
    dropped = input;
    dropped.dropToLevel(ctx, static_cast<size_t>(level));
  }
  const Ciphertext& ct = level >= 0 && level < static_cast<long>(input.level()) ? dropped : input;
  // By default sigma = scale * 2^-20; a scale of 2^40 gives 2^20.
  const double sigma = floodingSigma > 0 ? floodingSigma : std::ldexp(ct.scale(), -kDefaultFloodingBits);
  if (!std::isfinite(sigma) || sigma > 0x1.0p60) throw std::invalid_argument("flooding noise out of range");
  const auto primes = polyops::levelPrimes(ct.level());
  Prng prng;
  // The flooding deviation never falls below kDefaultGaussianSigma.
  RnsPoly share = sampleFlooding(ctx, prng, std::max(sigma, kDefaultGaussianSigma), primes);
  // c1 * s on the ciphertext's primes (the key's rows 0 .. level).
  polyops::mulAddInPlace(ctx, share, ct.poly(1), s.poly(), primes);
  // Only the lead adds c0, so c0 appears exactly once in the fused sum.
  if (lead) polyops::addInPlace(ctx, share, ct.poly(0), primes);
  // Only polynomial 0 is filled; fuseDecryptions reads nothing else.
  Ciphertext out(ctx, ct.level(), ct.scale(), 2);
  out.mutablePoly(0) = std::move(share);
  return out;
}

size_t decryptionLevel(const CkksContext& ctx, const Ciphertext& ct, double integerBits) {
  ct.checkValid(ctx);
  // For example, scale 2^40 with 10 integer bits needs a modulus of at least 49.5 bits. The 0.5
  // slack admits moduli a hair short of 50 bits.
  const double needed = std::log2(ct.scale()) + integerBits - 0.5;
  for (size_t l = 0; l < ct.level(); ++l)
    if (ctx.level(l).base.log2Product() >= needed) return l;
  return ct.level();
}

Plaintext fuseDecryptions(const CkksContext& ctx, const std::vector<const Ciphertext*>& shares) {
  if (shares.empty()) throw std::invalid_argument("fusion needs at least one partial decryption");
  for (const Ciphertext* c : shares) {
    if (!c) throw std::invalid_argument("a partial decryption is missing");
    c->checkValid(ctx);
    // Scales are compared with a relative tolerance of 1e-9 against the first share.
    if (c->level() != shares.front()->level() ||
        std::fabs(c->scale() - shares.front()->scale()) > 1e-9 * shares.front()->scale())
      throw std::invalid_argument("partial decryptions of different ciphertexts");
  }
  Plaintext p(ctx, shares.front()->level(), shares.front()->scale());
  const auto primes = polyops::levelPrimes(p.level());
  // With exactly one lead share, the sum is c0 + c1 s + sum E_i, which is the message plus noise.
  for (const Ciphertext* c : shares) polyops::addInPlace(ctx, p.poly(), c->poly(0), primes);
  return p;
}

}  // namespace tilecrypt::engine::threshold
