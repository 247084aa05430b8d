/*
 * Tests the CKKS bootstrapping pieces: the butterfly stages of the slot embedding, a diagonal
 * linear transform evaluated on a ciphertext, full bootstrapping in both stage orders and all
 * packings, key encapsulation around modulus raising, level-budget planning, and Galois keys that
 * drop their uniform halves. makeInstance builds the context from createBootstrapParams, then a
 * BootstrapPlan, the relinearization keys, the Galois keys for the plan's rotations, the
 * encapsulation keys when the secret is dense, and the Bootstrapper last. Each test encodes a
 * random vector, encrypts it with the secret key, runs the operation and decrypts to compare with
 * the clear result. Several tests check that a refused call leaves the ciphertext's serialized
 * bytes unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>

#include "engine/Bootstrapper.h"
#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/KeyGenerator.h"
#include "engine/LevelScales.h"
#include "engine/ModulusRaiser.h"
#include "engine/SlotTransform.h"
#include "EngineTestUtils.h"

using namespace tilecrypt::engine;
using tilecrypt::engine::testing::cvec;
using tilecrypt::engine::testing::maxError;
using tilecrypt::engine::testing::randomVector;

namespace {

// Reverses the low `bits` bits of x: bitReverse(1, 3) is 4 and bitReverse(6, 3) is 3.
size_t bitReverse(size_t x, size_t bits) {
  size_t r = 0;
  for (size_t i = 0; i < bits; ++i) r |= ((x >> i) & 1) << (bits - 1 - i);
  return r;
}

// The butterfly stages compose to the embedding: slots of w = m_lo + i m_hi
// are U0 w, and the inverse stages undo them.
TEST(EngineBootstrapTransforms, StagesFactorTheEmbedding) {
  // Every n is a power of two, so log2 is exact and bits counts the butterfly layers (1, 4 and 6).
  for (size_t n : {2u, 16u, 64u}) {
    const size_t bits = static_cast<size_t>(std::log2(n));
    const cvec w = randomVector(n, 7 + n);
    cvec rev(n);
    // The stages take their input in bit-reversed order, so w is permuted before the stages are
    // applied.
    for (size_t j = 0; j < n; ++j) rev[bitReverse(j, bits)] = w[j];
    cvec want(n);
    const double pi = std::acos(-1.0);
    // Slot k evaluates w at the power p = 5^k mod 4n of a primitive 4n-th root of unity; for n = 2
    // and k = 1, p is 5 and the term for j = 1 has angle 5 pi / 4.
    for (size_t k = 0; k < n; ++k) {
      uint64_t p = 1;
      for (size_t i = 0; i < k; ++i) p = p * 5 % (4 * n);
      // Reducing p * j modulo 4n keeps the angle small; p is below 4n, so the product cannot
      // overflow.
      for (size_t j = 0; j < n; ++j) want[k] += w[j] * std::polar(1.0, pi * static_cast<double>(p * j % (4 * n)) / (2.0 * n));
    }
    cvec got = rev;
    for (const auto& s : embeddingStages(n, false)) got = s.apply(got);
    // Rounding error grows with the number of layers and terms, so the tolerance scales with n.
    EXPECT_LT(maxError(got, want), 1e-9 * n) << n;
    // Merged layers give the same map; inverse layers return the input.
    cvec merged = rev;
    // Merging groups of at most two layers must give the same map; for n = 2 there is only one
    // layer to merge.
    for (const auto& m : mergeStages(embeddingStages(n, false), std::min<size_t>(bits, 2))) merged = m.apply(merged);
    EXPECT_LT(maxError(merged, want), 1e-9 * n);
    // The inverse stages are applied in reverse order, all merged into one layer, and must undo
    // the forward map back to the bit-reversed input.
    auto inv = embeddingStages(n, true);
    std::reverse(inv.begin(), inv.end());
    for (const auto& m : mergeStages(inv, bits)) got = m.apply(got);
    EXPECT_LT(maxError(got, rev), 1e-9 * n);
  }
}

// A transform of random diagonals (offsets spread so that baby and giant
// steps both occur, giant 0 among them) gives the matrix product within
// 2^-25; with a key missing it throws and leaves the ciphertext.
TEST(EngineBootstrapTransforms, LinearTransformMatchesTheMatrix) {
  // N = 256 gives 128 slots; three data primes give levels 0 to 2.
  auto ctx = CkksContext::create(CkksParams::create(256, {60, 50, 50}, {60, 60}, 0, 0));
  KeyGenerator keygen(ctx);
  CkksEncoder encoder(ctx);
  const size_t n = ctx->slotCount();
  DiagonalMatrix m(n);
  size_t seed = 11;
  // Offsets include negative values and values far apart, so the diagonals are looked up by offset
  // modulo the slot count.
  for (long r : {0L, 1L, 2L, 5L, -3L, 16L, -24L, 40L}) {
    const cvec d = randomVector(n, seed++);
    m.diagonal(r) = d;
  }
  const LinearTransform t(encoder, m, 2, 4.0);
  // Keys for exactly the transform's rotation steps, without the conjugation key.
  const GaloisKeys keys = keygen.createGaloisKeysForSteps(t.rotationSteps(), false);
  const cvec v = randomVector(n, 5);
  Plaintext pt;
  encoder.encode(v, std::ldexp(1.0, 40), 2, pt);
  Ciphertext ct;
  Encryptor(ctx, keygen.secretKey()).encryptSymmetric(pt, ct);
  Evaluator eval(ctx);
  std::vector<long> partial = t.rotationSteps();
  // Removing the key for one step must make apply refuse the whole transform.
  partial.pop_back();
  const GaloisKeys missing = keygen.createGaloisKeysForSteps(partial, false);
  const Ciphertext before = ct;
  EXPECT_THROW(t.apply(eval, ct, missing), std::invalid_argument);
  // Comparing serialized bytes shows that no partial rotation was written into ct before the
  // throw.
  EXPECT_EQ(ct.toBytes(), before.toBytes());
  t.apply(eval, ct, keys);
  // Input at level 2 and scale 2^40 must come out at level 1 and scale 2^38.
  EXPECT_EQ(ct.level(), 1u);
  EXPECT_DOUBLE_EQ(ct.scale(), std::ldexp(1.0, 38));
  Decryptor(ctx, keygen.secretKey()).decrypt(ct, pt);
  cvec got;
  encoder.decode(pt, got);
  // The result is checked against the same diagonals applied to the clear vector.
  EXPECT_LT(maxError(got, m.apply(v)), std::ldexp(1.0, -25));
}

// Engine parameters for bootstrapping tests: a 60-bit q_0, 45-bit scaled
// primes up to the output level, 60-bit primes above it and two 60-bit
// special primes, no security check (small rings).
struct Instance {
  // Owns the context; key objects are created from it afterwards.
  ContextPtr ctx;
  std::unique_ptr<KeyGenerator> keygen;
  std::unique_ptr<RelinKeys> relin;
  std::unique_ptr<GaloisKeys> galois;
  // Stays null when a sparse secret weight is given, since bootstrapping then needs no
  // encapsulation keys.
  std::unique_ptr<EncapsulationKeys> encapsulation;
  std::unique_ptr<Bootstrapper> boot;
};

// A secretWeight of 0 keeps a dense secret and adds encapsulation keys; any other value sets the
// secret's Hamming weight and leaves the encapsulation keys out.
Instance makeInstance(size_t n, size_t bootLevels, const BootstrapOptions& options, size_t secretWeight = 0) {
  Instance in;
  CkksParams p = createBootstrapParams(n, 60, 45, options.outputLevel, bootLevels, 60, {60, 60}, 0, 0);
  p.secretHammingWeight = secretWeight;
  in.ctx = CkksContext::create(p);
  in.keygen = std::make_unique<KeyGenerator>(in.ctx);
  // The plan is built before the Galois keys because its rotation steps decide which keys are
  // made.
  const BootstrapPlan plan(*in.ctx, options);
  in.relin = std::make_unique<RelinKeys>(in.keygen->createRelinKeys());
  // The flag true also makes the conjugation key, which a later test shows bootstrapping needs.
  in.galois = std::make_unique<GaloisKeys>(in.keygen->createGaloisKeysForSteps(plan.rotationSteps(), true));
  if (secretWeight == 0) {
    Seed seed{};
    // A fixed seed makes the encapsulation keys the same on every run.
    seed[1] = 5;
    in.encapsulation = std::make_unique<EncapsulationKeys>(
        ModulusRaiser(in.ctx).createKeys(in.keygen->secretKey(), seed, plan.hammingWeight()));
  }
  // The Bootstrapper is created last, from the context and the same plan the keys were made for.
  in.boot = std::make_unique<Bootstrapper>(in.ctx, plan);
  return in;
}

struct Case {
  BootstrapOrder order;
  // In the two-real packing the real parts come back in one ciphertext and the imaginary parts in
  // another.
  int packing;  // 0 complex, 1 real, 2 two real
  bool extended;
};

class EngineBootstrap : public ::testing::TestWithParam<Case> {};

TEST_P(EngineBootstrap, RefreshesTheMessage) {
  const Case c = GetParam();
  const bool raiseFirst = c.order == BootstrapOrder::ModRaiseFirst;
  BootstrapOptions o;
  o.order = c.order;
  // ModRaise first ends at output level 2 with 15 bootstrapping levels; SlotToCoeff first ends at
  // level 4 with 12.
  o.outputLevel = raiseFirst ? 2 : 4;
  const size_t bootLevels = raiseFirst ? 15 : 12;
  // The static map builds one Instance per order and reuses it in later cases of the same run; a
  // default-constructed entry has no context, which is what the next line checks.
  static std::map<int, Instance> instances;
  Instance& in = instances[static_cast<int>(c.order)];
  if (!in.ctx) in = makeInstance(64, bootLevels, o);
  const BootstrapPlan& plan = in.boot->plan();
  const CkksContext& ctx = *in.ctx;
  CkksEncoder encoder(in.ctx);
  // Messages at 2^45 under q_0 ~ 2^60 keep the sine's own error near 2^-45.
  const double scale = std::ldexp(1.0, 45);
  // Extended cases scale inputs up to 2^kExtendedRangeBits, and the tolerance below scales with
  // the same range.
  const double range = c.extended ? std::ldexp(1.0, kExtendedRangeBits) : 1.0;
  cvec v = randomVector(ctx.slotCount(), 99 + c.packing);
  for (auto& x : v) {
    x *= range;
    // Real packing drops the imaginary parts before encoding.
    if (c.packing == 1) x = x.real();
  }
  // The lowest level this order accepts as input; the plan test below shows that an extended range
  // needs one level more.
  const size_t level = plan.minInputLevel(c.extended);
  Plaintext pt;
  encoder.encode(v, scale, level, pt);
  Ciphertext ct;
  Encryptor(in.ctx, in.keygen->secretKey()).encryptSymmetric(pt, ct);
  BootstrapKeys keys{in.relin.get(), in.galois.get(), in.encapsulation.get()};
  // The output scale asked for is 1.5 times the input scale, so the test sees that it is set on
  // the result rather than copied from the input.
  const double outScale = scale * 1.5;
  Decryptor dec(in.ctx, in.keygen->secretKey());
  auto decrypt = [&](const Ciphertext& x) {
    Plaintext p;
    dec.decrypt(x, p);
    cvec out;
    encoder.decode(p, out);
    return out;
  };
  const double tolerance = std::ldexp(range, -20);
  if (c.packing == 2) {
    Ciphertext a, b;
    // Bootstraps into two ciphertexts: a must decrypt to the real parts and b to the imaginary
    // parts.
    in.boot->bootstrapTwoReal(ct, a, b, keys, c.extended, outScale);
    for (const Ciphertext* x : {&a, &b}) {
      EXPECT_EQ(x->level(), plan.outputLevel());
      EXPECT_EQ(x->scale(), outScale);
    }
    cvec re(v.size()), im(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      re[i] = v[i].real();
      im[i] = v[i].imag();
    }
    EXPECT_LT(maxError(decrypt(a), re), tolerance);
    EXPECT_LT(maxError(decrypt(b), im), tolerance);
  } else {
    in.boot->bootstrap(ct, keys, c.packing == 1 ? BootstrapPacking::Real : BootstrapPacking::Complex, c.extended,
                       outScale);
    EXPECT_EQ(ct.level(), plan.outputLevel());
    EXPECT_EQ(ct.scale(), outScale);
    EXPECT_LT(maxError(decrypt(ct), v), tolerance);
  }
}

// Eight cases: every packing in both orders, plus one extended case per order, complex for
// ModRaise first and real for SlotToCoeff first.
INSTANTIATE_TEST_SUITE_P(
    OrdersPackingsRanges, EngineBootstrap,
    ::testing::Values(Case{BootstrapOrder::ModRaiseFirst, 0, false}, Case{BootstrapOrder::ModRaiseFirst, 1, false},
                      Case{BootstrapOrder::ModRaiseFirst, 2, false}, Case{BootstrapOrder::ModRaiseFirst, 0, true},
                      Case{BootstrapOrder::SlotToCoeffFirst, 0, false},
                      Case{BootstrapOrder::SlotToCoeffFirst, 1, false},
                      Case{BootstrapOrder::SlotToCoeffFirst, 2, false},
                      Case{BootstrapOrder::SlotToCoeffFirst, 1, true}));

}  // namespace

namespace {

// Encapsulation around ModRaise gives what a sparse main secret gives: both
// refresh the message (N = 2^10, h = 192, ModRaise first).
TEST(EngineBootstrapEncapsulation, MatchesTheSparseSecret) {
  BootstrapOptions o;
  // Output level 1 with 16 bootstrapping levels; N = 1024 gives 512 slots.
  o.outputLevel = 1;
  std::vector<cvec> results;
  const cvec v = randomVector(512, 3);
  // Weight 0 means a dense secret whose bootstrap runs through encapsulation keys;
  // kEncapsulationHammingWeight makes the main secret sparse, with no encapsulation keys.
  for (size_t weight : {size_t{0}, kEncapsulationHammingWeight}) {
    Instance in = makeInstance(1024, 16, o, weight);
    EXPECT_EQ(weight == 0, in.encapsulation != nullptr);
    CkksEncoder encoder(in.ctx);
    Plaintext pt;
    // Encoding at level 0 is the lowest input level for ModRaise first.
    encoder.encode(v, std::ldexp(1.0, 45), 0, pt);
    Ciphertext ct;
    Encryptor(in.ctx, in.keygen->secretKey()).encryptSymmetric(pt, ct);
    in.boot->bootstrap(ct, {in.relin.get(), in.galois.get(), in.encapsulation.get()});
    EXPECT_EQ(ct.level(), 1u);
    Decryptor(in.ctx, in.keygen->secretKey()).decrypt(ct, pt);
    cvec out;
    encoder.decode(pt, out);
    EXPECT_LT(maxError(out, v), std::ldexp(1.0, -20)) << weight;
  }
}

// Refusals leave the ciphertext as it was.
TEST(EngineBootstrapEncapsulation, RefusesMissingKeysAndLowLevels) {
  BootstrapOptions o;
  // SlotToCoeff first with output level 3; N = 64 gives 32 slots.
  o.order = BootstrapOrder::SlotToCoeffFirst;
  o.outputLevel = 3;
  Instance in = makeInstance(64, 12, o);
  CkksEncoder encoder(in.ctx);
  Plaintext pt;
  encoder.encode(randomVector(32, 4), std::ldexp(1.0, 45), 2, pt);
  Ciphertext ct;
  Encryptor(in.ctx, in.keygen->secretKey()).encryptSymmetric(pt, ct);
  const Ciphertext before = ct;
  // The same rotation steps but without the conjugation key.
  const GaloisKeys noConjugation = in.keygen->createGaloisKeysForSteps(in.boot->plan().rotationSteps(), false);
  Ciphertext high = ct;
  // A second input at level 5, high enough that only the key problems below can cause the
  // refusals.
  Encryptor(in.ctx, in.keygen->secretKey()).encryptSymmetric(
      [&] {
        Plaintext p;
        encoder.encode(randomVector(32, 4), std::ldexp(1.0, 45), 5, p);
        return p;
      }(),
      high);
  const Ciphertext highBefore = high;
  EXPECT_THROW(in.boot->bootstrap(ct, {in.relin.get(), in.galois.get(), in.encapsulation.get()}),
               std::invalid_argument);  // level 2 is below SlotToCoeff's 3 levels
  // Refused because the conjugation key is missing.
  EXPECT_THROW(in.boot->bootstrap(high, {in.relin.get(), &noConjugation, in.encapsulation.get()}),
               std::invalid_argument);
  // Refused because the relinearization keys are null.
  EXPECT_THROW(in.boot->bootstrap(high, {nullptr, in.galois.get(), in.encapsulation.get()}), std::invalid_argument);
  EXPECT_EQ(ct.toBytes(), before.toBytes());
  EXPECT_EQ(high.toBytes(), highBefore.toBytes());
  o.outputLevel = 12;  // three levels left for CoeffToSlot and EvalMod
  // The plan refuses at construction when too few levels are left.
  EXPECT_THROW(BootstrapPlan(*in.ctx, o), std::invalid_argument);
}

// Level budgets of the stand-ins' presets: the stages use exactly the levels
// between the top and the output (ModRaise first: 28 -> 13, 27 -> 9, 25 -> 12,
// 15 -> 4; SlotToCoeff first: three levels down to 0 from the input, then
// top -> 12), with the EvalMod error the levels allow.
TEST(EngineBootstrapPlan, ConsumesTheBudget) {
  // One row per preset: stage order, top level, output level, secret Hamming weight, and the
  // exponent that bounds the EvalMod error.
  struct Row {
    BootstrapOrder order;
    size_t top, out, h;
    int errorBits;
  };
  const Row rows[] = {{BootstrapOrder::ModRaiseFirst, 28, 13, 32, -36},
                      {BootstrapOrder::ModRaiseFirst, 27, 9, 32, -36},
                      {BootstrapOrder::ModRaiseFirst, 25, 12, 32, -36},
                      {BootstrapOrder::ModRaiseFirst, 15, 4, 32, -24},
                      {BootstrapOrder::SlotToCoeffFirst, 12 + 13, 12, 192, -36}};
  for (const Row& r : rows) {
    // top + 1 primes of 50 bits give levels 0 to top, with one 60-bit special prime.
    auto ctx = CkksContext::create(CkksParams::create(4096, std::vector<int>(r.top + 1, 50), {60}, 0, 0));
    BootstrapOptions o;
    o.order = r.order;
    o.outputLevel = r.out;
    o.hammingWeight = r.h;
    const BootstrapPlan plan(*ctx, o);
    const bool raiseFirst = r.order == BootstrapOrder::ModRaiseFirst;
    // For ModRaise first, all three stages fit between top and output, for example 28 - 13 = 15
    // levels. For SlotToCoeff first, SlotToCoeff runs on the input, so only CoeffToSlot and
    // EvalMod count, for example 25 - 12 = 13.
    EXPECT_EQ(plan.coeffToSlotLevels() + plan.evalModLevels() + (raiseFirst ? plan.slotToCoeffLevels() : 0),
              r.top - r.out);
    EXPECT_EQ(plan.minInputLevel(false), raiseFirst ? 0u : 3u);
    EXPECT_EQ(plan.minInputLevel(true), raiseFirst ? 1u : 4u);
    // With ModRaise first, EvalMod must leave room for SlotToCoeff above the output level.
    EXPECT_EQ(plan.evalModOutputLevel(), raiseFirst ? r.out + plan.slotToCoeffLevels() : r.out);
    EXPECT_LE(plan.evalModInputLevel(), r.top - plan.coeffToSlotLevels());
    EXPECT_LT(plan.evalModError(), std::ldexp(1.0, r.errorBits)) << r.top;
    EXPECT_FALSE(plan.rotationSteps().empty());
  }
}

}  // namespace

namespace {

// Keys that keep their uniform halves as a seed switch exactly as before,
// hold half the memory and serialize to the same bytes.
TEST(EngineKeyMemory, DroppedUniformPartsExpandOnUse) {
  auto ctx = CkksContext::create(CkksParams::create(1024, {50, 40, 40}, {50}, 0, 0));
  KeyGenerator keygen(ctx);
  // Galois keys for steps 1 and 3, including the conjugation key.
  const GaloisKeys full = keygen.createGaloisKeysForSteps({1, 3}, true);
  GaloisKeys compact = full;
  compact.dropUniform(*ctx);
  // Dropping the uniform parts keeps one of each key's two polynomial halves, so the word count
  // halves.
  EXPECT_EQ(2 * compact.wordCount(), full.wordCount());
  // Serialization gives the same bytes whether or not the uniform halves are held.
  EXPECT_EQ(compact.toBytes(), full.toBytes());
  CkksEncoder encoder(ctx);
  Plaintext pt;
  encoder.encode(randomVector(512, 1), std::ldexp(1.0, 40), 2, pt);
  Ciphertext a;
  Encryptor(ctx, keygen.secretKey()).encryptSymmetric(pt, a);
  Ciphertext b = a;
  Evaluator eval(ctx);
  eval.rotate(a, 3, full);
  eval.rotate(b, 3, compact);
  eval.conjugate(a, full);
  eval.conjugate(b, compact);
  // Rotation and conjugation with the compact keys must give word-for-word the same ciphertext.
  EXPECT_EQ(a.toBytes(), b.toBytes());
  const uint32_t g = ctx->galoisElementForStep(1);
  // Reading a dropped half throws until restoreUniform rebuilds it from the seed.
  EXPECT_THROW(compact.key(g).a(0), std::logic_error);
  KeySwitchKey k = compact.key(g);
  k.restoreUniform(*ctx);
  // The restored half equals the original one exactly.
  EXPECT_EQ(k.a(0), full.key(g).a(0));
  KeySwitchKey unseeded = full.key(g);
  unseeded.mutableB(0);  // forgets the seed
  // Once the seed is gone, dropUniform is refused and the key keeps its full size.
  EXPECT_THROW(unseeded.dropUniform(*ctx), std::invalid_argument);
  EXPECT_EQ(unseeded.wordCount(), full.key(g).wordCount());
}

}  // namespace
