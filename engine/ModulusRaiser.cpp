/*
 * Implements sparse-secret encapsulation around Evaluator::raiseModulus. The constructor derives a
 * low context over q_0 and the special primes and builds an evaluator for each context. createKeys
 * draws the sparse secret once and encodes it in both contexts, giving one key-switch key per
 * direction. raise runs a low-context key switch, the lift and a full-context key switch on a
 * copy, then commits. EncapsulationKeys serializes toSparse then fromSparse, and reading must
 * follow that order.
 */
#include "engine/ModulusRaiser.h"

#include <stdexcept>
#include <utility>

#include "engine/KeyGenerator.h"
#include "engine/PolyOps.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine {

namespace {

ContextPtr makeLow(const ContextPtr& ctx) {
  if (!ctx) throw std::invalid_argument("modulus raising needs a context");
  const CkksParams& p = ctx->params();
  if (p.specialModuli.empty()) throw std::invalid_argument("modulus raising needs special primes in the parameters");
  CkksParams low;
  low.polyDegree = p.polyDegree;
  // Only q_0: the first key switch runs at level 0.
  low.dataModuli = {p.dataModuli.front()};
  low.specialModuli = p.specialModuli;
  // A single digit: the low key basis is q_0 plus the special primes.
  low.dnum = 1;
  low.securityLevel = 0;
  return CkksContext::create(low);
}

// A secret key of `ctx` from signed coefficients.
SecretKey secretFromSigned(const CkksContext& ctx, const int64_t* coeffs) {
  // The key basis of ctx: for the low context, q_0 followed by the special primes.
  const auto primes = polyops::keyPrimes(ctx);
  RnsPoly p(ctx.polyDegree(), primes.size(), false);
  polyops::fromSigned(ctx, coeffs, p, primes);
  polyops::forwardNtt(ctx, p, primes);
  SecretKey sk;
  sk.poly() = std::move(p);
  sk.setParmsId(ctx.keyParmsId());
  return sk;
}

}  // namespace

ModulusRaiser::ModulusRaiser(ContextPtr ctx)
    : ctx_(std::move(ctx)), low_(makeLow(ctx_)), eval_(ctx_), lowEval_(low_) {}

EncapsulationKeys ModulusRaiser::createKeys(const SecretKey& secret, const Seed& sparseSeed,
                                            size_t hammingWeight) const {
  const CkksContext& c = *ctx_;
  const CkksContext& lc = *low_;
  secret.checkValid(c);
  const size_t n = c.polyDegree();
  // Weight 0 would give a zero secret, and a weight above N cannot be placed in N coefficients.
  if (hammingWeight == 0 || hammingWeight > n) throw std::invalid_argument("invalid Hamming weight of the sparse secret");
  std::vector<int64_t> z(n);
  Prng prng(sparseSeed);
  sampleSparseTernary(prng, hammingWeight, z.data(), n);
  // The same z is encoded in both contexts. The low copy becomes the key, and the full copy
  // becomes the message of the sparse-to-dense key.
  SecretKey sparseLow = secretFromSigned(lc, z.data());
  RnsPoly sparseFull(n, c.keyBasisSize(), false);
  polyops::fromSigned(c, z.data(), sparseFull, polyops::keyPrimes(c));
  polyops::forwardNtt(c, sparseFull, polyops::keyPrimes(c));
  // z is erased once both RNS forms exist.
  secureZero(z.data(), z.size() * sizeof(int64_t));

  // The dense secret on q_0 and the special primes: rows 0 and L .. L+k-1.
  RnsPoly denseLow(n, lc.keyBasisSize());
  const RnsPoly& s = secret.poly();
  // The full key row 0 holds q_0, and its special rows start at levelCount(). The low key has q_0
  // in row 0 and the special primes from row 1.
  std::copy(s.row(0), s.row(0) + n, denseLow.row(0));
  for (size_t j = 0; j < c.specialCount(); ++j) {
    std::copy(s.row(c.levelCount() + j), s.row(c.levelCount() + j) + n, denseLow.row(1 + j));
  }

  EncapsulationKeys keys;
  // Generated under z and encrypting the dense s: it switches from s to z.
  keys.toSparse() = KeyGenerator(low_, sparseLow).createKeySwitchKey(denseLow);
  // Generated under s and encrypting z: it switches back from z to s.
  keys.fromSparse() = KeyGenerator(ctx_, secret).createKeySwitchKey(sparseFull);
  secureZero(denseLow.data(), denseLow.wordCount() * sizeof(uint64_t));
  secureZero(sparseFull.data(), sparseFull.wordCount() * sizeof(uint64_t));
  return keys;
}

void ModulusRaiser::raise(Ciphertext& a, size_t level, const EncapsulationKeys& keys) const {
  const CkksContext& c = *ctx_;
  a.checkValid(c);
  if (a.level() != 0) throw std::invalid_argument("only a level-0 ciphertext can be raised");
  if (a.size() != 2) throw std::invalid_argument("raising needs a relinearized ciphertext");
  if (level > c.topLevel()) throw std::invalid_argument("level is not in the chain");
  if (keys.empty()) throw std::invalid_argument("encapsulation keys are empty");
  // Each key is checked against the context it was generated in.
  keys.toSparse().checkValid(*low_);
  keys.fromSparse().checkValid(c);

  // 1. To the sparse secret at level 0 (q_0 alone).
  Ciphertext t = a;
  RnsPoly k0, k1;
  // k0 + k1*z approximates c1*s modulo q_0.
  lowEval_.keySwitch(t.poly(1), 0, keys.toSparse(), k0, k1);
  const uint64_t q0 = c.modulus(0).value();
  {
    uint64_t* c0 = t.mutablePoly(0).row(0);
    // (c0 + k0, k1) now decrypts under z to the same message.
    for (size_t i = 0; i < c.polyDegree(); ++i) c0[i] = addMod(c0[i], k0.row(0)[i], q0);
    t.mutablePoly(1) = std::move(k1);
  }
  // 2. Lift to the target level.
  eval_.raiseModulus(t, level);
  // 3. Back to the dense secret.
  RnsPoly s0, s1;
  // c1 is switched from z back to s over all primes up to the target level, and the result is
  // added to the lifted c0.
  eval_.keySwitch(t.poly(1), level, keys.fromSparse(), s0, s1);
  RnsPoly& c0 = t.mutablePoly(0);
  polyops::addInPlace(c, c0, s0, polyops::levelPrimes(level));
  t.mutablePoly(1) = std::move(s1);
  a = std::move(t);
}

// ---- EncapsulationKeys ----

std::vector<uint8_t> EncapsulationKeys::toBytes(Compression mode) const {
  // toSparse is written first. fromBytes reads it with the low context for this reason.
  ByteWriter w;
  toSparse_.save(w);
  fromSparse_.save(w);
  return encodeObject(ObjectType::EncapsulationKeys, w.data(), mode);
}

size_t EncapsulationKeys::maxBodySize(const CkksContext& full, const CkksContext& low) {
  return KeySwitchKey::maxBodySize(full) + KeySwitchKey::maxBodySize(low);
}

EncapsulationKeys EncapsulationKeys::fromBytes(const CkksContext& full, const CkksContext& low, const void* data,
                                               size_t size) {
  std::vector<uint8_t> body = decodeObject(data, size, static_cast<uint16_t>(ObjectType::EncapsulationKeys),
                                           maxBodySize(full, low));
  ByteReader r(body);
  EncapsulationKeys k;
  k.toSparse_ = KeySwitchKey::load(low, r);
  k.fromSparse_ = KeySwitchKey::load(full, r);
  // Trailing bytes after both keys are rejected.
  r.expectEnd();
  return k;
}

}  // namespace tilecrypt::engine
