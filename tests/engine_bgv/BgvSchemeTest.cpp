// BGV: encryption, arithmetic, automatic modulus switching, rotations and
// persistence, checked slot by slot against the same computation modulo t.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CpuFeatures.h"
#include "engine/Security.h"
#include "engine/bgv/BgvContext.h"
#include "engine/bgv/BgvEvaluator.h"
#include "engine/bgv/BgvScheme.h"

namespace tilecrypt::engine::bgv {
namespace {

using Slots = std::vector<uint64_t>;

// Bundles a context, keys, an evaluator and one Prng. The order matters: the secret key comes
// before the generator, and all evaluation keys are filled before the evaluator receives the
// shared pointer.
struct Env {
  BgvContextPtr ctx;
  BgvSecretKey sk;
  BgvPublicKey pk;
  std::shared_ptr<BgvEvalKeys> keys;
  std::unique_ptr<BgvEvaluator> eval;
  // Every random draw of an Env comes from this one Prng, so runs repeat.
  Prng prng{Seed{}};

  explicit Env(const BgvParameters& params, bool frobenius = true) : ctx(BgvContext::create(params)) {
    sk = BgvSecretKey::generate(*ctx, prng);
    BgvKeyGenerator gen(ctx, sk);
    pk = gen.publicKey(prng);
    keys = std::make_shared<BgvEvalKeys>();
    keys->relin = gen.relinKey(prng);
    // 50 is the bound passed for one-dimensional keys; the rotation test passes 8 to get fewer
    // keys.
    gen.addSome1DMatrices(*keys, 50, prng);
    if (frobenius) gen.addFrbMatrices(*keys, prng);
    eval = std::make_unique<BgvEvaluator>(ctx, keys);
  }
  uint64_t t() const { return ctx->t(); }
  size_t slots() const { return ctx->slots().slotCount(); }
  Slots random(uint64_t seed) const {
    std::mt19937_64 rng(seed);
    Slots v(slots());
    // Slot values are uniform in [0, t).
    for (auto& x : v) x = rng() % t();
    return v;
  }
  BgvCiphertext enc(const Slots& v) {
    return encrypt(*ctx, pk, BgvEncoder(ctx).encode(std::vector<int64_t>(v.begin(), v.end())), prng);
  }
  Slots dec(const BgvCiphertext& c) const { return BgvEncoder(ctx).decode(decrypt(*ctx, sk, c)); }
};

// The static Env is built once and shared by the tests that call it, including its Prng state, so
// the values drawn depend on the order in which tests run.
Env& smallEnv() {
  // 455 = 5 * 7 * 13, p = 101: 48 slots of degree 6, n = 288.
  static Env env(BgvParameters{455, 101, 1, 300, 2});
  return env;
}

// op 0 adds, op 1 subtracts and op 2 multiplies modulo t; 128-bit intermediates keep x·y from
// overflowing, and x + t - y never goes negative.
Slots zipMod(const Slots& a, const Slots& b, uint64_t t, int op) {
  Slots r(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned __int128 x = a[i], y = b[i];
    r[i] = op == 0 ? static_cast<uint64_t>((x + y) % t)
                   : op == 1 ? static_cast<uint64_t>((x + t - y) % t) : static_cast<uint64_t>(x * y % t);
  }
  return r;
}

TEST(Bgv, EncryptDecryptAndParameters) {
  Env& e = smallEnv();
  EXPECT_EQ(e.slots(), 48u);
  const Slots v = e.random(1);
  EXPECT_EQ(e.dec(e.enc(v)), v);
  const BgvCiphertext s =
      encryptSymmetric(*e.ctx, e.sk, BgvEncoder(e.ctx).encode(std::vector<int64_t>(v.begin(), v.end())), e.prng);
  EXPECT_EQ(e.dec(s), v);
  // Negative values count from t.
  EXPECT_EQ(BgvEncoder(e.ctx).decode(BgvEncoder(e.ctx).encode({-2, 2}))[0], e.t() - 2);
  EXPECT_LT(measureNoise(*e.ctx, e.sk, e.enc(v)), e.ctx->freshNoise());
  EXPECT_EQ(e.ctx->chainLength(), 6u);
  EXPECT_EQ(e.ctx->specialCount(), 3u);
}

TEST(Bgv, ArithmeticMatchesSlotwiseModularArithmetic) {
  Env& e = smallEnv();
  const uint64_t t = e.t();
  const Slots a = e.random(2), b = e.random(3), p = e.random(4);
  const BgvCiphertext ca = e.enc(a), cb = e.enc(b);
  const BgvPlaintext pp = BgvEncoder(e.ctx).encode(std::vector<int64_t>(p.begin(), p.end()));
  struct Case {
    const char* name;
    std::function<void(BgvCiphertext&)> op;
    Slots expected;
  };
  Slots neg(a.size()), plus7(a.size()), times5(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    neg[i] = (t - a[i]) % t;
    plus7[i] = (a[i] + 7) % t;
    // -5 modulo t is t - 5, the value multiplyConstant(-5) must produce.
    times5[i] = (a[i] * (t - 5)) % t;
  }
  const std::vector<Case> cases = {
      {"add", [&](BgvCiphertext& c) { e.eval->add(c, cb); }, zipMod(a, b, t, 0)},
      {"sub", [&](BgvCiphertext& c) { e.eval->sub(c, cb); }, zipMod(a, b, t, 1)},
      {"negate", [&](BgvCiphertext& c) { e.eval->negate(c); }, neg},
      {"addPlain", [&](BgvCiphertext& c) { e.eval->addPlain(c, pp); }, zipMod(a, p, t, 0)},
      {"subPlain", [&](BgvCiphertext& c) { e.eval->subPlain(c, pp); }, zipMod(a, p, t, 1)},
      {"multiplyPlain", [&](BgvCiphertext& c) { e.eval->multiplyPlain(c, pp); }, zipMod(a, p, t, 2)},
      {"addConstant", [&](BgvCiphertext& c) { e.eval->addConstant(c, 7); }, plus7},
      {"multiplyConstant", [&](BgvCiphertext& c) { e.eval->multiplyConstant(c, -5); }, times5},
      {"multiply", [&](BgvCiphertext& c) { e.eval->multiply(c, cb); }, zipMod(a, b, t, 2)},
      {"multiplyRaw", [&](BgvCiphertext& c) { e.eval->multiplyRaw(c, cb); }, zipMod(a, b, t, 2)},
      {"square", [&](BgvCiphertext& c) { e.eval->square(c); }, zipMod(a, a, t, 2)},
      {"relinearized raw", [&](BgvCiphertext& c) { e.eval->multiplyRaw(c, cb); e.eval->relinearize(c); },
       zipMod(a, b, t, 2)},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of ca, so the cases do not affect one another.
    BgvCiphertext x = ca;
    c.op(x);
    EXPECT_EQ(e.dec(x), c.expected) << c.name;
  }
  // Operands at different levels and factors are aligned automatically.
  BgvCiphertext low = ca;
  e.eval->modSwitchDown(low);
  e.eval->modSwitchDown(low);
  // After two switches the ciphertext carries a factor other than 1, yet it still decrypts to a.
  EXPECT_NE(low.factor, 1u);
  EXPECT_EQ(e.dec(low), a);
  BgvCiphertext sum = cb;
  // add must bring cb down to low's level and factor before adding.
  e.eval->add(sum, low);
  EXPECT_EQ(sum.level, low.level);
  EXPECT_EQ(e.dec(sum), zipMod(a, b, t, 0));
  BgvCiphertext prod = cb;
  e.eval->multiply(prod, low);
  e.eval->addConstant(prod, 7);
  Slots expected = zipMod(a, b, t, 2);
  for (auto& x : expected) x = (x + 7) % t;
  EXPECT_EQ(e.dec(prod), expected);
}

TEST(Bgv, PortableKernelsGiveTheSameSlots) {
  Env& e = smallEnv();
  const Slots a = e.random(16), b = e.random(17);
  Slots expected = zipMod(zipMod(a, b, e.t(), 2), a, e.t(), 0), rolled(expected.size());
  // A rotation by 3 moves slot i to i + 3; with 48 slots, slot 46 lands in slot 1.
  for (size_t i = 0; i < expected.size(); ++i) rolled[(i + 3) % expected.size()] = expected[i];
  for (bool vector : {true, false}) {
    // The previous setting is returned and restored below, so later tests run as before.
    const bool previous = setVectorKernelsEnabled(vector);
    BgvCiphertext c = e.enc(a);
    e.eval->multiply(c, e.enc(b));
    e.eval->add(c, e.enc(a));
    e.eval->rotate(c, 3);
    e.eval->modSwitchDown(c);
    EXPECT_EQ(e.dec(c), rolled) << (vector ? "vector kernels" : "portable kernels");
    setVectorKernelsEnabled(previous);
  }
}

TEST(Bgv, PowersAndTotalProducts) {
  Env& e = smallEnv();
  const uint64_t t = e.t();
  const Slots a = e.random(5);
  for (long k : {1L, 2L, 3L, 5L, 8L}) {
    BgvCiphertext c = e.enc(a);
    // The expected value is the product of k copies of a, starting from all ones.
    e.eval->power(c, k);
    Slots expected(a.size(), 1);
    for (long j = 0; j < k; ++j) expected = zipMod(expected, a, t, 2);
    EXPECT_EQ(e.dec(c), expected) << "power " << k;
  }
  BgvCiphertext c = e.enc(a);
  // Exponent 0 and an empty input list are both refused.
  EXPECT_THROW(e.eval->power(c, 0), std::invalid_argument);
  EXPECT_THROW(e.eval->totalProduct(c, {}), std::invalid_argument);
  std::vector<Slots> values;
  std::vector<BgvCiphertext> cts;
  for (int i = 0; i < 5; ++i) {
    values.push_back(e.random(10 + i));
    cts.push_back(e.enc(values.back()));
  }
  for (size_t count : {1u, 2u, 3u, 5u}) {
    std::vector<const BgvCiphertext*> in;
    Slots expected(a.size(), 1);
    for (size_t i = 0; i < count; ++i) {
      in.push_back(&cts[i]);
      expected = zipMod(expected, values[i], t, 2);
    }
    BgvCiphertext r;
    e.eval->totalProduct(r, in);
    EXPECT_EQ(e.dec(r), expected) << count << " inputs";
  }
  // The result may be one of the inputs.
  BgvCiphertext alias = cts[0];
  // The output may alias the first input.
  e.eval->totalProduct(alias, {&alias, &cts[1]});
  EXPECT_EQ(e.dec(alias), zipMod(values[0], values[1], t, 2));
}

TEST(Bgv, RotationsMatchRoll) {
  Env& e = smallEnv();
  const Slots a = e.random(6);
  const BgvCiphertext c = e.enc(a);
  const long n = static_cast<long>(a.size());
  // With keys for the whole slot group each rotation is one hoisted key
  // switch; with one-dimensional keys only (a bound below the group's
  // order), rotations go dimension by dimension with carries.
  auto oneDimensional = std::make_shared<BgvEvalKeys>();
  BgvKeyGenerator(e.ctx, e.sk).addSome1DMatrices(*oneDimensional, 8, e.prng);
  const BgvEvaluator sequential(e.ctx, oneDimensional);
  for (const BgvEvaluator* eval : {static_cast<const BgvEvaluator*>(e.eval.get()), &sequential}) {
    for (long k = -25; k <= 25; ++k) {
      // With one-dimensional keys only k = ±1 and multiples of 7 are checked.
      if (eval == &sequential && k % 7 != 0 && k != 1 && k != -1) continue;
      BgvCiphertext r = c;
      eval->rotate(r, k);
      Slots expected(a.size());
      // The double modulo keeps the index non-negative for negative k: with n = 48, k = -25 and i
      // = 0 it gives 23.
      for (long i = 0; i < n; ++i) expected[static_cast<size_t>(((i + k) % n + n) % n)] = a[static_cast<size_t>(i)];
      ASSERT_EQ(e.dec(r), expected) << "k = " << k << (eval == &sequential ? " (one-dimensional keys)" : "");
    }
  }
  // A bound of 8 yields fewer Galois keys than a bound of 50.
  EXPECT_LT(oneDimensional->galois.size(), e.keys->galois.size());
  // Frobenius leaves integer slots unchanged.
  BgvCiphertext f = c;
  e.eval->frobenius(f, 1);
  EXPECT_EQ(e.dec(f), a);
  // A rotation without its key is refused.
  BgvEvaluator bare(e.ctx, nullptr);
  BgvCiphertext r = c;
  EXPECT_THROW(bare.rotate(r, 1), std::invalid_argument);
  // The refused rotation leaves r as it was.
  EXPECT_EQ(e.dec(r), a);
}

TEST(Bgv, SquaringUntilTheModulusRunsOutEndsInAClearError) {
  Env& e = smallEnv();
  const uint64_t t = e.t();
  Slots v = e.random(7);
  BgvCiphertext c = e.enc(v);
  int squarings = 0;
  try {
    for (; squarings < 100; ++squarings) {
      e.eval->square(c);
      v = zipMod(v, v, t, 2);
      ASSERT_EQ(e.dec(c), v) << "after " << squarings + 1 << " squarings";
      // The estimate bounds the actual noise.
      EXPECT_LE(measureNoise(*e.ctx, e.sk, c), c.noise) << "after " << squarings + 1 << " squarings";
    }
    FAIL() << "the modulus never ran out";
  } catch (const std::runtime_error& err) {
    // The error must name the cause by containing the word "exhausted".
    EXPECT_NE(std::string(err.what()).find("exhausted"), std::string::npos) << err.what();
  }
  // The chain must last at least 8 squarings.
  EXPECT_GE(squarings, 8);
  // The ciphertext is unchanged by the refused operation.
  EXPECT_EQ(e.dec(c), v);
}

TEST(Bgv, LiftedPlaintextModulus) {
  Env e(BgvParameters{105, 13, 2, 200, 2});
  // Plaintext modulus 13 lifted to the power 2 gives t = 169.
  EXPECT_EQ(e.t(), 169u);
  const Slots a = e.random(8), b = e.random(9);
  BgvCiphertext c = e.enc(a);
  e.eval->multiply(c, e.enc(b));
  e.eval->rotate(c, 1);
  Slots expected = zipMod(a, b, 169, 2), rolled(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) rolled[(i + 1) % expected.size()] = expected[i];
  EXPECT_EQ(e.dec(c), rolled);
}

TEST(Bgv, SaveAndLoad) {
  Env& e = smallEnv();
  const Slots a = e.random(11);
  BgvCiphertext c = e.enc(a);
  e.eval->modSwitchDown(c);
  std::stringstream cs, ks, ps, es, ts;
  // All five object kinds are saved to separate streams and loaded back.
  c.save(cs, *e.ctx);
  e.sk.save(ks, *e.ctx);
  e.pk.save(ps, *e.ctx);
  e.keys->save(es, *e.ctx);
  BgvEncoder(e.ctx).encode({1, 2, 3}).save(ts, *e.ctx);
  const BgvCiphertext c2 = BgvCiphertext::load(cs, *e.ctx);
  const BgvSecretKey sk2 = BgvSecretKey::load(ks, *e.ctx);
  const BgvPublicKey pk2 = BgvPublicKey::load(ps, *e.ctx);
  auto keys2 = std::make_shared<BgvEvalKeys>(BgvEvalKeys::load(es, *e.ctx));
  const BgvPlaintext pt2 = BgvPlaintext::load(ts, *e.ctx);
  EXPECT_EQ(BgvEncoder(e.ctx).decode(decrypt(*e.ctx, sk2, c2)), a);
  EXPECT_EQ(BgvEncoder(e.ctx).decode(pt2)[2], 3u);
  BgvCiphertext fresh = encrypt(*e.ctx, pk2, pt2, e.prng);
  // Rotating by -1 moves the value 3 from slot 2 to slot 1.
  BgvEvaluator(e.ctx, keys2).rotate(fresh, -1);
  EXPECT_EQ(BgvEncoder(e.ctx).decode(decrypt(*e.ctx, sk2, fresh))[1], 3u);
  EXPECT_EQ(keys2->galois.size(), e.keys->galois.size());

  // Objects of other parameters are refused.
  Env other(BgvParameters{105, 13, 1, 200, 2});
  // A ciphertext from the 455-based context must not load into the context built from 105.
  std::stringstream again(cs.str());
  EXPECT_THROW(BgvCiphertext::load(again, *other.ctx), std::runtime_error);
}

TEST(Bgv, CorruptBytesAreRefusedOrHarmless) {
  Env& e = smallEnv();
  std::stringstream cs;
  e.enc(e.random(12)).save(cs, *e.ctx);
  const std::string good = cs.str();
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 200; ++trial) {
    std::string bad = good;
    // The first 64 trials damage each of the first 64 bytes in turn, and later trials pick random
    // positions; an XOR with 1 to 255 always changes the byte.
    const size_t pos = trial < 64 ? static_cast<size_t>(trial) : rng() % bad.size();
    bad[pos] = static_cast<char>(bad[pos] ^ (1 + rng() % 255));
    // Every seventh trial also truncates the stream.
    if (trial % 7 == 0) bad.resize(rng() % bad.size());
    std::stringstream in(bad);
    try {
      // A load that succeeds must decrypt without crashing; any exception counts as a refusal.
      const BgvCiphertext c = BgvCiphertext::load(in, *e.ctx);
      (void)decrypt(*e.ctx, e.sk, c);
    } catch (const std::exception&) {
    }
  }
  std::stringstream sk;
  e.sk.save(sk, *e.ctx);
  std::string bad = sk.str();
  bad[bad.size() - 1] = 5;  // not ternary
  std::stringstream in(bad);
  EXPECT_THROW(BgvSecretKey::load(in, *e.ctx), std::runtime_error);
}

TEST(Bgv, ParameterValidationAndSecurityEstimate) {
  EXPECT_THROW(BgvContext::create({64, 101, 1, 300, 2}), std::invalid_argument);
  EXPECT_THROW(BgvContext::create({455, 13, 1, 300, 2}), std::invalid_argument);  // 13 divides m
  EXPECT_THROW(BgvContext::create({455, 100, 1, 300, 2}), std::invalid_argument);  // not prime
  EXPECT_THROW(BgvContext::create({455, 101, 1, 300, 9}), std::invalid_argument);  // c above the chain length
  EXPECT_THROW(BgvContext::create({455, 101, 1, 10, 2}), std::invalid_argument);
  EXPECT_THROW(BgvContext::create({(1 << 20) - 1, 101, 1, 300, 2}), std::invalid_argument);  // tables too large
  // The small test ring gets security level 0.
  EXPECT_EQ(smallEnv().ctx->securityLevel(), 0.0);
  // 438 and 305 are the 128- and 192-bit table entries for degree 16384, so the estimate must hit
  // them exactly.
  EXPECT_NEAR(estimateSecurityBits(16384, 438), 128.0, 1e-9);
  EXPECT_NEAR(estimateSecurityBits(16384, 305), 192.0, 1e-9);
  // Degree 12288 lies halfway between 8192 and 16384 and uses the midpoint of 218 and 438 bits, so
  // the estimate gives exactly 128.
  EXPECT_NEAR(estimateSecurityBits(12288, (218 + 438) / 2.0), 128.0, 1e-9);
  EXPECT_GT(estimateSecurityBits(16560, 300), 192.0);
  // Too many bits, or a degree below the table, give 0.
  EXPECT_EQ(estimateSecurityBits(16560, 800), 0.0);
  EXPECT_EQ(estimateSecurityBits(512, 10), 0.0);
}

TEST(Bgv, HelibPresetRing) {
  // Frobenius keys are skipped for this ring.
  Env e(BgvParameters{32109, 4999, 1, 500, 2}, false);
  EXPECT_EQ(e.slots(), 24u);
  EXPECT_EQ(e.ctx->securityLevel(), 0.0);
  const Slots a = e.random(14), b = e.random(15);
  BgvCiphertext c = e.enc(a);
  e.eval->multiply(c, e.enc(b));
  e.eval->rotate(c, 1);
  Slots expected = zipMod(a, b, e.t(), 2), rolled(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) rolled[(i + 1) % expected.size()] = expected[i];
  EXPECT_EQ(e.dec(c), rolled);
}

}  // namespace
}  // namespace tilecrypt::engine::bgv
