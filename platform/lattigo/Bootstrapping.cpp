// Preset parameter sets, sparse key pairs and bootstrapping: its parameters,
// keys (relinearization, the plan's rotations, encapsulation), the
// bootstrapper over the engine's ModRaise-first pipeline, and the marshalled
// form of bootstrapping parameters.

#include <cmath>

#include "engine/KeyGenerator.h"
#include "engine/PolyOps.h"
#include "engine/Random.h"
#include "engine/Sampling.h"
#include "engine/Serialization.h"
#include "platform/lattigo/Functions.h"

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

namespace {

// Both counts bound the preset indexes: lattigo_getDefaultClassicalParams and lattigo_params check
// against them before building a preset. The post-quantum and bootstrapping-params entry points
// have no such check and rely on the switch's default case instead.
constexpr uint8_t kClassicalPresets = 5;
constexpr uint8_t kBootstrappingPresets = 5;
// Hamming weight of the sparse secret inside the encapsulation keys.
constexpr uint64_t kSparseWeight = 32;

// Expands (count, bits) pairs into a flat list of bit sizes. For example, runs({{1, 33}, {5, 30}})
// yields {33, 30, 30, 30, 30, 30}: one 33-bit prime followed by five 30-bit primes.
std::vector<int> runs(std::initializer_list<std::pair<int, int>> r) {
  std::vector<int> out;
  for (const auto& [count, bits] : r) out.insert(out.end(), static_cast<size_t>(count), bits);
  return out;
}

// Ring degree is 2^logN and the scale is 2^logScale, computed exactly by ldexp. For example,
// logScale 40 gives 1099511627776.0. q lists the Q-chain prime sizes and p the special primes.
// securityLevel defaults to 128 unless a caller passes another value.
ParamsPtr fromBits(size_t logN, const std::vector<int>& q, const std::vector<int>& p, int logScale,
                   int securityLevel = 128) {
  return internParams(engine::CkksParams::create(size_t{1} << logN, q, p, 0, securityLevel),
                      std::ldexp(1.0, logScale));
}

// Default sets 0-4: slots 2^(logN-1), top level = depth, scale 2^s, q_0 of the
// bit size the integer part needs, P filling up to the 128-bit bound.
ParamsPtr classicalPreset(uint8_t index) {
  // Case 2 reads: N = 2^14, a 45-bit q_0, nine 34-bit scaled primes, two 43-bit P primes, and
  // scale 2^34.
  switch (index) {
    case 0: return fromBits(12, {37, 32}, {38}, 32);
    case 1: return fromBits(13, runs({{1, 33}, {5, 30}}), {35}, 30);
    case 2: return fromBits(14, runs({{1, 45}, {9, 34}}), {43, 43}, 34);
    case 3: return fromBits(15, runs({{1, 50}, {17, 40}}), {50, 50, 50}, 40);
    case 4: return fromBits(16, runs({{1, 55}, {33, 45}}), {55, 55, 55, 55}, 45);
    default: throw std::invalid_argument("lattigo: no default parameter set " + std::to_string(index));
  }
}

// Sets of a smaller modulus (one scaled level fewer, the first keeps depth 1).
ParamsPtr postQuantumPreset(uint8_t index) {
  // Each set keeps the ring degree and scale of the classical set with the same index, but has one
  // scaled prime fewer and usually one P prime fewer. Case 1, for example, has four 30-bit primes
  // against five.
  switch (index) {
    case 0: return fromBits(12, {35, 30}, {36}, 30);
    case 1: return fromBits(13, runs({{1, 33}, {4, 30}}), {35}, 30);
    case 2: return fromBits(14, runs({{1, 45}, {8, 34}}), {43}, 34);
    case 3: return fromBits(15, runs({{1, 50}, {16, 40}}), {50, 50}, 40);
    case 4: return fromBits(16, runs({{1, 55}, {32, 45}}), {55, 55, 55}, 45);
    default: throw std::invalid_argument("lattigo: no post-quantum parameter set " + std::to_string(index));
  }
}

// Bootstrapping sets 0-3: q_0, `out` scaled levels, the stages' primes, P;
// the top level is the depth of the matching preset and a bootstrapped
// ciphertext comes back at `out`. Set 4 is the small set of the hierarchical
// bootstrapping pair (its Q chain: q_0, nine scaled levels, three SlotToCoeff,
// eight EvalMod and four CoeffToSlot primes).
std::shared_ptr<BootstrapParamsObj> bootstrappingPreset(uint8_t index) {
  // Builds the raw parameters from the engine's bootstrapping layout and records `out` as
  // outputLevel. The coeffToSlotLevels and slotToCoeffLevels fields are left at the object's
  // defaults for sets 0 to 3.
  auto make = [](size_t logN, int first, int scaleBits, size_t out, size_t boot, int bootBits,
                 std::vector<int> special) {
    auto b = std::make_shared<BootstrapParamsObj>();
    const engine::CkksParams raw =
        engine::createBootstrapParams(size_t{1} << logN, first, scaleBits, out, boot, bootBits, special);
    b->p = internParams(raw, std::ldexp(1.0, scaleBits));
    b->outputLevel = out;
    return b;
  };
  std::shared_ptr<BootstrapParamsObj> b;
  switch (index) {
    // N = 2^16, a 60-bit q_0, scale 2^40, output level 13, fifteen 58-bit bootstrapping primes,
    // and five 60-bit P primes.
    case 0: b = make(16, 60, 40, 13, 15, 58, std::vector<int>(5, 60)); break;
    case 1: b = make(16, 60, 45, 9, 18, 58, std::vector<int>(4, 60)); break;
    case 2: b = make(16, 55, 30, 12, 13, 58, std::vector<int>(5, 60)); break;
    case 3: b = make(15, 50, 40, 4, 11, 50, std::vector<int>(2, 60)); break;
    case 4:
      b = std::make_shared<BootstrapParamsObj>();
      // Made as newParametersFromLogModuli makes the pair (1301 bits, within
      // the 128-bit bound of 2^16).
      b->p = fromBits(16, runs({{1, 60}, {9, 40}, {3, 39}, {8, 60}, {4, 56}}), {60}, 40, 0);
      // The stage level counts match the chain above: nine scaled levels for the output, three
      // SlotToCoeff primes and four CoeffToSlot primes.
      b->outputLevel = 9;
      b->slotToCoeffLevels = 3;
      b->coeffToSlotLevels = 4;
      break;
    default: throw std::invalid_argument("lattigo: no bootstrapping parameter set " + std::to_string(index));
  }
  // The dense secret weight is half the degree, so 32768 when N = 2^16. Every set uses the same
  // sparse weight of 32.
  b->secretWeight = b->p->ctx->polyDegree() / 2;
  b->sparseWeight = kSparseWeight;
  return b;
}

// A ternary secret with exactly h nonzero coefficients, over the key basis.
engine::SecretKey sparseSecret(const Params& p, uint64_t h) {
  // A weight of 0 or above N is refused before any sampling. The signed coefficients are lifted
  // into RNS form over the key primes, then moved to the NTT domain. After that, the plain copy is
  // wiped.
  const size_t n = p.ctx->polyDegree();
  if (h == 0 || h > n) throw std::invalid_argument("lattigo: Hamming weight must lie in [1, N]");
  engine::Prng prng;
  std::vector<int64_t> s(n);
  engine::sampleSparseTernary(prng, static_cast<size_t>(h), s.data(), n);
  const auto primes = engine::polyops::keyPrimes(*p.ctx);
  engine::RnsPoly poly(n, primes.size(), false);
  engine::polyops::fromSigned(*p.ctx, s.data(), poly, primes);
  engine::polyops::forwardNtt(*p.ctx, poly, primes);
  // Runs only after fromSigned has consumed s, so the plain ternary coefficients do not remain in
  // the vector's memory.
  engine::secureZero(s.data(), s.size() * sizeof(int64_t));
  engine::SecretKey key;
  key.poly() = std::move(poly);
  key.setParmsId(p.ctx->keyParmsId());
  return key;
}

// The role is stored with each half so that genBootstrappingKeyByParams can reject halves passed
// in the wrong slots.
std::shared_ptr<SwitchingKeyObj> encapsulationKey(const ParamsPtr& p, EncapsulationRole role, engine::KeySwitchKey k) {
  auto out = std::make_shared<SwitchingKeyObj>();
  out->p = p;
  out->role = role;
  out->encapsulation = std::move(k);
  return out;
}

// Requires the conjugation key plus a Galois key for every rotation step in the plan. The
// exception names the first missing step. lattigo_newBootstrapper calls this before building the
// engine bootstrapper, so an incomplete key set is refused at construction.
const RotationKeysObj& checkedRotations(const BootstrapKeyObj& k, const engine::BootstrapPlan& plan) {
  const engine::CkksContext& ctx = *k.p->ctx;
  if (!k.rtk->gk.has(ctx.conjugationElement())) {
    throw std::invalid_argument("lattigo: the bootstrapping key lacks the conjugation key");
  }
  for (long step : plan.rotationSteps()) {
    if (!k.rtk->gk.has(ctx.galoisElementForStep(step))) {
      throw std::invalid_argument("lattigo: the bootstrapping key lacks the rotation by " + std::to_string(step));
    }
  }
  return *k.rtk;
}

}  // namespace

namespace tilecrypt::lattigo {

// Enforces several rules. outputLevel must be strictly below the top level. Both Hamming weights
// must lie in [1, N]. At least one P modulus must exist. Finally, the temporary plan is built and
// discarded only for its validation.
void checkBootstrapParams(const BootstrapParamsObj& b) {
  const size_t n = b.p->ctx->polyDegree();
  if (b.outputLevel >= b.p->ctx->topLevel()) throw std::invalid_argument("lattigo: output level must lie below the top");
  if (b.secretWeight == 0 || b.secretWeight > n || b.sparseWeight == 0 || b.sparseWeight > n) {
    throw std::invalid_argument("lattigo: Hamming weights must lie in [1, N]");
  }
  if (b.p->ctx->specialCount() == 0) throw std::invalid_argument("lattigo: bootstrapping needs P moduli");
  engine::BootstrapPlan(*b.p->ctx, b.options());  // throws when the levels cannot hold the stages
}

// The order is always ModRaiseFirst. Only sparseWeight reaches the engine, as hammingWeight;
// secretWeight is not part of the options.
engine::BootstrapOptions BootstrapParamsObj::options() const {
  engine::BootstrapOptions o;
  o.order = engine::BootstrapOrder::ModRaiseFirst;
  o.outputLevel = static_cast<size_t>(outputLevel);
  o.coeffToSlotLevels = static_cast<size_t>(coeffToSlotLevels);
  o.slotToCoeffLevels = static_cast<size_t>(slotToCoeffLevels);
  o.hammingWeight = static_cast<size_t>(sparseWeight);
  return o;
}

}  // namespace tilecrypt::lattigo

extern "C" {

lattigo_Handle lattigo_getDefaultClassicalParams(uint8_t index) {
  return guarded<lattigo_Handle>(0, [&] {
    if (index >= kClassicalPresets) throw std::invalid_argument("lattigo: no default parameter set " + std::to_string(index));
    // The const cast is there because publish takes a pointer to non-const Params, while presets
    // hand back ParamsPtr.
    return publish(std::const_pointer_cast<Params>(classicalPreset(index)));
  });
}

// There is no range check here. An index of 5 or more fails in postQuantumPreset's default case.
lattigo_Handle lattigo_getDefaultPQParams(uint8_t index) {
  return guarded<lattigo_Handle>(0, [&] { return publish(std::const_pointer_cast<Params>(postQuantumPreset(index))); });
}

// Builds the whole bootstrapping preset, then publishes only its Params. The
// bootstrapping-specific fields are dropped.
lattigo_Handle lattigo_params(uint8_t index) {
  return guarded<lattigo_Handle>(0, [&] {
    if (index >= kBootstrappingPresets) throw std::invalid_argument("lattigo: no bootstrapping parameter set " + std::to_string(index));
    return publish(std::const_pointer_cast<Params>(bootstrappingPreset(index)->p));
  });
}

lattigo_Handle lattigo_getBootstrappingParams(uint8_t index) {
  return guarded<lattigo_Handle>(0, [&] { return publish(bootstrappingPreset(index)); });
}

// The caller supplies the levels and the sparse weight, while secretWeight is always N/2.
// checkBootstrapParams runs before publish, so an inconsistent set never gets a handle.
lattigo_Handle lattigo_newBootstrappingParameters(lattigo_Handle params, uint64_t outputLevel,
                                                  uint64_t coeffToSlotLevels, uint64_t slotToCoeffLevels,
                                                  uint64_t sparseWeight) {
  return guarded<lattigo_Handle>(0, [&] {
    auto b = std::make_shared<BootstrapParamsObj>();
    b->p = obj<const Params>(params);
    b->outputLevel = outputLevel;
    b->coeffToSlotLevels = coeffToSlotLevels;
    b->slotToCoeffLevels = slotToCoeffLevels;
    b->secretWeight = b->p->ctx->polyDegree() / 2;
    b->sparseWeight = sparseWeight;
    checkBootstrapParams(*b);
    return publish(std::move(b));
  });
}

uint64_t lattigo_ephemeralSecretWeight(lattigo_Handle btp) {
  return guarded<uint64_t>(0, [&] { return obj<const BootstrapParamsObj>(btp)->secretWeight; });
}

// Rebuilds the plan on every call. Callers use this count to size the buffer for
// lattigo_bootstrappingRotations, which lists the same steps in the same plan order.
uint64_t lattigo_numBootstrappingRotations(lattigo_Handle btp) {
  return guarded<uint64_t>(0, [&] {
    auto b = obj<const BootstrapParamsObj>(btp);
    return static_cast<uint64_t>(engine::BootstrapPlan(*b->p->ctx, b->options()).rotationSteps().size());
  });
}

// out must hold numBootstrappingRotations entries. A null buffer is accepted only when the plan
// has no steps.
void lattigo_bootstrappingRotations(lattigo_Handle btp, int64_t* out) {
  guardedVoid([&] {
    auto b = obj<const BootstrapParamsObj>(btp);
    const std::vector<long> steps = engine::BootstrapPlan(*b->p->ctx, b->options()).rotationSteps();
    if (!out && !steps.empty()) throw std::invalid_argument("lattigo: missing output buffer");
    for (size_t i = 0; i < steps.size(); ++i) out[i] = steps[i];
  });
}

// The returned pair puts the secret key handle first and the public key second. Both keys come
// from one generator seeded with the sparse secret.
lattigo_Pair lattigo_genKeyPairSparse(lattigo_Handle kg, uint64_t hammingWeight) {
  return guarded<lattigo_Pair>(lattigo_Pair{0, 0}, [&] {
    auto g = obj<const KeyGeneratorObj>(kg);
    engine::KeyGenerator gen(g->p->ctx, sparseSecret(*g->p, hammingWeight));
    auto pk = std::make_shared<PublicKeyObj>(PublicKeyObj{g->p, gen.createPublicKey()});
    auto sk = SecretKeyObj::fromEngine(g->p, gen.secretKey());
    const uint64_t skId = publish(std::move(sk));
    return lattigo_Pair{skId, publish(std::move(pk))};
  });
}

// The generator, parameters and secret key must all share one parameter set. The key bundles three
// parts: relinearization keys, Galois keys for exactly the plan's rotation steps, and fresh
// encapsulation keys at the preset's sparse weight.
lattigo_Handle lattigo_genBootstrappingKey(lattigo_Handle kg, lattigo_Handle params, lattigo_Handle btp,
                                           lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    auto g = obj<const KeyGeneratorObj>(kg);
    auto p = obj<const Params>(params);
    auto b = obj<const BootstrapParamsObj>(btp);
    auto s = obj<const SecretKeyObj>(sk);
    checkSameParams(p, g->p, "key generator");
    checkSameParams(p, b->p, "bootstrapping parameters");
    checkSameParams(p, s->p, "secret key");
    const engine::BootstrapPlan plan(*p->ctx, b->options());
    const engine::SecretKey secret = s->engineKey();
    engine::KeyGenerator gen(p->ctx, secret);
    auto key = std::make_shared<BootstrapKeyObj>();
    key->p = p;
    key->rlk = std::make_shared<RelinKeyObj>(RelinKeyObj{p, gen.createRelinKeys()});
    key->rtk = std::make_shared<RotationKeysObj>(RotationKeysObj{p, gen.createGaloisKeysForSteps(plan.rotationSteps(), true)});
    key->encapsulation = p->raiser().createKeys(secret, engine::freshSeed(), static_cast<size_t>(b->sparseWeight));
    return publish(std::move(key));
  });
}

// The pair holds the sparse-to-dense key first. lattigo_genBootstrappingKeyByParams takes the
// dense-to-sparse key first, so the two orders are reversed; its role check rejects swapped
// handles.
lattigo_Pair lattigo_genBootstrapSwkPair(lattigo_Handle params, lattigo_Handle btp, lattigo_Handle sk) {
  return guarded<lattigo_Pair>(lattigo_Pair{0, 0}, [&] {
    auto p = obj<const Params>(params);
    auto b = obj<const BootstrapParamsObj>(btp);
    auto s = obj<const SecretKeyObj>(sk);
    checkSameParams(p, b->p, "bootstrapping parameters");
    checkSameParams(p, s->p, "secret key");
    engine::EncapsulationKeys k =
        p->raiser().createKeys(s->engineKey(), engine::freshSeed(), static_cast<size_t>(b->sparseWeight));
    auto first = encapsulationKey(p, EncapsulationRole::SparseToDense, std::move(k.fromSparse()));
    auto second = encapsulationKey(p, EncapsulationRole::DenseToSparse, std::move(k.toSparse()));
    const uint64_t firstId = publish(std::move(first));
    return lattigo_Pair{firstId, publish(std::move(second))};
  });
}

// The relinearization and rotation key objects are shared by pointer, while the two encapsulation
// halves are copied into the new key. All four inputs must belong to the relinearization key's
// parameters.
lattigo_Handle lattigo_genBootstrappingKeyByParams(lattigo_Handle rlk, lattigo_Handle rtks, lattigo_Handle denseToSparse,
                                                   lattigo_Handle sparseToDense) {
  return guarded<lattigo_Handle>(0, [&] {
    auto r = obj<const RelinKeyObj>(rlk);
    auto k = obj<const RotationKeysObj>(rtks);
    auto dts = obj<const SwitchingKeyObj>(denseToSparse);
    auto std_ = obj<const SwitchingKeyObj>(sparseToDense);
    checkSameParams(r->p, k->p, "rotation keys");
    checkSameParams(r->p, dts->p, "switching key");
    checkSameParams(r->p, std_->p, "switching key");
    if (dts->role != EncapsulationRole::DenseToSparse || std_->role != EncapsulationRole::SparseToDense) {
      throw std::invalid_argument(
          "lattigo: expected the dense-to-sparse and the sparse-to-dense key of genBootstrapSwkPair, in that order");
    }
    auto key = std::make_shared<BootstrapKeyObj>();
    key->p = r->p;
    key->rlk = r;
    key->rtk = k;
    key->encapsulation.toSparse() = dts->encapsulation;
    key->encapsulation.fromSparse() = std_->encapsulation;
    return publish(std::move(key));
  });
}

// The bootstrapper holds shared references to its parameters, bootstrapping parameters and key, so
// they stay alive as long as it does. The rotation check happens before the engine object is
// created.
lattigo_Handle lattigo_newBootstrapper(lattigo_Handle params, lattigo_Handle btp, lattigo_Handle key) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    auto b = obj<const BootstrapParamsObj>(btp);
    auto k = obj<const BootstrapKeyObj>(key);
    checkSameParams(p, b->p, "bootstrapping parameters");
    checkSameParams(p, k->p, "bootstrapping key");
    const engine::BootstrapPlan plan(*p->ctx, b->options());
    checkedRotations(*k, plan);
    auto out = std::make_shared<BootstrapperObj>();
    out->p = p;
    out->btp = b;
    out->key = k;
    out->boot = std::make_unique<engine::Bootstrapper>(p->ctx, plan);
    return publish(std::move(out));
  });
}

// Only two-component ciphertexts are accepted, so a product must be relinearized first. The input
// is copied, which leaves the caller's ciphertext handle unchanged; the result gets a new handle.
lattigo_Handle lattigo_bootstrap(lattigo_Handle bootstrapper, lattigo_Handle ct) {
  return guarded<lattigo_Handle>(0, [&] {
    auto b = obj<const BootstrapperObj>(bootstrapper);
    auto c = obj<const CiphertextObj>(ct);
    checkSameParams(b->p, c->p, "ciphertext");
    if (c->ct.size() != 2) throw std::invalid_argument("lattigo: bootstrapping needs a relinearized ciphertext");
    engine::Ciphertext x = c->ct;
    // The pipeline begins with ModRaise, so a ciphertext above level 0 is first dropped to q_0
    // alone.
    if (x.level() > 0) engine::Evaluator(b->p->ctx).dropToLevel(x, 0);
    const engine::BootstrapKeys keys{&b->key->rlk->rlk, &b->key->rtk->gk, &b->key->encapsulation};
    // Uses complex slot packing and restores the parameters' scale. With preset 0, for example,
    // that is 2^40, at the output level the preset records.
    b->boot->bootstrap(x, keys, engine::BootstrapPacking::Complex, false, b->p->scale);
    return publish(std::make_shared<CiphertextObj>(CiphertextObj{b->p, std::move(x)}));
  });
}

}  // extern "C"
