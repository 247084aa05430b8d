// Parameters, Galois elements, keys, encoding, encryption and decryption.

#include <cmath>
#include <cstring>

#include "engine/KeyGenerator.h"
#include "engine/Sampling.h"
#include "engine/Security.h"
#include "platform/lattigo/Functions.h"

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

namespace {

// Upper bound on how many Q moduli, and separately how many P moduli,
// lattigo_newParametersFromLogModuli accepts. The error message there states it as 255.
constexpr uint64_t kMaxModuliPerKind = 255;

// Looks up a handle as a shared, read-only parameter set. Most entry points in this file start
// here, so a handle of the wrong kind fails in the same lookup.
ParamsPtr params(uint64_t id) { return obj<const Params>(id); }

// Returns 2N, the modulus for Galois elements. For N = 2^13 this is 16384, so the valid elements
// are the odd numbers below 16384.
uint64_t twoN(const Params& p) { return 2 * p.ctx->polyDegree(); }

// Square-and-multiply power. The 128-bit intermediates keep x*x exact for any 64-bit modulus.
// Example: powMod(3, 4, 16) squares x through 3, 9, 81 mod 16 = 1 and multiplies r only at the
// single set bit of 4, giving 1.
uint64_t powMod(uint64_t b, uint64_t e, uint64_t m) {
  unsigned __int128 r = 1, x = b % m;
  for (; e; e >>= 1, x = x * x % m) {
    if (e & 1) r = r * x % m;
  }
  return static_cast<uint64_t>(r);
}

// Returns the smallest k with 2^k >= n. This is the exact log for powers of two: 4096 gives 12.
// For a non-power such as 5 it rounds up to 3.
int log2Exact(uint64_t n) {
  int k = 0;
  while ((uint64_t{1} << k) < n) ++k;
  return k;
}

// Returns the bit size of the product of the first count moduli. It sums logarithms so the product
// itself, which can exceed 64 bits, is never formed. count must not exceed moduli.size().
double log2Product(const std::vector<uint64_t>& moduli, size_t count) {
  double bits = 0;
  for (size_t i = 0; i < count; ++i) bits += std::log2(static_cast<double>(moduli[i]));
  return bits;
}

}  // namespace

extern "C" {

// Builds a parameter set from modulus bit sizes rather than explicit primes, with the default
// scale set to 2^logScale. On any rejected argument the wrapper yields handle 0.
lattigo_Handle lattigo_newParametersFromLogModuli(uint64_t logN, const uint8_t* logQ, uint64_t numQ,
                                                  const uint8_t* logP, uint64_t numP, uint8_t logScale) {
  return guarded<lattigo_Handle>(0, [&] {
    // Rejects numQ of 0 because a ciphertext needs at least one data modulus. numP may be 0, which
    // gives a parameter set with no P moduli.
    if (numQ == 0 || numQ > kMaxModuliPerKind || numP > kMaxModuliPerKind) {
      throw std::invalid_argument("lattigo: between 1 and 255 Q moduli and at most 255 P moduli are required");
    }
    // logN from 3 to 17 means ring degrees from 8 to 131072.
    if (logN < 3 || logN > 17) throw std::invalid_argument("lattigo: logN must lie in [3, 17]");
    // A null logP is allowed only when numP is 0, since nothing is read from it then.
    if (!logQ || (numP && !logP)) throw std::invalid_argument("lattigo: missing modulus bit sizes");
    if (logScale == 0 || logScale > 120) throw std::invalid_argument("lattigo: log2 of the scale must lie in [1, 120]");
    // Widens the byte sizes to the int lists CkksParams::create takes.
    std::vector<int> q(logQ, logQ + numQ), p(logP, logP + numP);
    // One prime per bit size, in request order (Q then P): equal prefixes of
    // the list give equal primes.
    // Like the library, no security check here: the presets are the secure
    // sets.
    engine::CkksParams raw = engine::CkksParams::create(size_t{1} << logN, q, p, 0, 0);
    // The default scale is 2^logScale, so logScale 40 gives 1099511627776. internParams returns
    // the existing Params when the same raw parameters and scale are still alive. The const is
    // cast away only so the object can be published.
    return publish(std::const_pointer_cast<Params>(internParams(raw, std::ldexp(1.0, logScale))));
  });
}

uint64_t lattigo_numSlots(lattigo_Handle h) {
  return guarded<uint64_t>(0, [&] { return params(h)->ctx->slotCount(); });
}
uint64_t lattigo_logN(lattigo_Handle h) {
  // polyDegree is a power of two, so log2Exact recovers logN exactly.
  return guarded<uint64_t>(0, [&] { return log2Exact(params(h)->ctx->polyDegree()); });
}
uint64_t lattigo_logSlots(lattigo_Handle h) {
  return guarded<uint64_t>(0, [&] { return log2Exact(params(h)->ctx->slotCount()); });
}
uint64_t lattigo_maxLevel(lattigo_Handle h) {
  return guarded<uint64_t>(0, [&] { return params(h)->ctx->topLevel(); });
}
double lattigo_paramsScale(lattigo_Handle h) {
  return guarded<double>(0, [&] { return params(h)->scale; });
}
// The handle is still resolved, so a bad handle fails here too. The result is the engine's default
// Gaussian deviation and is the same for every parameter set.
double lattigo_sigma(lattigo_Handle h) {
  return guarded<double>(0, [&] {
    params(h);
    return engine::kDefaultGaussianSigma;
  });
}
uint64_t lattigo_qiCount(lattigo_Handle h) {
  // Reads the Q count from the raw parameters, which list the data moduli in chain order.
  return guarded<uint64_t>(0, [&] { return params(h)->raw.dataModuli.size(); });
}
uint64_t lattigo_piCount(lattigo_Handle h) {
  return guarded<uint64_t>(0, [&] {
    auto p = params(h);
    // The context keeps Q and P in one key basis, with the P moduli after the Q moduli. The P
    // count is therefore the key-basis size minus the Q levels.
    return p->ctx->keyBasisSize() - p->ctx->levelCount();
  });
}
uint64_t lattigo_getQi(lattigo_Handle h, uint64_t i) {
  return guarded<uint64_t>(0, [&] { return params(h)->raw.dataModuli.at(i); });
}
uint64_t lattigo_getPi(lattigo_Handle h, uint64_t i) {
  return guarded<uint64_t>(0, [&] {
    auto p = params(h);
    // P index i sits at key-basis index levelCount + i. The bound is checked here so an index past
    // the last P modulus fails with its own message.
    if (i >= p->ctx->keyBasisSize() - p->ctx->levelCount()) throw std::out_of_range("lattigo: no P modulus of that index");
    return p->ctx->modulus(p->ctx->levelCount() + i).value();
  });
}
uint64_t lattigo_logQP(lattigo_Handle h) {
  return guarded<uint64_t>(0, [&] {
    auto p = params(h);
    double bits = 0;
    for (size_t i = 0; i < p->ctx->keyBasisSize(); ++i) bits += std::log2(static_cast<double>(p->ctx->modulus(i).value()));
    // floor(sum) + 1 is the bit length of the product. Three primes just above 2^40 sum to a
    // little over 120 bits, which gives 121.
    return static_cast<uint64_t>(std::floor(bits)) + 1;
  });
}
uint64_t lattigo_logQLvl(lattigo_Handle h, uint64_t level) {
  return guarded<uint64_t>(0, [&] {
    auto p = params(h);
    // Levels are 0-based, so topLevel itself is valid and anything above it is rejected.
    if (level > p->ctx->topLevel()) throw std::invalid_argument("lattigo: level above the top of the chain");
    // Level l spans the first l + 1 data moduli, so level 0 reports the bit length of q0 alone.
    return static_cast<uint64_t>(std::floor(log2Product(p->raw.dataModuli, level + 1))) + 1;
  });
}

uint64_t lattigo_galoisElementForColumnRotationBy(lattigo_Handle h, int64_t rotation) {
  // The engine maps a slot step, negative steps included, to its Galois element.
  return guarded<uint64_t>(0, [&] { return params(h)->ctx->galoisElementForStep(rotation); });
}
uint64_t lattigo_galoisElementForRowRotation(lattigo_Handle h) {
  // 2N - 1 is congruent to -1 mod 2N, so this element maps X to X^-1, which is conjugation of the
  // slots.
  return guarded<uint64_t>(0, [&] { return twoN(*params(h)) - 1; });
}
uint64_t lattigo_inverseGaloisElement(lattigo_Handle h, uint64_t g) {
  return guarded<uint64_t>(0, [&] {
    auto p = params(h);
    const uint64_t m = twoN(*p);
    // Galois elements are the odd residues below 2N, because an even g shares the factor 2 with 2N
    // and has no inverse. Example: N = 8, g = 3 gives 3^7 mod 16 = 11, and 3 * 11 = 33 = 1 mod 16.
    if ((g & 1) == 0 || g >= m) throw std::invalid_argument("lattigo: not a Galois element");
    // The unit group of Z/2N has order N.
    return powMod(g, p->ctx->polyDegree() - 1, m);
  });
}
// Searches linearly for k < slotCount with 5^k = g mod 2N, so 1 gives 0 and 5 gives 1. Any other
// element, such as the conjugation 2N - 1, throws. Each call costs O(slotCount).
int64_t lattigo_rotationFromGaloisElement(lattigo_Handle h, uint64_t g) {
  return guarded<int64_t>(0, [&] {
    auto p = params(h);
    const uint64_t m = twoN(*p);
    uint64_t x = 1;
    // x stays below 2N, at most 2^18 here, so x * 5 cannot overflow 64 bits.
    for (uint64_t k = 0; k < p->ctx->slotCount(); ++k, x = x * 5 % m) {
      if (x == g) return static_cast<int64_t>(k);
    }
    throw std::invalid_argument("lattigo: Galois element " + std::to_string(g) + " is no slot rotation");
  });
}

// --- Keys ---------------------------------------------------------------------

lattigo_Handle lattigo_newKeyGenerator(lattigo_Handle h) {
  // The key generator holds only its parameters. Each generating call below builds its own
  // engine::KeyGenerator from them.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<KeyGeneratorObj>(KeyGeneratorObj{params(h)})); });
}

lattigo_Handle lattigo_genSecretKey(lattigo_Handle kg) {
  return guarded<lattigo_Handle>(0, [&] {
    auto g = obj<const KeyGeneratorObj>(kg);
    // The engine generator is built per call, and its secret key is stored through fromEngine,
    // which also caches the non-Montgomery copy.
    engine::KeyGenerator gen(g->p->ctx);
    return publish(SecretKeyObj::fromEngine(g->p, gen.secretKey()));
  });
}

namespace {
// Rebuilds an engine generator around an existing secret key so derived keys match it. It rejects
// a key from other parameters and hands the shared parameters back through p for the caller to
// store with the new key.
engine::KeyGenerator generatorFor(uint64_t kg, uint64_t sk, ParamsPtr& p) {
  auto g = obj<const KeyGeneratorObj>(kg);
  auto s = obj<const SecretKeyObj>(sk);
  checkSameParams(g->p, s->p, "secret key");
  p = g->p;
  return engine::KeyGenerator(p->ctx, *s->engineKeyShared());
}
}  // namespace

lattigo_Handle lattigo_genPublicKey(lattigo_Handle kg, lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    ParamsPtr p;
    auto gen = generatorFor(kg, sk, p);
    return publish(std::make_shared<PublicKeyObj>(PublicKeyObj{p, gen.createPublicKey()}));
  });
}

lattigo_Pair lattigo_genKeyPair(lattigo_Handle kg) {
  return guarded<lattigo_Pair>(lattigo_Pair{0, 0}, [&] {
    auto g = obj<const KeyGeneratorObj>(kg);
    // One engine generator supplies both halves, so the public key is made from exactly this
    // secret key.
    engine::KeyGenerator gen(g->p->ctx);
    auto sk = SecretKeyObj::fromEngine(g->p, gen.secretKey());
    auto pk = std::make_shared<PublicKeyObj>(PublicKeyObj{g->p, gen.createPublicKey()});
    // Both keys are fully built before anything is published, so a failure during generation
    // publishes neither.
    const uint64_t skId = publish(std::move(sk));
    return lattigo_Pair{skId, publish(std::move(pk))};
  });
}

lattigo_Handle lattigo_genRelinearizationKey(lattigo_Handle kg, lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    ParamsPtr p;
    auto gen = generatorFor(kg, sk, p);
    return publish(std::make_shared<RelinKeyObj>(RelinKeyObj{p, gen.createRelinKeys()}));
  });
}

lattigo_Handle lattigo_genRotationKeysForRotations(lattigo_Handle kg, lattigo_Handle sk, const int64_t* rotations,
                                                   uint64_t count, uint8_t includeConjugate) {
  return guarded<lattigo_Handle>(0, [&] {
    ParamsPtr p;
    auto gen = generatorFor(kg, sk, p);
    // A null rotations pointer is accepted only when count is 0.
    if (count && !rotations) throw std::invalid_argument("lattigo: missing rotations");
    // Caps count at twice the slot count, which bounds the vector copied from caller memory below.
    if (count > p->ctx->slotCount() * 2) throw std::invalid_argument("lattigo: too many rotations");
    // Converts the steps from int64_t to the engine's long.
    std::vector<long> steps(rotations, rotations + count);
    return publish(std::make_shared<RotationKeysObj>(
        RotationKeysObj{p, gen.createGaloisKeysForSteps(steps, includeConjugate != 0)}));
  });
}

lattigo_Handle lattigo_copyNewSecretKey(lattigo_Handle sk) {
  // The new handle names a copy-constructed SecretKeyObj, not the original object.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<SecretKeyObj>(*obj<const SecretKeyObj>(sk))); });
}

uint64_t lattigo_getNumSwitchingKeys(lattigo_Handle rtks) {
  return guarded<uint64_t>(0, [&] { return obj<const RotationKeysObj>(rtks)->gk.size(); });
}

// Writes one element per stored key, in gk.elements() order. The caller sizes out from
// lattigo_getNumSwitchingKeys. A null out passes only when there are no keys.
void lattigo_getGaloisElementsOfRotationKeys(lattigo_Handle rtks, uint64_t* out) {
  guardedVoid([&] {
    auto r = obj<const RotationKeysObj>(rtks);
    if (!out && r->gk.size()) throw std::invalid_argument("lattigo: missing output buffer");
    size_t i = 0;
    for (uint32_t g : r->gk.elements()) out[i++] = g;
  });
}

uint8_t lattigo_switchingKeyExist(lattigo_Handle rtks, uint64_t g) {
  return guarded<uint8_t>(0, [&] {
    auto r = obj<const RotationKeysObj>(rtks);
    // gk is keyed by 32-bit elements, so a larger g is reported absent instead of being truncated
    // into a different element.
    return static_cast<uint8_t>(g <= UINT32_MAX && r->gk.has(static_cast<uint32_t>(g)));
  });
}

// The evaluation key holds shared pointers to both key objects rather than copies. The two must
// come from one parameter set.
lattigo_Handle lattigo_makeEvaluationKey(lattigo_Handle rlk, lattigo_Handle rtks) {
  return guarded<lattigo_Handle>(0, [&] {
    auto r = obj<const RelinKeyObj>(rlk);
    auto k = obj<const RotationKeysObj>(rtks);
    checkSameParams(r->p, k->p, "rotation keys");
    return publish(std::make_shared<EvaluationKeyObj>(EvaluationKeyObj{r, k}));
  });
}

lattigo_Handle lattigo_makeEvaluationKeyOnlyRelin(lattigo_Handle rlk) {
  return guarded<lattigo_Handle>(0, [&] {
    // Leaves the rotation part null. The setters at the end of the file skip the parameter check
    // against a null part.
    return publish(std::make_shared<EvaluationKeyObj>(EvaluationKeyObj{obj<const RelinKeyObj>(rlk), nullptr}));
  });
}

lattigo_Handle lattigo_makeEmptyEvaluationKey(void) {
  // Both parts start null. They are filled later through lattigo_setRelinKeyForEvaluationKey and
  // lattigo_setRotKeysForEvaluationKey.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<EvaluationKeyObj>()); });
}

// --- Encoding, encryption, decryption ----------------------------------------

lattigo_Handle lattigo_newEncoder(lattigo_Handle h) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = params(h);
    // Params::encoder builds the engine encoder once per parameter set, so every encoder handle
    // over those parameters shares it.
    return publish(std::make_shared<EncoderObj>(EncoderObj{p, p->encoder()}));
  });
}

namespace {
// Copies exactly 2^logLength caller values. Example: logLength 3 copies 8 doubles and needs at
// least 8 slots. logLength above 63 is rejected first so the shift stays defined.
std::vector<double> slotValues(const EncoderObj& e, const double* values, uint64_t logLength) {
  if (logLength > 63 || (uint64_t{1} << logLength) > e.p->ctx->slotCount()) {
    throw std::invalid_argument("lattigo: more values than slots");
  }
  if (!values) throw std::invalid_argument("lattigo: missing values");
  return std::vector<double>(values, values + (size_t{1} << logLength));
}
}  // namespace

void lattigo_encode(lattigo_Handle encoder, const double* values, uint64_t logLength, lattigo_Handle plaintext) {
  guardedVoid([&] {
    auto e = obj<const EncoderObj>(encoder);
    auto pt = obj<PlaintextObj>(plaintext);
    checkSameParams(e->p, pt->p, "plaintext");
    auto v = slotValues(*e, values, logLength);
    engine::Plaintext out;
    // Encodes at the plaintext's current scale and level into a temporary, replacing pt only after
    // encode returns. A throwing encode leaves the plaintext as it was.
    e->enc().encode(v, pt->pt.scale(), pt->pt.level(), out);
    pt->pt = std::move(out);
  });
}

lattigo_Handle lattigo_encodeNew(lattigo_Handle encoder, const double* values, uint64_t level, uint64_t logLength,
                                 double scale) {
  return guarded<lattigo_Handle>(0, [&] {
    auto e = obj<const EncoderObj>(encoder);
    auto v = slotValues(*e, values, logLength);
    // The plaintext starts empty, and encode sets its level, scale and polynomial.
    auto pt = std::make_shared<PlaintextObj>(PlaintextObj{e->p, {}});
    e->enc().encode(v, scale, level, pt->pt);
    return publish(std::move(pt));
  });
}

void lattigo_decode(lattigo_Handle encoder, lattigo_Handle plaintext, uint64_t logSlots, double* out) {
  guardedVoid([&] {
    auto e = obj<const EncoderObj>(encoder);
    auto pt = obj<const PlaintextObj>(plaintext);
    checkSameParams(e->p, pt->p, "plaintext");
    // Uses the same bound as slotValues. The shift guard comes first, so a huge logSlots cannot
    // shift past 63.
    if (logSlots > 63 || (uint64_t{1} << logSlots) > e->p->ctx->slotCount()) {
      throw std::invalid_argument("lattigo: more values than slots");
    }
    if (!out) throw std::invalid_argument("lattigo: missing output buffer");
    std::vector<double> v;
    e->enc().decode(pt->pt, v);
    // Copies the first 2^logSlots decoded values into out.
    std::memcpy(out, v.data(), sizeof(double) << logSlots);
  });
}

lattigo_Handle lattigo_newPlaintext(lattigo_Handle h, uint64_t level) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = params(h);
    if (level > p->ctx->topLevel()) throw std::invalid_argument("lattigo: level above the top of the chain");
    // A fresh plaintext carries the parameters' default scale, not a caller-chosen one.
    return publish(std::make_shared<PlaintextObj>(PlaintextObj{p, engine::Plaintext(*p->ctx, level, p->scale)}));
  });
}

double lattigo_plaintextGetScale(lattigo_Handle pt) {
  return guarded<double>(0, [&] { return obj<const PlaintextObj>(pt)->pt.scale(); });
}

void lattigo_plaintextSetScale(lattigo_Handle pt, double scale) {
  guardedVoid([&] {
    // !(scale > 0) also rejects NaN, and isfinite rejects infinity.
    if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("lattigo: scale must be positive");
    obj<PlaintextObj>(pt)->pt.setScale(scale);
  });
}

lattigo_Handle lattigo_newEncryptorFromPk(lattigo_Handle h, lattigo_Handle pk) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = params(h);
    auto k = obj<const PublicKeyObj>(pk);
    checkSameParams(p, k->p, "public key");
    // The encryptor is built from the public key and the shared context. Its p is checked against
    // later plaintexts.
    return publish(std::make_shared<EncryptorObj>(EncryptorObj{p, engine::Encryptor(p->ctx, k->pk)}));
  });
}

lattigo_Handle lattigo_newEncryptorFromSk(lattigo_Handle h, lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = params(h);
    auto k = obj<const SecretKeyObj>(sk);
    checkSameParams(p, k->p, "secret key");
    // engineKeyShared supplies the secret key out of Montgomery form, which is the form the engine
    // works with.
    return publish(std::make_shared<EncryptorObj>(EncryptorObj{p, engine::Encryptor(p->ctx, *k->engineKeyShared())}));
  });
}

lattigo_Handle lattigo_encryptNew(lattigo_Handle encryptor, lattigo_Handle plaintext) {
  return guarded<lattigo_Handle>(0, [&] {
    auto e = obj<const EncryptorObj>(encryptor);
    auto pt = obj<const PlaintextObj>(plaintext);
    checkSameParams(e->p, pt->p, "plaintext");
    auto ct = std::make_shared<CiphertextObj>(CiphertextObj{e->p, {}});
    // The ciphertext is built empty, and the engine encrypt fills it.
    e->enc.encrypt(pt->pt, ct->ct);
    return publish(std::move(ct));
  });
}

lattigo_Handle lattigo_newDecryptor(lattigo_Handle h, lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = params(h);
    auto k = obj<const SecretKeyObj>(sk);
    checkSameParams(p, k->p, "secret key");
    // Like the secret-key encryptor, this uses the non-Montgomery engine copy of the key.
    return publish(std::make_shared<DecryptorObj>(DecryptorObj{p, engine::Decryptor(p->ctx, *k->engineKeyShared())}));
  });
}

lattigo_Handle lattigo_decryptNew(lattigo_Handle decryptor, lattigo_Handle ciphertext) {
  return guarded<lattigo_Handle>(0, [&] {
    auto d = obj<const DecryptorObj>(decryptor);
    auto ct = obj<const CiphertextObj>(ciphertext);
    checkSameParams(d->p, ct->p, "ciphertext");
    auto pt = std::make_shared<PlaintextObj>(PlaintextObj{d->p, {}});
    // The result plaintext gets the decryptor's parameters.
    d->dec.decrypt(ct->ct, pt->pt);
    return publish(std::move(pt));
  });
}

}  // extern "C"

// --- Functions the backend does not call ---------------------------------------

extern "C" {

// Takes explicit primes instead of bit sizes. Unlike lattigo_newParametersFromLogModuli, it runs
// the security-level check through validate().
lattigo_Handle lattigo_newParameters(uint64_t logN, const uint64_t* q, uint8_t numQ, const uint64_t* p, uint8_t numP,
                                     uint64_t securityLevel, uint64_t logScale, uint8_t ringType) {
  return guarded<lattigo_Handle>(0, [&] {
    if (logN < 3 || logN > 17) throw std::invalid_argument("lattigo: logN must lie in [3, 17]");
    if (numQ == 0 || !q || (numP && !p)) throw std::invalid_argument("lattigo: at least one Q modulus is required");
    // Clamps to 1000 before the int cast so a huge 64-bit value cannot wrap into an accepted
    // level.
    if (!engine::isValidSecurityLevel(static_cast<int>(std::min<uint64_t>(securityLevel, 1000)))) {
      throw std::invalid_argument("lattigo: security level must be 0, 128, 192 or 256");
    }
    // Only ringType 0 passes.
    if (ringType != 0) throw std::invalid_argument("lattigo: only the standard ring is offered");
    if (logScale == 0 || logScale > 120) throw std::invalid_argument("lattigo: log2 of the scale must lie in [1, 120]");
    engine::CkksParams raw;
    raw.polyDegree = size_t{1} << logN;
    raw.dataModuli.assign(q, q + numQ);
    raw.specialModuli.assign(p, p + numP);
    // securityLevel was already accepted above, so this cast keeps its value.
    raw.securityLevel = static_cast<int>(securityLevel);
    raw.validate();  // NTT-friendly distinct primes within the security bound
    return publish(std::const_pointer_cast<Params>(internParams(raw, std::ldexp(1.0, static_cast<int>(logScale)))));
  });
}

// The bound of the fresh encryption noise: six standard deviations.
double lattigo_noiseBound(lattigo_Handle h) {
  // The handle is resolved only to reject bad handles. The bound does not depend on the parameter
  // set.
  return guarded<double>(0, [&] {
    params(h);
    return 6 * engine::kDefaultGaussianSigma;
  });
}

// Writes logN + 1 elements: rotations by 1, 2, ..., 2^(logN-2), then conjugation 2N - 1, then the
// identity 1. For logN = 4 that is the elements for steps 1, 2, 4, then 31 and 1, five in all. out
// must hold that many.
void lattigo_galoisElementsForRowInnerSum(lattigo_Handle h, uint64_t* out) {
  guardedVoid([&] {
    auto p = params(h);
    if (!out) throw std::invalid_argument("lattigo: missing output buffer");
    const int logN = log2Exact(p->ctx->polyDegree());
    std::vector<uint64_t> g;
    for (int i = 0; i + 1 < logN; ++i) g.push_back(p->ctx->galoisElementForStep(1L << i));
    g.push_back(twoN(*p) - 1);
    g.push_back(1);
    std::copy(g.begin(), g.end(), out);
  });
}

lattigo_Handle lattigo_newPublicKey(lattigo_Handle h) {
  // The public key body is default-constructed. Only its parameters are set.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<PublicKeyObj>(PublicKeyObj{params(h), {}})); });
}

lattigo_Handle lattigo_newRelinearizationKey(lattigo_Handle h) {
  // The relinearization key body is left default-constructed.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<RelinKeyObj>(RelinKeyObj{params(h), {}})); });
}

void lattigo_setRelinKeyForEvaluationKey(lattigo_Handle evk, lattigo_Handle rlk) {
  guardedVoid([&] {
    auto k = obj<EvaluationKeyObj>(evk);
    auto r = obj<const RelinKeyObj>(rlk);
    // Checks parameters against the rotation part only when one is present. On an empty evaluation
    // key, any relinearization key is accepted.
    if (k->rtk) checkSameParams(k->rtk->p, r->p, "relinearization key");
    k->rlk = r;
  });
}

void lattigo_setRotKeysForEvaluationKey(lattigo_Handle evk, lattigo_Handle rtks) {
  guardedVoid([&] {
    auto k = obj<EvaluationKeyObj>(evk);
    auto r = obj<const RotationKeysObj>(rtks);
    // Rotation keys are checked against the relinearization part only when that part is set.
    if (k->rlk) checkSameParams(k->rlk->p, r->p, "rotation keys");
    k->rtk = r;
  });
}

}  // extern "C"
