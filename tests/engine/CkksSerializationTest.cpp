/*
 * Tests that CKKS parameters, plaintexts, ciphertexts and keys survive a write-then-read round
 * trip through the engine's byte formats, both uncompressed and with Zstd, and that readers reject
 * damaged streams. A single context and key generator are built once for the suite and shared by
 * every test, so all keys and ciphertexts here come from one secret key. Seeded ciphertexts and
 * key switching keys are checked to serialize well below the size of their full forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/Serialization.h"

using namespace tilecrypt::engine;

namespace {

class EngineCkksSerialization : public ::testing::Test {
 protected:
  // Static setup, so every test in the suite reuses the same context and the same secret key.
  static void SetUpTestSuite() {
    ctx = CkksContext::create(CkksParams::create(4096, {50, 40, 40}, {50, 50}, 0, 0));
    keygen = new KeyGenerator(ctx);
  }
  static void TearDownTestSuite() {
    // The generator is deleted before the context is reset.
    delete keygen;
    ctx.reset();
  }
  static inline ContextPtr ctx;
  static inline KeyGenerator* keygen = nullptr;
};

}  // namespace

TEST_F(EngineCkksSerialization, ParametersRoundTripAndAreValidatedOnLoad) {
  ByteWriter w;
  ctx->params().save(w);
  ByteReader r(w.data());
  // Test parameters at security level 0: loaded only when allowed.
  StreamLimits insecure;
  insecure.minSecurityLevel = 0;
  EXPECT_EQ(CkksParams::load(r, insecure), ctx->params());
  CkksParams bad = ctx->params();
  // Adding 2 keeps the modulus odd but changes its value, so the checks in load must reject it.
  bad.dataModuli[1] += 2;  // not prime / not NTT-friendly
  ByteWriter wb;
  bad.save(wb);
  ByteReader rb(wb.data());
  EXPECT_THROW(CkksParams::load(rb, insecure), std::runtime_error);
}

TEST_F(EngineCkksSerialization, ObjectsRoundTripCompressedOrNotAndSeededFormsAreSmaller) {
  CkksEncoder enc(ctx);
  std::vector<double> v(2048);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.01 * static_cast<double>(i));
  Plaintext pt;
  // Level 2 here is what the ciphertext's level() is expected to report after the round trip.
  enc.encode(v, std::ldexp(1.0, 35), 2, pt);
  Ciphertext sym;
  Encryptor(ctx, keygen->secretKey()).encryptSymmetric(pt, sym);
  PublicKey pk = keygen->createPublicKey();
  RelinKeys rk = keygen->createRelinKeys();
  GaloisKeys gk = keygen->createGaloisKeysForSteps({1, -3}, true);

  // Each object is checked once per mode, so both the plain and the compressed readers are
  // exercised.
  for (Compression mode : {Compression::None, Compression::Zstd}) {
    auto ptBytes = pt.toBytes(mode);
    Plaintext pt2 = Plaintext::fromBytes(*ctx, ptBytes.data(), ptBytes.size());
    EXPECT_EQ(pt2.poly(), pt.poly());
    EXPECT_EQ(pt2.scale(), pt.scale());

    auto ctBytes = sym.toBytes(mode);
    Ciphertext ct2 = Ciphertext::fromBytes(*ctx, ctBytes.data(), ctBytes.size());
    EXPECT_EQ(ct2.poly(0), sym.poly(0));
    EXPECT_EQ(ct2.poly(1), sym.poly(1));
    EXPECT_EQ(ct2.level(), 2u);

    auto skBytes = keygen->secretKey().toBytes(mode);
    SecretKey sk2 = SecretKey::fromBytes(*ctx, skBytes.data(), skBytes.size());
    EXPECT_EQ(sk2.poly(), keygen->secretKey().poly());
    // Secret keys are never compressed: no compression buffer holds them.
    EXPECT_EQ(skBytes, keygen->secretKey().toBytes(Compression::None));
    // Assigning over a key (its old material is overwritten first) copies it.
    SecretKey other = SecretKey::fromBytes(*ctx, skBytes.data(), skBytes.size());
    // Copy assignment, then move assignment: both must leave other with the same polynomial, since
    // sk2 was read from the original key's bytes.
    other = sk2;
    EXPECT_EQ(other.poly(), sk2.poly());
    other = std::move(sk2);
    EXPECT_EQ(other.poly(), keygen->secretKey().poly());

    auto pkBytes = pk.toBytes(mode);
    PublicKey pk2 = PublicKey::fromBytes(*ctx, pkBytes.data(), pkBytes.size());
    EXPECT_EQ(pk2.a(), pk.a());
    EXPECT_EQ(pk2.b(), pk.b());

    auto rkBytes = rk.toBytes(mode);
    RelinKeys rk2 = RelinKeys::fromBytes(*ctx, rkBytes.data(), rkBytes.size());
    // A relinearization key holds dnum a/b pairs, and every one of them must survive the round
    // trip.
    for (size_t d = 0; d < ctx->dnum(); ++d) {
      EXPECT_EQ(rk2.key().a(d), rk.key().a(d));
      EXPECT_EQ(rk2.key().b(d), rk.key().b(d));
    }
    auto gkBytes = gk.toBytes(mode);
    GaloisKeys gk2 = GaloisKeys::fromBytes(*ctx, gkBytes.data(), gkBytes.size());
    EXPECT_EQ(gk2.elements(), gk.elements());
  }
  // A seeded ciphertext stores one polynomial; after an operation both.
  Ciphertext full = sym;
  // Negation drops the seeded form, so full serializes both polynomials.
  Evaluator(ctx).negate(full);
  // Multiplying by 10 and 6 asserts that the seeded size is under 60% of the full size.
  EXPECT_LT(sym.toBytes().size() * 10, full.toBytes().size() * 6);
  // Seeded key switching keys are about half of the full form.
  KeySwitchKey unseeded = rk.key();
  // The returned reference is not used; the call itself is what turns the key into its full form.
  unseeded.mutableA(0);  // write access forgets the seed
  RelinKeys rkFull;
  rkFull.key() = unseeded;
  // Same 60% bound as for ciphertexts.
  EXPECT_LT(rk.toBytes().size() * 10, rkFull.toBytes().size() * 6);
}

TEST_F(EngineCkksSerialization, CorruptStreamsAreRejectedWithExceptions) {
  CkksEncoder enc(ctx);
  Plaintext pt;
  enc.encode(std::vector<double>{1, 2, 3}, std::ldexp(1.0, 30), 2, pt);
  Ciphertext ct;
  Encryptor(ctx, keygen->secretKey()).encryptSymmetric(pt, ct);
  Evaluator(ctx).negate(ct);  // full form
  const auto good = ct.toBytes();
  // Truncation, wrong type, trailing bytes.
  EXPECT_THROW(Ciphertext::fromBytes(*ctx, good.data(), good.size() - 1), std::runtime_error);
  EXPECT_THROW(Plaintext::fromBytes(*ctx, good.data(), good.size()), std::runtime_error);
  auto longer = good;
  longer.push_back(0);
  EXPECT_THROW(Ciphertext::fromBytes(*ctx, longer.data(), longer.size()), std::runtime_error);
  // A residue at or above its modulus.
  auto big = good;
  // Offset of the first residue word: past the object header, then 32 + 8 + 8 + 1 + 1 bytes of
  // fixed fields.
  const size_t firstWord = kObjectHeaderBytes + 32 + 8 + 8 + 1 + 1;
  // Setting all eight bytes to 0xff gives 2^64 - 1, which is above any modulus that fits in 64
  // bits.
  for (size_t b = 0; b < 8; ++b) big[firstWord + b] = 0xff;
  EXPECT_THROW(Ciphertext::fromBytes(*ctx, big.data(), big.size()), std::runtime_error);
  // Wrong parameters (another context's identifier) and a bad size byte.
  auto other = good;
  // Flipping the low bit of the first byte after the header changes the stored parameter
  // identifier.
  other[kObjectHeaderBytes] ^= 1;
  EXPECT_THROW(Ciphertext::fromBytes(*ctx, other.data(), other.size()), std::runtime_error);
  auto badSize = good;
  // Offset 48 (32 + 8 + 8) is the first of the two one-byte fields.
  badSize[kObjectHeaderBytes + 48] = 9;
  EXPECT_THROW(Ciphertext::fromBytes(*ctx, badSize.data(), badSize.size()), std::runtime_error);
  // Random single-byte damage anywhere: an exception or a well-formed object, never a crash.
  std::mt19937_64 rng(1);
  const auto gk = keygen->createGaloisKeysForSteps({1}).toBytes();
  for (int t = 0; t < 200; ++t) {
    auto bytes = (t % 2) ? good : gk;
    // Only the first 200 bytes are hit, where headers and counts lie; XOR with 1..255 never leaves
    // the byte unchanged.
    bytes[rng() % std::min<size_t>(bytes.size(), 200)] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Only std::exception is caught, so a crash or any other kind of throw fails the test.
    try {
      if (t % 2) Ciphertext::fromBytes(*ctx, bytes.data(), bytes.size());
      else GaloisKeys::fromBytes(*ctx, bytes.data(), bytes.size());
    } catch (const std::exception&) {
    }
  }
}
