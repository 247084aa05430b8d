/*
 * Tests SEAL CKKS ciphertext operations on small shared contexts. It covers multiply, square and
 * rescale with accurate scales or plain 2^30 scaling, and the exact errors for chain index 0,
 * mismatched levels and oversized scales. Integer scalars must keep level and scale, and tiles
 * from another backend are refused. It checks lowering the chain index, rotations with full,
 * custom, partial or no keys, conjugation, and save/load with queries. Debug printing at three
 * verbosities, timer counts and concurrent use from OpenMP threads are tested too. Small helpers
 * encrypt at a chosen chain index, decrypt to doubles and multiply slot by slot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <typeinfo>

#include "SealTestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace {

using namespace sealtest;

std::shared_ptr<SealCkksCiphertext> encrypted(SealCkksContext& he, const std::vector<double>& v, int ci)
{
  auto c = std::make_shared<SealCkksCiphertext>(he);
  he.getEncoder()->encodeEncrypt(*c, v, ci);
  return c;
}

std::vector<double> decrypted(const AbstractCiphertext& c)
{
  return c.getHeContext().getEncoder()->decryptDecodeDouble(c);
}

// The result has a's length, and b must be at least as long.
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b)
{
  std::vector<double> r(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    r[i] = a[i] * b[i];
  return r;
}

TEST(SealCkksCiphertextTest, multiplyStaysOnTheAccurateScales)
{
  SealCkksContext& he = accurateContext();
  std::vector<double> a = testValues(512), b = testValues(512, 1.0);
  auto x = encrypted(he, a, 4);
  auto y = encrypted(he, b, 4);
  // One multiply uses one chain index (4 to 3), relinearizes back to two polynomials and takes the
  // accurate scale tabled for index 3.
  x->multiply(*y);
  EXPECT_EQ(x->getChainIndex(), 3);
  EXPECT_EQ(x->getCiphertext().size(), 2u);
  EXPECT_EQ(x->getScale(), he.getAccurateScale(3));
  EXPECT_LT(maxDiff(decrypted(*x), product(a, b)), 1e-4);

  x->square();
  EXPECT_EQ(x->getChainIndex(), 2);
  EXPECT_EQ(x->getScale(), he.getAccurateScale(2));
  EXPECT_LT(maxDiff(decrypted(*x), product(product(a, b), product(a, b))), 1e-3);

  // Off the table: the exact quotient stays.
  auto z = encrypted(he, a, 3);
  z->setScale(std::pow(2.0, 28));
  double s = z->getScale();
  uint64_t q3 = he.getModulusChain()->at(3);
  z->rescale();
  EXPECT_EQ(z->getScale(), s / static_cast<double>(q3));
}

TEST(SealCkksCiphertextTest, rescaleWithPlainScaling)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> a = testValues(512), b = testValues(512, 2.0);
  auto x = encrypted(he, a, 4);
  auto y = encrypted(he, b, 4);
  // multiplyRaw leaves three polynomials; relinearize returns to two before the rescale sets the
  // nominal 2^30.
  x->multiplyRaw(*y);
  EXPECT_EQ(x->getCiphertext().size(), 3u);
  x->relinearize();
  EXPECT_EQ(x->getCiphertext().size(), 2u);
  x->rescale();
  EXPECT_EQ(x->getScale(), std::pow(2.0, 30));
  // The nominal scale differs from the true one by the prime's distance
  // from 2^30.
  EXPECT_LT(maxDiff(decrypted(*x), product(a, b)), 1e-3);

  auto z = encrypted(he, a, 2);
  // A non-integer scalar uses one chain index, 2 to 1.
  z->multiplyScalar(0.5);
  EXPECT_EQ(z->getChainIndex(), 1);
  EXPECT_LT(maxDiff(decrypted(*z), product(a, std::vector<double>(512, 0.5))), 1e-3);

  try {
    // The bare context has no relinearization keys, so any relinearize throws this message.
    bareContext().createAbstractCipher()->relinearize();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext doesn't have reliniarization keys");
  }
}

TEST(SealCkksCiphertextTest, multiplyingAtChainIndexZero)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> a = testValues(512);
  auto x0 = encrypted(he, a, 0);
  auto y0 = encrypted(he, a, 0);
  try {
    // The ciphertext's own message is thrown at chain index 0, before any change, so it keeps two
    // polynomials.
    x0->multiplyRaw(*y0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. Can't multiply "
                 "ciphertexts once they reach chain index 0.");
  }
  EXPECT_EQ(x0->getCiphertext().size(), 2u);
  // Equal levels are required, so 'other' arises only with differing
  // levels, which SEAL refuses first.
  auto x = encrypted(he, a, 1);
  auto y = encrypted(he, a, 0);
  try {
    // Levels 1 and 0 differ, and SEAL's mismatch message reaches the caller unchanged.
    x->multiplyRaw(*y);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "encrypted1 and encrypted2 parameter mismatch");
  }
  // A product scale too large at a higher level keeps SEAL's message.
  auto big = encrypted(he, a, 1);
  // Two 2^50 scales multiply to 2^100, too large at chain index 1, and SEAL's message is passed
  // through.
  big->setScale(std::pow(2.0, 50));
  try {
    big->multiplyRaw(*big->doClone());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "scale out of bounds");
  }
}

TEST(SealCkksCiphertextTest, integerScalars)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> a = testValues(512);
  // Integer scalars keep both chain index and scale, and the allowed error grows with |k|: k = -5
  // allows 5e-4.
  for (int k : {3, 5, 6, -3, 1, 7, -5, 2, -4}) {
    auto x = encrypted(he, a, 2);
    double s = x->getScale();
    x->multiplyScalar(k);
    EXPECT_EQ(x->getChainIndex(), 2) << k;
    EXPECT_EQ(x->getScale(), s) << k;
    EXPECT_LT(maxDiff(decrypted(*x), product(a, std::vector<double>(512, k))), 1e-4 * std::max(1, std::abs(k))) << k;
    EXPECT_FALSE(x->isTransparent());
  }
  auto zero = encrypted(he, a, 2);
  // Multiplying by zero keeps chain index 2 but marks the ciphertext transparent, and it decrypts
  // to zeros.
  zero->multiplyScalar(0);
  EXPECT_TRUE(zero->isTransparent());
  EXPECT_EQ(zero->getChainIndex(), 2);
  EXPECT_LT(maxDiff(decrypted(*zero), std::vector<double>(512, 0.0)), 1e-9);

  auto acc = encrypted(accurateContext(), a, 3);
  double s = acc->getScale();
  // Scales by 8 with no change of chain index on the accurate context; the plain-scale context
  // asserts instead.
  acc->multiplyByOneWithScale(8.0);
  EXPECT_EQ(acc->getScale(), s * 8.0);
  EXPECT_EQ(acc->getChainIndex(), 3);
  EXPECT_LT(maxDiff(decrypted(*acc), a), 1e-4);
  EXPECT_THROW(encrypted(he, a, 3)->multiplyByOneWithScale(2.0), assert_error);
}

TEST(SealCkksCiphertextTest, otherBackendsAreRefused)
{
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(512, 4, 30, 10));
  auto mc = mock.createAbstractCipher();
  mock.getEncoder()->encodeEncrypt(*mc, 1.0, 2);
  std::vector<double> a = testValues(512);
  auto x = encrypted(plainScaleContext(), a, 2);
  // A mockup ciphertext fails the cast to the SEAL type, and x keeps its values.
  EXPECT_THROW(x->addRaw(*mc), std::bad_cast);
  EXPECT_THROW(x->multiply(*mc), std::bad_cast);
  EXPECT_LT(maxDiff(decrypted(*x), a), 1e-4);
}

TEST(SealCkksCiphertextTest, loweringTheChainIndex)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> a = testValues(512);
  auto x = encrypted(he, a, 3);
  try {
    // Raising from 3 to 5 and setting -1 are refused, while 3 to 3 is accepted and changes
    // nothing.
    x->setChainIndex(5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "can only set the chain index down the prime chain, and asked to go from 3 to 5");
  }
  try {
    x->setChainIndex(-1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot set the chain index below zero, and asked to set to -1");
  }
  x->setChainIndex(3);
  EXPECT_EQ(x->getChainIndex(), 3);
  x->setChainIndex(1);
  EXPECT_EQ(x->getChainIndex(), 1);
  // With plain scaling, lowering keeps the 2^30 scale.
  EXPECT_EQ(x->getScale(), std::pow(2.0, 30));
  EXPECT_LT(maxDiff(decrypted(*x), a), 1e-4);
  // The parms-id overload reaches chain index 0 as well.
  x->setChainIndex(he.getParmsId(0));
  EXPECT_EQ(x->getChainIndex(), 0);

  SealCkksContext& acc = accurateContext();
  auto y = encrypted(acc, a, 4);
  y->setChainIndex(1);
  EXPECT_EQ(y->getChainIndex(), 1);
  // On the accurate context, lowering takes the scale tabled for the new index, but a scale off
  // the table, 2^29 here, is kept.
  EXPECT_EQ(y->getScale(), acc.getAccurateScale(1));
  EXPECT_LT(maxDiff(decrypted(*y), a), 1e-4);
  auto z = encrypted(acc, a, 4);
  z->setScale(std::pow(2.0, 29));
  z->setChainIndex(2);
  EXPECT_EQ(z->getScale(), std::pow(2.0, 29));
}

TEST(SealCkksCiphertextTest, rotations)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> a = testValues(512);
  auto x = encrypted(he, a, 2);
  x->rotate(0);
  EXPECT_LT(maxDiff(decrypted(*x), a), 1e-4);
  for (int r : {1, -7, 100}) {
    auto y = encrypted(he, a, 2);
    y->rotate(r);
    std::vector<double> expected(512);
    for (int i = 0; i < 512; ++i)
      expected[i] = a[((i + r) % 512 + 512) % 512];
    EXPECT_LT(maxDiff(decrypted(*y), expected), 1e-4) << r;
  }

  // Custom steps 3 and -5: 3 is one step, 1 = 3 + 3 - 5 is composed.
  SealCkksContext& custom = customRotationContext();
  // Rotation 3 uses its key directly, while 1 is made as 3 + 3 - 5.
  for (int r : {3, 1}) {
    auto c = encrypted(custom, a, 2);
    c->rotate(r);
    std::vector<double> expected(512);
    for (int i = 0; i < 512; ++i)
      expected[i] = a[(i + r) % 512];
    EXPECT_LT(maxDiff(decrypted(*c), expected), 1e-4) << r;
  }
  // Step 4 alone cannot make a rotation by 1; the ciphertext stays.
  HeConfigRequirement fours = smallRequirement(1);
  fours.publicFunctions.rotate = CUSTOM_ROTATIONS;
  fours.publicFunctions.rotationSteps = {4};
  fours.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  auto byFour = makeContext(fours, false);
  auto f = encrypted(*byFour, a, 1);
  // Snapshot to show that the refused rotation leaves the data untouched.
  std::vector<uint64_t> before = f->getCiphertext().data_copy();
  try {
    f->rotate(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The used SealCKKSContext does not support the required rotation.");
  }
  EXPECT_EQ(f->getCiphertext().data_copy(), before);

  auto bare = std::make_shared<SealCkksCiphertext>(bareContext());
  try {
    bare->rotate(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext does not support rotations");
  }
}

TEST(SealCkksCiphertextTest, conjugation)
{
  SealCkksContext& he = customRotationContext();
  auto enc = he.getEncoder();
  auto c = he.createAbstractCipher();
  std::vector<std::complex<double>> z{{1, 2}, {-3, 0.5}};
  enc->encodeEncrypt(*c, z, 2);
  c->conjugate();
  auto d = enc->decryptDecodeComplex(*c);
  EXPECT_NEAR(std::abs(d[0] - std::conj(z[0])), 0, 1e-4);
  EXPECT_NEAR(std::abs(d[1] - std::conj(z[1])), 0, 1e-4);
}

TEST(SealCkksCiphertextTest, persistenceAndQueries)
{
  SealCkksContext& he = plainScaleContext();
  auto empty = std::make_shared<SealCkksCiphertext>(he);
  EXPECT_TRUE(empty->isEmpty());
  EXPECT_TRUE(empty->isTransparent());
  auto x = encrypted(he, testValues(512), 2);
  EXPECT_FALSE(x->isEmpty());
  EXPECT_FALSE(x->isTransparent());
  EXPECT_EQ(x->getEstimatedMemoryUsageBytes(), 512 * 3 * 16 * 2);
  // getSize is refused on this ciphertext type.
  EXPECT_THROW(x->getSize(), std::runtime_error);
  // Only chain index 0 is raised; the ciphertext stays as it was.
  EXPECT_THROW(x->remod(4), std::runtime_error);
  EXPECT_EQ(x->getChainIndex(), 2);

  std::stringstream s;
  std::streamoff written = x->save(s);
  SealCkksCiphertext y(he);
  // load must report the same byte count that save wrote.
  EXPECT_EQ(y.load(s), written);
  EXPECT_EQ(y.getCiphertext().parms_id(), x->getCiphertext().parms_id());
  EXPECT_EQ(y.getScale(), x->getScale());
  EXPECT_EQ(y.getCiphertext().data_copy(), x->getCiphertext().data_copy());

  // Bytes of another parameter set are refused and the ciphertext stays.
  std::stringstream other;
  // A context with 1024 slots gives ciphertext bytes under other parameters; loading them throws a
  // logic_error and y keeps its data.
  auto larger = makeContext(HeConfigRequirement::insecure(1024, 1, 30, 10), false);
  encrypted(*larger, testValues(1024), 1)->save(other);
  try {
    y.load(other);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ciphertext data is invalid");
  }
  EXPECT_EQ(y.getCiphertext().data_copy(), x->getCiphertext().data_copy());

  // Negating a clone must leave x and y unchanged.
  auto clone = x->doClone();
  clone->negate();
  EXPECT_EQ(y.getCiphertext().data_copy(), x->getCiphertext().data_copy());
}

TEST(SealCkksCiphertextTest, debugPrintLevels)
{
  SealCkksContext& he = plainScaleContext();
  auto x = encrypted(he, testValues(512), 2);
  std::ostringstream regular, detailed, extra;
  x->debugPrint("c", VERBOSITY_REGULAR, regular);
  // Regular verbosity omits the SEAL header, and detailed adds fields and the plaintext but not
  // the polynomials.
  EXPECT_EQ(regular.str().find("SEAL-CKKS Ciphertext"), std::string::npos);
  x->debugPrint("c", VERBOSITY_DETAILED, detailed);
  std::string d = detailed.str();
  EXPECT_NE(d.find("chain index         : 2\n"), std::string::npos);
  EXPECT_NE(d.find("size (polys)        : 2\n"), std::string::npos);
  EXPECT_NE(d.find("poly_modulus_degree_: 1024\n"), std::string::npos);
  EXPECT_NE(d.find("data_               : size=6144 capacity=2\n"), std::string::npos);
  EXPECT_NE(d.find("SEAL-CKKS Plaintext"), std::string::npos);
  EXPECT_EQ(d.find("ciphertext polynomials:"), std::string::npos);
  x->debugPrint("c", VERBOSITY_EXTRA_DETAILED, extra);
  std::string e = extra.str();
  // Extra detail prints coefficients 0 to 3 of each polynomial, skips to the last, 1023, and never
  // prints coefficient 4.
  EXPECT_NE(e.find("ciphertext polynomials: \nPoly[0]:\ncoef[0]="), std::string::npos);
  EXPECT_NE(e.find("coef[3]="), std::string::npos);
  EXPECT_EQ(e.find("coef[4]="), std::string::npos);
  EXPECT_NE(e.find(":\ncoef[1023]="), std::string::npos);

  PrintOptions saved = getPrintOptions();
  getPrintOptions().printEncryptedContent = true;
  getPrintOptions().numPrintedElements = 2;
  std::ostringstream raw;
  x->debugPrint("c", VERBOSITY_REGULAR, raw);
  // The options are restored right after printing, before any check, so later tests see the saved
  // ones even if this one fails.
  getPrintOptions() = saved;
  std::vector<uint64_t> data = x->getCiphertext().data_copy();
  std::ostringstream expected;
  // With two printed elements, the output shows the first two words and the last word.
  expected << "CIPHERTEXT [[" << data[0] << "," << data[1] << " ...  " << data.back() << "] ]";
  EXPECT_EQ(raw.str(), expected.str());
}

TEST(SealCkksCiphertextTest, timerSectionsOfMultiply)
{
  SealCkksContext& he = plainScaleContext();
  auto x = encrypted(he, testValues(512), 3);
  auto y = encrypted(he, testValues(512), 3);
  // find throws invalid_argument for a section not yet recorded, counted here as 0.
  auto count = [](const std::string& path) {
    try {
      return TilecryptTimer::top.find(path, "")->count;
    } catch (const std::invalid_argument&) {
      return int64_t{0};
    }
  };
  int64_t before = count("SealCkksCipher::multiply");
  int64_t rescaleRawBefore = count("SealCkksCipher::multiply.SEAL::rescaleRaw");
  x->multiply(*y);
  // The multiply section and its rescaleRaw subsection each grow by exactly one; the others are
  // only checked as at least one, since the timer tree is process-wide.
  EXPECT_EQ(count("SealCkksCipher::multiply"), before + 1);
  EXPECT_EQ(count("SealCkksCipher::multiply.SEAL::rescaleRaw"), rescaleRawBefore + 1);
  EXPECT_GE(count("SealCkksCipher::multiply.SEAL::multiply"), 1);
  EXPECT_GE(count("SealCkksCipher::multiply.SEAL::relinearize"), 1);
  EXPECT_GE(count("SealCkksCipher::multiply.SEAL::rescale"), 1);
}

} // namespace
} // namespace tilecrypt

namespace tilecrypt {
namespace {

using namespace sealtest;

// Runs eight ciphertexts on four OpenMP threads over one shared context, each thread touching only
// its own ciphertext. Exceptions are recorded in failed because they cannot leave the parallel
// loop.
TEST(SealCkksCiphertextTest, distinctCiphertextsFromManyThreads)
{
  SealCkksContext& he = accurateContext();
  const int count = 8;
  std::vector<std::vector<double>> values(count);
  std::vector<std::shared_ptr<SealCkksCiphertext>> cts(count);
  for (int i = 0; i < count; ++i) {
    values[i] = testValues(512, i);
    cts[i] = std::make_shared<SealCkksCiphertext>(he);
  }
  std::vector<int> failed(count, 0);
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < count; ++i) {
    try {
      auto enc = he.getEncoder();
      enc->encodeEncrypt(*cts[i], values[i], 4);
      auto other = cts[i]->doClone();
      cts[i]->multiply(*other);
      cts[i]->rotate(1);
      cts[i]->setChainIndex(1);
    } catch (...) {
      failed[i] = 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(failed[i], 0);
    std::vector<double> expected(512);
    for (int k = 0; k < 512; ++k)
      expected[k] = values[i][(k + 1) % 512] * values[i][(k + 1) % 512];
    EXPECT_EQ(cts[i]->getChainIndex(), 1);
    EXPECT_LT(maxDiff(he.getEncoder()->decryptDecodeDouble(*cts[i]), expected), 1e-3);
  }
}

} // namespace
} // namespace tilecrypt
