/*
 * Builds all key material of a context from one secret key. The constructors either sample a fresh
 * ternary secret or adopt a given one, and both hand it to an engine key generator kept in gen_.
 * Each create_* method asks gen_ for the key and overwrites the destination's engine object;
 * encapsulation keys come from the context's modulus raiser instead. Relinearization, Galois and
 * encapsulation keys refuse a context without key switching. Seeds and signed secret coefficients
 * are zeroed once they have been used.
 */
#include "platform/seal/KeyGenerator.h"

#include <stdexcept>

#include "engine/PolyOps.h"
#include "engine/Random.h"
#include "engine/Sampling.h"

namespace tilecrypt::seal {

namespace {

// A uniform ternary secret over the key basis, all randomness drawn from gen.
engine::SecretKey sampleSecretKey(const engine::CkksContext& ec, UniformRandomGenerator& gen) {
  // All randomness for the secret comes from one seed drawn from gen and expanded by an engine
  // Prng; the seed buffer is zeroed once the Prng has been constructed from it.
  engine::Seed seed;
  gen.generate(seed.size(), reinterpret_cast<seal_byte*>(seed.data()));
  engine::Prng prng(seed);
  engine::secureZero(seed.data(), seed.size());
  const size_t n = ec.polyDegree();
  std::vector<int64_t> s(n);
  // A nonzero secretHammingWeight selects a sparse ternary secret with exactly that many nonzero
  // coefficients; zero selects an ordinary ternary secret over all n coefficients.
  if (ec.params().secretHammingWeight) {
    engine::sampleSparseTernary(prng, ec.params().secretHammingWeight, s.data(), n);
  } else {
    engine::sampleTernary(prng, s.data(), n);
  }
  // Each signed coefficient is reduced modulo every key prime and the result is moved to NTT form,
  // so the key lives over the full key basis, not one level.
  const auto primes = engine::polyops::keyPrimes(ec);
  engine::RnsPoly p(n, primes.size(), false);
  engine::polyops::fromSigned(ec, s.data(), p, primes);
  engine::polyops::forwardNtt(ec, p, primes);
  // The signed copy is no longer needed once reduced, so it is wiped before returning.
  engine::secureZero(s.data(), s.size() * sizeof(int64_t));
  engine::SecretKey sk;
  sk.poly() = std::move(p);
  sk.setParmsId(ec.keyParmsId());
  return sk;
}

}  // namespace

KeyGenerator::KeyGenerator(const SEALContext& context) : context_(context) {
  require_parameters_set(context_);
  const auto& ec = context_.engine();
  // The factory comes from the key level's parameters; with none set, the default factory is used.
  // The generator is local and serves only the secret.
  auto factory = context_.key_context_data()->parms().random_generator();
  if (!factory) factory = UniformRandomGeneratorFactory::DefaultFactory();
  auto gen = factory->create();
  secretKey_.engine() = sampleSecretKey(*ec, *gen);
  gen_ = std::make_unique<engine::KeyGenerator>(ec, secretKey_.engine());
}

KeyGenerator::KeyGenerator(const SEALContext& context, const SecretKey& secret_key)
    : context_(context), secretKey_(secret_key) {
  require_parameters_set(context_);
  try {
    // The engine's invalid_argument is replaced by one message saying the key does not fit the
    // parameters.
    gen_ = std::make_unique<engine::KeyGenerator>(context_.engine(), secretKey_.engine());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  }
}

void KeyGenerator::create_public_key(PublicKey& destination) const { destination.engine() = gen_->createPublicKey(); }

void KeyGenerator::create_relin_keys(RelinKeys& destination) const {
  if (!context_.using_keyswitching()) throw std::logic_error("keyswitching is not supported by the context");
  destination.engine() = gen_->createRelinKeys();
}

uint32_t KeyGenerator::galois_elt_from_step(const SEALContext& context, int step) {
  const auto& ec = context.engine_context();
  if (step == 0) return ec.conjugationElement();
  // Casting to long keeps the remainder signed, so negative steps work. Example with 4096 slots:
  // step 8192 or -4096 throws, while step -1 passes through.
  if (step % static_cast<long>(ec.slotCount()) == 0) throw std::invalid_argument("step count too large");
  return ec.galoisElementForStep(step);
}

void KeyGenerator::create_galois_keys(const std::vector<int>& steps, GaloisKeys& destination) const {
  std::vector<uint32_t> elts;
  // A bad step throws here, before any key is made, so the destination stays unchanged. Duplicate
  // steps are passed on as duplicate elements.
  for (int s : steps) elts.push_back(galois_elt_from_step(context_, s));
  create_galois_keys(elts, destination);
}

void KeyGenerator::create_galois_keys(const std::vector<uint32_t>& galois_elts, GaloisKeys& destination) const {
  if (!context_.using_keyswitching()) throw std::logic_error("keyswitching is not supported by the context");
  destination.engine() = gen_->createGaloisKeys(galois_elts);
}

void KeyGenerator::create_galois_keys(GaloisKeys& destination) const {
  if (!context_.using_keyswitching()) throw std::logic_error("keyswitching is not supported by the context");
  destination.engine() = gen_->createGaloisKeys();
}

void KeyGenerator::create_encapsulation_keys(const prng_seed_type& sparse_seed, EncapsulationKeys& destination) const {
  if (!context_.using_keyswitching()) throw std::logic_error("keyswitching is not supported by the context");
  engine::Seed seed = engine::seedFromWords(sparse_seed);
  // The seed words are converted to bytes and zeroed on both the success and the exception path;
  // the exception itself is rethrown.
  try {
    destination.engine() = context_.modulus_raiser().createKeys(secretKey_.engine(), seed);
  } catch (...) {
    engine::secureZero(seed.data(), seed.size());
    throw;
  }
  engine::secureZero(seed.data(), seed.size());
}

}  // namespace tilecrypt::seal
