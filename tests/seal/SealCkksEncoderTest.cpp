/*
 * Checks SealCkksEncoder: which scale a plaintext gets at encoding time, round trips of scalars,
 * real and complex vectors through encode/decode and encrypt/decrypt, and the rejection of bad
 * chain indexes, oversized vectors and objects from other backends. Under accurate scaling the
 * scale depends on the chain index. Under plain scaling it is a fixed 2^30 until setDefaultScale
 * overrides it, and restoreDefaultScale undoes the override.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <typeinfo>

#include "SealTestUtils.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace {

using namespace sealtest;

TEST(SealCkksEncoderTest, defaultScaleFollowsTheContext)
{
  SealCkksContext& acc = accurateContext();
  SealCkksEncoder enc(acc);
  // Every chain index from 0 to the top is checked, since accurate scales differ per index.
  for (int c = 0; c <= acc.getTopChainIndex(); ++c) {
    auto p = acc.createAbstractPlain();
    enc.encode(*p, 1.5, c);
    EXPECT_EQ(p->getChainIndex(), c);
    EXPECT_EQ(p->getScale(), acc.getAccurateScale(c));
  }
  SealCkksContext& plain = plainScaleContext();
  SealCkksEncoder enc2(plain);
  for (int c : {0, 2, 4}) {
    auto p = plain.createAbstractPlain();
    enc2.encode(*p, std::vector<double>{1.0}, c);
    // Under plain scaling the scale is the same 2^30 at every chain index.
    EXPECT_EQ(p->getScale(), std::pow(2.0, 30));
  }
  // A set scale wins until it is restored.
  enc2.setDefaultScale(1.0);
  auto p = plain.createAbstractPlain();
  enc2.encode(*p, 7, 3);
  EXPECT_EQ(p->getScale(), 1.0);
  enc2.restoreDefaultScale();
  // getDefaultScale takes a chain index, and after restoring it again returns the context's value.
  EXPECT_EQ(enc2.getDefaultScale(3), std::pow(2.0, 30));
}

TEST(SealCkksEncoderTest, encodeAndDecode)
{
  SealCkksContext& he = plainScaleContext();
  auto enc = he.getEncoder();
  auto p = he.createAbstractPlain();
  // A scalar is replicated into all 512 slots.
  enc->encode(*p, 5, 4);
  std::vector<double> d = enc->decodeDouble(*p);
  ASSERT_EQ(d.size(), 512u);
  for (double v : d)
    EXPECT_NEAR(v, 5.0, 1e-6);

  // A shorter vector is padded with zeros up to the slot count.
  enc->encode(*p, std::vector<double>{1.25, -2.5, 3.75}, 4);
  d = enc->decodeDouble(*p);
  EXPECT_NEAR(d[0], 1.25, 1e-6);
  EXPECT_NEAR(d[1], -2.5, 1e-6);
  EXPECT_NEAR(d[2], 3.75, 1e-6);
  for (size_t i = 3; i < d.size(); ++i)
    EXPECT_NEAR(d[i], 0.0, 1e-6);

  std::vector<std::complex<double>> z{{1, 2}, {-3, 0.5}};
  enc->encode(*p, z, 2);
  auto dz = enc->decodeComplex(*p);
  EXPECT_NEAR(std::abs(dz[0] - z[0]), 0, 1e-6);
  EXPECT_NEAR(std::abs(dz[1] - z[1]), 0, 1e-6);

  // A negative chain index encodes at chain index 0 (plain scaling) and
  // fails the accurate-scale check under accurate scaling.
  enc->encode(*p, 2.0, -1);
  EXPECT_EQ(p->getChainIndex(), 0);
  auto acc = accurateContext().createAbstractPlain();
  EXPECT_THROW(accurateContext().getEncoder()->encode(*acc, 2.0, -1), assert_error);
  // Chain index 6 lies above the top index 4.
  EXPECT_THROW(enc->encode(*p, 1.0, 6), std::invalid_argument);
  // 513 values exceed the 512 slots.
  EXPECT_THROW(enc->encode(*p, std::vector<double>(513, 1.0), 4), std::invalid_argument);
}

TEST(SealCkksEncoderTest, encryptAndDecrypt)
{
  SealCkksContext& he = accurateContext();
  auto enc = he.getEncoder();
  auto c = he.createAbstractCipher();
  std::vector<double> v = testValues(512);
  enc->encodeEncrypt(*c, v, 3);
  EXPECT_EQ(c->getChainIndex(), 3);
  // Encrypting directly from values uses the same accurate scale as plain encoding at index 3.
  EXPECT_EQ(c->getScale(), he.getAccurateScale(3));
  EXPECT_LT(maxDiff(enc->decryptDecodeDouble(*c), v), 1e-4);

  try {
    // Encrypt-and-encode needs an encryptor, which the bare context lacks.
    bareContext().getEncoder()->encodeEncrypt(*bareContext().createAbstractCipher(), 1.0, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext doesn't have an encryptor");
  }
}

TEST(SealCkksEncoderTest, otherBackendsAreRefused)
{
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(512, 4, 30, 10));
  SealCkksContext& he = plainScaleContext();
  auto enc = he.getEncoder();
  auto mp = mock.createAbstractPlain();
  auto mc = mock.createAbstractCipher();
  auto sp = he.createAbstractPlain();
  enc->encode(*sp, 1.0, 1);
  // The encoder casts the abstract objects to its SEAL types by reference, so a mockup object
  // raises std::bad_cast.
  EXPECT_THROW(enc->encode(*mp, 1.0, 1), std::bad_cast);
  EXPECT_THROW(enc->decodeDouble(*mp), std::bad_cast);
  EXPECT_THROW(enc->encrypt(*mc, *sp), std::bad_cast);
}

} // namespace
} // namespace tilecrypt
