/*
 * Exercises the mockup bootstrap path of an 8-slot context with top chain index 6 that is
 * bootstrappable and bootstraps automatically; the tests expect its bootstrap target to be chain
 * index 4. Each test encrypts tiles through the fixture and then runs CTile operations or calls
 * the bootstrap evaluator directly. It then checks chain indexes, decrypted values and the
 * per-chain-index operation counts that the context's RunStats collects after
 * startOperationCountTrack. Error cases compare the exception messages that errorOf captures.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

using namespace tilecrypt;

namespace {

// Runs f and returns the message of any std::exception it throws, or an empty string when f
// returns normally; exceptions of other types pass through uncaught.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class MockupBootstrapTest : public ::testing::Test
{
protected:
  MockupContext he;

  void SetUp() override
  {
    // The arguments give 8 slots and a top chain index of 6, which leaves room above the default
    // bootstrap target of 4.
    HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.bootstrapConfig = BootstrapConfig();
    he.init(req);
    he.startOperationCountTrack();
  }

  CTile encrypt(const std::vector<double>& vals, int chainIndex)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, vals, chainIndex);
    return c;
  }

  // Counts one operation type at a single chain index; an operation is recorded at the chain index
  // where it ran.
  int count(RunStats::OperationType op, int ci) const
  {
    return he.getRunStats()->getOperationCount(op, ci);
  }
};

} // namespace

TEST_F(MockupBootstrapTest, BootstrapRestoresTheTargetChainIndex)
{
  CTile c = encrypt({1.5, -2}, 0);
  // From index 0 the bootstrap lands on the target 4, and it is counted at 4, not at 0.
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(Encoder(he).decryptDecodeDouble(c)[1], -2);
  EXPECT_EQ(count(RunStats::BOOTSTRAP, 4), 1);
  EXPECT_EQ(he.getRunStats()->getMaxChainIndex(), 4);
  EXPECT_EQ(he.getRunStats()->getMinChainIndex(), 0);

  CTile empty(he);
  EXPECT_EQ(errorOf([&] { empty.bootstrap(); }),
            "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  // The refused bootstrap on the empty tile must not add to the count.
  EXPECT_EQ(count(RunStats::BOOTSTRAP, 4), 1);
}

TEST_F(MockupBootstrapTest, ConfigurationMustMatchTheContext)
{
  BootstrapConfig cfg;
  cfg.targetChainIndex = 6;
  // A config whose target differs from the context's own target of 4 is rejected as soon as the
  // evaluator is built.
  EXPECT_EQ(errorOf([&] { MockupBootstrapEvaluator e(he, cfg); }),
            "The given BootstrapConfig specifies a target chain index of 6, "
            "while the target chain index of the given HE context is 4");
  cfg.targetChainIndex = 4;
  EXPECT_EQ(MockupBootstrapEvaluator(he, cfg).getTargetChainIndex(), 4);

  HeTraits t = he.getTraits();
  t.setSupportsCKKSBootstrapping(false);
  // With the CKKS bootstrapping trait turned off, building the evaluator fails an assertion
  // instead of throwing a message.
  he.imitateTraits(t);
  EXPECT_THROW(MockupBootstrapEvaluator(he, BootstrapConfig()), assert_error);
}

TEST_F(MockupBootstrapTest, BootstrapRealNeedsTheTrait)
{
  CTile a = encrypt({1}, 0);
  CTile b = encrypt({2}, 1);
  EXPECT_EQ(errorOf([&] { he.getBootstrapEvaluator().bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two "
            "ciphertexts at once");
  HeTraits t = he.getTraits();
  t.setSupportsBootstrapTwoCiphertexts(true);
  he.imitateTraits(t);
  // Once the trait is enabled, the pair is bootstrapped in a single call, which is counted once as
  // BOOTSTRAP_REAL at the target index.
  he.getBootstrapEvaluator().bootstrapReal(a, b);
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(b.getChainIndex(), 4);
  EXPECT_EQ(count(RunStats::BOOTSTRAP_REAL, 4), 1);
  EXPECT_EQ(errorOf([&] { he.getBootstrapEvaluator().bootstrapMockup(a); }),
            "bootstrapMockup not implemented");
}

TEST_F(MockupBootstrapTest, AutomaticBootstrappingBeforeMultiplication)
{
  CTile a = encrypt({2, 3}, 0);
  CTile b = encrypt({5, 7}, 0);
  // Both operands sit at index 0, below what a multiplication needs, so each is bootstrapped to 4
  // first. b itself stays at 0 because a copy of it is bootstrapped, as the single C_COPY at 0
  // shows. The product is then taken at 4 and rescaled to 3, giving 3 * 7 = 21 in slot 1.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 3);
  EXPECT_EQ(b.getChainIndex(), 0);
  EXPECT_EQ(Encoder(he).decryptDecodeDouble(a)[1], 21);
  EXPECT_EQ(count(RunStats::BOOTSTRAP, 4), 2);
  EXPECT_EQ(count(RunStats::C_COPY, 0), 1);
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW, 4), 1);
  EXPECT_EQ(count(RunStats::RELINEARIZE, 4), 1);
  EXPECT_EQ(count(RunStats::RESCALE_RAW, 4), 1);

  // A chain of squarings never runs out of depth.
  CTile c = encrypt({1.0001}, 2);
  for (int i = 0; i < 12; ++i)
    c.square();
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::SQUARE_RAW), 12);
  // Trace from index 2: two squarings reach 0, then three rounds of bootstrapping to 4 allow 4, 4
  // and 2 more squarings, 12 in total with 3 new bootstraps.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2 + 3);

  // Integer scalars take no bootstrap; others do at the minimal index.
  CTile d = encrypt({1}, 0);
  d.multiplyScalar(3.0);
  EXPECT_EQ(d.getChainIndex(), 0);
  d.multiplyScalar(2.5);
  // 2.5 forces a bootstrap from 0 to 4, and the multiplication then consumes one level, leaving 3.
  EXPECT_EQ(d.getChainIndex(), 3);
}

TEST_F(MockupBootstrapTest, ParallelTilesCountExactly)
{
  const int numTiles = 64;
  std::vector<CTile> tiles;
  for (int i = 0; i < numTiles; ++i)
    tiles.push_back(encrypt({double(i), 1}, i % 3));
  CTile factor = encrypt({2, 2}, 6);
  // Resets the counts so the 65 encryptions above are left out of the totals.
  he.startOperationCountTrack();

  // An exception may not leave an OpenMP parallel region, so the first one is kept here and
  // rethrown after the loop.
  std::exception_ptr error;
#pragma omp parallel for
  for (int i = 0; i < numTiles; ++i) {
    try {
      tiles[i].multiply(factor);
      tiles[i].rotate(1);
      tiles[i].add(factor);
    } catch (...) {
#pragma omp critical(mockupTestError)
      if (!error)
        error = std::current_exception();
    }
  }
  if (error)
    std::rethrow_exception(error);

  const RunStats& rs = *he.getRunStats();
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), numTiles);
  // Tiles at chain index 0 were bootstrapped first (22 of 64).
  EXPECT_EQ(rs.getOperationCount(RunStats::BOOTSTRAP), 22);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), numTiles);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), numTiles);
  // Each multiplication lowered a copy of the factor to the tile's level.
  EXPECT_EQ(rs.getOperationCount(RunStats::C_COPY), 2 * numTiles);
  // Tile i starts as {i, 1} and becomes {2i, 2} after the multiplication. Rotating left by 1 in 8
  // slots puts 2 in slot 0 and 2i in slot 7. Adding the factor {2, 2} then makes slot 0 equal 4
  // and leaves slot 7 at 2i.
  for (int i = 0; i < numTiles; ++i) {
    std::vector<double> v = Encoder(he).decryptDecodeDouble(tiles[i]);
    ASSERT_EQ(v[0], 4) << i;
    ASSERT_EQ(v[7], 2 * i) << i;
  }
}
