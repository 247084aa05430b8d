#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HeaanTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "math/bootstrap/heaan/HeaanBootstrapEvaluator.h"

namespace tilecrypt {
namespace {

using namespace heaantest;

// FX: 32 slots, depth 12, chain index 12 after bootstrapping, insecure.
HeConfigRequirement fxRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 10, 40, 10);
  req.bootstrappable = true;
  return req;
}

HeaanContext& fxContext()
{
  static std::shared_ptr<HeaanContext> he = makeContext(fxRequirement());
  return *he;
}

// On this tiny ring (N = 64, 42-bit scales) bootstrapped values keep about
// ten bits.
constexpr double kTolerance = 4e-3;

TEST(HeaanBootstrapTest, bootstrappableContextAndConfigurations)
{
  HeaanContext& he = fxContext();
  EXPECT_EQ(he.getParameterPresetStr(), "FX");
  EXPECT_TRUE(he.getBootstrappable());
  EXPECT_EQ(he.slotCount(), 32);
  EXPECT_EQ(he.getTopChainIndex(), 10);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 12);
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 3);
  EXPECT_EQ(he.getMaxAllowedBsValue(), 1.0);
  EXPECT_TRUE(he.getTraits().getSupportsCKKSBootstrapping());
  EXPECT_TRUE(he.getTraits().getSupportsBootstrapTwoCiphertexts());

  // A target chain index of -1 is completed; only the context's is taken.
  BootstrapConfig c;
  EXPECT_EQ(HeaanBootstrapEvaluator(he, c).getConfig().targetChainIndex, 12);
  c.targetChainIndex = 12;
  EXPECT_NO_THROW(HeaanBootstrapEvaluator(he, c));
  c.targetChainIndex = 11;
  expectError([&] { HeaanBootstrapEvaluator(he, c); },
              "The given BootstrapConfig specifies a target chain index of 11, while the target chain index of the "
              "given HeaanContext is 12");

  // Bootstrapping needs the default rotations; a depth of 3 or less is too
  // shallow.
  HeConfigRequirement custom = fxRequirement();
  custom.publicFunctions.rotate = CUSTOM_ROTATIONS;
  custom.publicFunctions.rotationSteps = {1};
  HeConfigRequirement shallow = fxRequirement();
  shallow.multiplicationDepth = 3;
  for (const HeConfigRequirement& r : {custom, shallow}) {
    HeaanContext ctx;
    EXPECT_FALSE(ctx.isConfigRequirementFeasible(r));
  }
  // The extended range needs an FV, FG or FX preset: FTb has none.
  HeaanContext probe;
  HeConfigRequirement ft(16384, 4, 36, 12, 128);
  ft.bootstrappable = true;
  ft.bootstrapConfig = BootstrapConfig();
  ft.bootstrapConfig->range = EXTENDED_RANGE;
  EXPECT_FALSE(probe.isConfigRequirementFeasible(ft));

  // FTb's 36-bit scale primes would lose bootstrapped values: refused before
  // any key is made, the context left uninitialised.
  ft.bootstrapConfig.reset();
  HeaanContext refused;
  EXPECT_THROW(refused.init(ft), std::runtime_error);
  EXPECT_FALSE(refused.isInitialized());
}

TEST(HeaanBootstrapTest, oneTwoRealAndExtendedRangeAgainstClearValues)
{
  HeaanContext& he = fxContext();
  Encoder enc(he);
  const int n = he.slotCount();
  CVec v = testValues(n);
  std::vector<double> re(n), im(n);
  for (int i = 0; i < n; ++i) {
    re[i] = v[i].real();
    im[i] = v[i].imag();
  }
  auto err = [&](const CTile& t, const std::vector<double>& want) {
    std::vector<double> got = enc.decryptDecodeDouble(t);
    double e = 0;
    for (int i = 0; i < n; ++i)
      e = std::max(e, std::abs(got[i] - want[i]));
    return e;
  };

  // The default configuration, through the tile: a real ciphertext with a
  // pending rescale and three polynomials is settled first.
  CTile a(he), b(he);
  enc.encodeEncrypt(a, re, 5);
  enc.encodeEncrypt(b, std::vector<double>(n, 1.0), 5);
  a.multiplyRaw(b);
  ASSERT_EQ(dynamic_cast<const HeaanCiphertext&>(a.getImpl()).getNumberRescalesNeeded(), 1);
  a.bootstrap();
  EXPECT_EQ(a.getChainIndex(), 12);
  EXPECT_LT(err(a, re), kTolerance);

  // Complex values survive when the configuration says so.
  BootstrapConfig complexConfig;
  complexConfig.supportComplexData = true;
  HeaanBootstrapEvaluator complexEval(he, complexConfig);
  CTile c(he);
  enc.encodeEncrypt(c, v, 3);
  complexEval.bootstrap(c);
  EXPECT_LT(maxDiff(enc.decryptDecodeComplex(c), v), kTolerance);

  // Two real ciphertexts together.
  HeaanBootstrapEvaluator eval(he, BootstrapConfig());
  CTile x(he), y(he);
  enc.encodeEncrypt(x, re, 4);
  enc.encodeEncrypt(y, im, 6);
  eval.bootstrapReal(x, y);
  EXPECT_EQ(x.getChainIndex(), 12);
  EXPECT_EQ(y.getChainIndex(), 12);
  EXPECT_LT(err(x, re), kTolerance);
  EXPECT_LT(err(y, im), kTolerance);

  // The extended range: values up to 2^8.
  BootstrapConfig extended;
  extended.range = EXTENDED_RANGE;
  HeaanBootstrapEvaluator extendedEval(he, extended);
  std::vector<double> big(n);
  for (int i = 0; i < n; ++i)
    big[i] = 150.0 * re[i];
  CTile e(he);
  enc.encodeEncrypt(e, big, 4);
  extendedEval.bootstrap(e);
  EXPECT_LT(err(e, big), 150 * kTolerance);

  // Refusals leave the tiles as they were.
  CTile empty(he), low(he);
  expectError([&] { eval.bootstrap(empty); }, "HeaanBootstrapEvaluator::bootstrap - ciphertext is empty.");
  expectError([&] { eval.bootstrapReal(x, empty); }, "HeaanBootstrapEvaluator::bootstrap - ciphertexts are empty.");
  enc.encodeEncrypt(low, re, 2);
  EXPECT_THROW(eval.bootstrap(low), std::invalid_argument);
  EXPECT_EQ(low.getChainIndex(), 2);
  EXPECT_LT(err(low, re), 1e-6);
}

TEST(HeaanBootstrapTest, savedBootstrappableContextsBootstrap)
{
  HeaanContext& he = fxContext();
  std::stringstream ctxStream, keyStream;
  he.save(ctxStream);
  he.saveSecretKey(keyStream, true);
  std::shared_ptr<HeContext> loaded = loadHeContext(ctxStream);
  loaded->loadSecretKey(keyStream, true);
  EXPECT_TRUE(loaded->getBootstrappable());
  EXPECT_EQ(loaded->getChainIndexAfterBootstrapping(), 12);
  Encoder enc(*loaded);
  std::vector<double> v(loaded->slotCount(), -0.375);
  CTile t(*loaded);
  enc.encodeEncrypt(t, v, 3);
  t.bootstrap();
  EXPECT_EQ(t.getChainIndex(), 12);
  std::vector<double> got = enc.decryptDecodeDouble(t);
  for (double g : got)
    EXPECT_NEAR(g, -0.375, kTolerance);
}

} // namespace
} // namespace tilecrypt
