/*
 * Tests the palisade namespace's CKKS API (CryptoContextFactory, CryptoContext, Serial) directly,
 * without the tilecrypt wrappers. The fixture builds once per suite a context with ring dimension
 * 2048 and batch 1024, plus a key pair with multiplication keys and rotation keys for indices 1,
 * -1 and 3. The tests check context caching by parameters, level and depth alignment in mixed
 * operations, rotation in small batches, refusal of foreign or missing operands, and
 * serialization, including the global key stores keyed by key tag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <sstream>

#include "platform/palisade/PalisadeCkks.h"

using namespace tilecrypt::palisade;

namespace {

// Seeded, so every run sees the same values, uniform in [-1, 1).
std::vector<double> randomValues(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Walks only a's length, so b must be at least as long as a.
double maxError(const std::vector<double>& a, const std::vector<double>& b) {
  double e = 0;
  for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::fabs(a[i] - b[i]));
  return e;
}

// Insecure N = 2048 with depth 4, keys made once.
class PalisadeStandIn : public ::testing::Test {
 protected:
  // Static, so one key generation serves every test. Rotation keys exist only for 1, -1 and 3,
  // which is why EvalAtIndex(x, 2) is refused later.
  static void SetUpTestSuite() {
    cc = CryptoContextFactory::genCryptoContextCKKS(4, 40, 1024, HEStd_NotSet, 2048, EXACTRESCALE, BV, 0, 1, 50);
    cc->Enable(ENCRYPTION | SHE | LEVELEDSHE);
    keys = cc->KeyGen();
    cc->EvalMultKeyGen(keys.secretKey);
    cc->EvalAtIndexKeyGen(keys.secretKey, {1, -1, 3});
  }

  // level lets a plaintext start lower in the chain; the serialization test encrypts at level 1.
  Ciphertext encrypt(const std::vector<double>& v, usint level = 0) const {
    return cc->Encrypt(keys.publicKey, cc->MakeCKKSPackedPlaintext(v, 1, level));
  }
  std::vector<double> decrypt(const Ciphertext& ct) const {
    Plaintext p;
    // EXPECT, not ASSERT, so the decoded values are still returned for the error check.
    EXPECT_TRUE(cc->Decrypt(keys.secretKey, ct, &p).isValid);
    return p->GetRealPackedValue();
  }

  static inline CryptoContext cc;
  static inline LPKeyPair keys;
};

}  // namespace

// Equal parameters return the same cached context pointer, and every KeyGen gets a new
// 32-character tag. A standard security level together with an explicit ring dimension is refused,
// and so is a batch of 4096 in a ring of 2048.
TEST_F(PalisadeStandIn, FactoryGivesOneContextPerParameterSet) {
  EXPECT_EQ(CryptoContextFactory::genCryptoContextCKKS(4, 40, 1024, HEStd_NotSet, 2048, EXACTRESCALE, BV, 0, 1, 50),
            cc);
  EXPECT_EQ(cc->GetRingDimension(), 2048u);
  EXPECT_EQ(cc->GetBatchSize(), 1024u);
  EXPECT_EQ(keys.secretKey->GetKeyTag().size(), 32u);
  EXPECT_NE(cc->KeyGen().secretKey->GetKeyTag(), keys.secretKey->GetKeyTag());
  EXPECT_THROW(CryptoContextFactory::genCryptoContextCKKS(4, 40, 1024, HEStd_128_classic, 2048), std::invalid_argument);
  EXPECT_THROW(CryptoContextFactory::genCryptoContextCKKS(4, 40, 4096, HEStd_NotSet, 2048), std::invalid_argument);
  // A secure context picks its own ring dimension.
  CryptoContext secure = CryptoContextFactory::genCryptoContextCKKS(2, 30, 8);
  EXPECT_GE(secure->GetRingDimension(), 4096u);
}

TEST_F(PalisadeStandIn, OperationsAlignLevelsAndDepthsAsInTheClear) {
  const std::vector<double> a = randomValues(1024, 1), b = randomValues(1024, 2);
  Ciphertext x = encrypt(a), y = encrypt(b);
  auto scheme = cc->GetEncryptionAlgorithm();
  // x*y without rescaling (depth 2), plus y at level 2.
  Ciphertext prod = cc->Relinearize(scheme->EvalMult(x, y));
  EXPECT_EQ(prod->GetDepth(), 2u);
  EXPECT_EQ(prod->NumberOfElements(), 2u);
  // Moving y to level 2 with that level's scaling factor lets it be added to the product; the sum
  // stays at level 2.
  Ciphertext low = scheme->AdjustLevelWithRescale(y, 2);
  EXPECT_EQ(low->GetLevel(), 2u);
  EXPECT_EQ(low->GetScalingFactor(), cc->GetScalingFactorOfLevel(2));
  Ciphertext sum = cc->EvalAdd(prod, low);
  std::vector<double> expected(a.size());
  for (size_t i = 0; i < a.size(); ++i) expected[i] = a[i] * b[i] + b[i];
  EXPECT_EQ(sum->GetLevel(), 2u);
  EXPECT_LT(maxError(decrypt(sum), expected), 1e-6);
  // Multiplying operands of different levels and depths.
  Ciphertext m = scheme->ModReduceInternal(cc->EvalMult(prod, low), 1);
  for (size_t i = 0; i < a.size(); ++i) expected[i] = a[i] * b[i] * b[i];
  EXPECT_EQ(m->GetLevel(), 3u);
  EXPECT_EQ(m->GetScalingFactor(), cc->GetScalingFactorOfLevel(3));
  EXPECT_LT(maxError(decrypt(m), expected), 1e-6);
  // Plaintexts at other levels, scalars, rotations.
  Plaintext pb = cc->MakeCKKSPackedPlaintext(b, 1, 0);
  // pb at level 0 is added to low at level 2; e.g. b = 0.5 gives 2 * (0.5 + 0.5) - 1.5 = 0.5.
  Ciphertext s = cc->EvalSub(cc->EvalMult(cc->EvalAdd(low, pb), 2.0), 1.5);
  for (size_t i = 0; i < a.size(); ++i) expected[i] = 2 * (b[i] + b[i]) - 1.5;
  EXPECT_LT(maxError(decrypt(cc->ModReduce(s)), expected), 1e-6);
  // Rotating by 3 and then by -1 nets 2, with only the keys for 3 and -1; a direct rotation by 2
  // has no key and throws.
  Ciphertext r = cc->EvalAtIndex(cc->EvalAtIndex(x, 3), -1);
  for (size_t i = 0; i < a.size(); ++i) expected[i] = a[(i + 2) % a.size()];
  EXPECT_LT(maxError(decrypt(r), expected), 1e-6);
  EXPECT_THROW(cc->EvalAtIndex(x, 2), std::invalid_argument);
}

// With a batch of 8, rotation wraps within those 8 slots: 1..8 becomes 2..8, 1. Nine values exceed
// the batch and are refused.
TEST_F(PalisadeStandIn, SmallBatchesRotateWithinTheBatch) {
  CryptoContext small = CryptoContextFactory::genCryptoContextCKKS(2, 40, 8, HEStd_NotSet, 2048, EXACTRESCALE, BV, 0, 1, 50);
  small->Enable(ENCRYPTION | SHE | LEVELEDSHE);
  LPKeyPair k = small->KeyGen();
  small->EvalAtIndexKeyGen(k.secretKey, {1});
  const std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8};
  Ciphertext c = small->EvalAtIndex(small->Encrypt(k.publicKey, small->MakeCKKSPackedPlaintext(v)), 1);
  Plaintext p;
  small->Decrypt(k.secretKey, c, &p);
  const std::vector<double> expected{2, 3, 4, 5, 6, 7, 8, 1};
  EXPECT_LT(maxError(p->GetRealPackedValue(), expected), 1e-6);
  EXPECT_THROW(small->MakeCKKSPackedPlaintext(std::vector<double>(9, 1.0)), std::invalid_argument);
}

TEST_F(PalisadeStandIn, ChecksRefuseForeignOrMissingOperands) {
  const std::vector<double> a = randomValues(16, 3);
  Ciphertext x = encrypt(a);
  LPKeyPair other = cc->KeyGen();
  Ciphertext y = cc->Encrypt(other.publicKey, cc->MakeCKKSPackedPlaintext(a));
  // y was made under another key tag, so mixing it with x throws.
  EXPECT_THROW(cc->EvalAdd(x, y), std::invalid_argument);
  EXPECT_THROW(cc->EvalAdd(x, Ciphertext()), std::invalid_argument);
  EXPECT_THROW(cc->Encrypt(nullptr, cc->MakeCKKSPackedPlaintext(a)), std::invalid_argument);
  Plaintext p;
  EXPECT_THROW(cc->Decrypt(nullptr, x, &p), std::invalid_argument);
  EXPECT_THROW(cc->Decrypt(other.secretKey, x, &p), std::invalid_argument);
  // No relinearization or rotation keys under the other tag.
  auto scheme = cc->GetEncryptionAlgorithm();
  // other never got multiplication or rotation keys, so relinearizing or rotating its ciphertexts
  // throws.
  EXPECT_THROW(cc->Relinearize(scheme->EvalMult(y, y)), std::invalid_argument);
  EXPECT_THROW(cc->EvalAtIndex(y, 1), std::invalid_argument);
  // Dropping 5 levels at once is refused.
  EXPECT_THROW(scheme->ModReduceInternal(x, 5), std::invalid_argument);
}

TEST_F(PalisadeStandIn, SerializationRoundTripsAndKeyStoresKeepTagsApart) {
  const std::vector<double> a = randomValues(1024, 4);
  Ciphertext x = encrypt(a, 1);
  std::stringstream s;
  Serial::Serialize(x, s, SerType::BINARY);
  Ciphertext back;
  Serial::Deserialize(back, s, SerType::BINARY);
  EXPECT_EQ(back->GetCryptoContext(), cc);
  // The binary archive keeps the level and reattaches the ciphertext to the same cached context.
  EXPECT_EQ(back->GetLevel(), 1u);
  EXPECT_LT(maxError(decrypt(back), a), 1e-6);
  // A truncated archive is refused and the target kept.
  std::stringstream cut;
  Serial::Serialize(x, cut, SerType::BINARY);
  std::stringstream truncated(cut.str().substr(0, cut.str().size() / 2));
  Ciphertext kept = x;
  // Half an archive throws, and kept still points at x.
  EXPECT_THROW(Serial::Deserialize(kept, truncated, SerType::BINARY), std::runtime_error);
  EXPECT_EQ(kept, x);

  // The key stores: one tag's keys written and read back after clearing.
  LPKeyPair other = cc->KeyGen();
  cc->EvalMultKeyGen(other.secretKey);
  std::stringstream mk, rk;
  CryptoContextImpl::SerializeEvalMultKey(mk, SerType::BINARY, keys.secretKey->GetKeyTag());
  CryptoContextImpl::SerializeEvalAutomorphismKey(rk, SerType::BINARY, keys.secretKey->GetKeyTag());
  // The stores are global: clearing them also affects later tests in the process, so the fixture's
  // tag is reloaded right after.
  CryptoContextImpl::ClearEvalMultKeys();
  CryptoContextImpl::ClearEvalAutomorphismKeys();
  CryptoContextImpl::DeserializeEvalMultKey(mk, SerType::BINARY);
  CryptoContextImpl::DeserializeEvalAutomorphismKey(rk, SerType::BINARY);
  EXPECT_NO_THROW(CryptoContextImpl::GetEvalMultKeyVector(keys.secretKey->GetKeyTag()));
  EXPECT_THROW(CryptoContextImpl::GetEvalMultKeyVector(other.secretKey->GetKeyTag()), std::invalid_argument);
  // Three rotation keys come back, one each for 1, -1 and 3, while other's multiplication keys
  // stay gone.
  EXPECT_EQ(CryptoContextImpl::GetEvalAutomorphismKeyMap(keys.secretKey->GetKeyTag()).size(), 3u);
  std::vector<double> sq(a.size());
  for (size_t i = 0; i < a.size(); ++i) sq[i] = a[i] * a[i];
  // The multiplication relies on the reloaded relinearization key.
  EXPECT_LT(maxError(decrypt(cc->ModReduce(cc->EvalMult(x, x))), sq), 1e-6);
  // A corrupt key archive installs nothing.
  std::stringstream bad(mk.str().substr(0, 40));
  EXPECT_THROW(CryptoContextImpl::DeserializeEvalMultKey(bad, SerType::BINARY), std::runtime_error);
}
