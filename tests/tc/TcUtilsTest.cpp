// Simulation requirement and the tile-tensor utilities of the encrypted
// layers: bootstrapping decisions, gradient reduction, comparison with an
// expected result, prints, packing and matrix products (on SEAL CKKS, with
// the plaintext path run on a context without the secret key).

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/SimulatorUtils.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;

namespace {

/// Top chain index 10; with bootstrapping, back to 7 from 3 up.
std::shared_ptr<MockupContext> mockup(bool automaticBootstrapping)
{
  // Insecure mockup with 64 slots and top chain index 10, set for bootstrapping back to index 7,
  // allowed from index 3 upward.
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = automaticBootstrapping;
  BootstrapConfig bs;
  bs.targetChainIndex = 7;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  he->init(req);
  return he;
}

// Returns the message of an assert_error thrown by f, or an empty string; other exceptions
// propagate.
std::string assertionOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

TensorDimensionMapping identity(int order)
{
  // Maps each logical dimension i to tile dimension i.
  std::vector<std::optional<int>> m;
  for (int i = 0; i < order; ++i)
    m.push_back(i);
  return TensorDimensionMapping(m);
}

// Tile sizes, with the logical sizes stored as the original sizes.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init(shape, vals, false);
  return t;
}

/// 512 slots, depth 10, insecure.
SealCkksContext& sealContext()
{
  // Built on the first call and reused by every test in the process, so key generation runs once.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(512, 10, 40, 10));
    return c;
  }();
  return *he;
}

// Moves a saveable object into another context by saving it to a stream and loading it there; the
// result is null if the loaded object is not a T.
template <typename T>
std::shared_ptr<T> moveTo(const HeContext& he, const Saveable& s)
{
  std::stringstream stream;
  s.save(stream);
  return std::dynamic_pointer_cast<T>(Saveable::load(he, stream));
}

} // namespace

TEST(TcUtilsTest, ConfigRequirementForSimulation)
{
  auto he = mockup(true);
  ASSERT_EQ(he->getTopChainIndex(), 10);
  ASSERT_EQ(he->getChainIndexAfterBootstrapping(), 7);
  ASSERT_EQ(he->getMinChainIndexForBootstrapping(), 3);

  // Base index 7 without bootstrapping gives depth 103, security level 0, unset precisions, the
  // context's slot count and no bootstrap settings.
  HeConfigRequirement r = SimulatorUtils::createConfigRequirement(*he, 7, false, false, -1);
  EXPECT_EQ(r.multiplicationDepth, 103);
  EXPECT_EQ(r.securityLevel, 0);
  EXPECT_EQ(r.fractionalPartPrecision, -1);
  EXPECT_EQ(r.integerPartPrecision, -1);
  EXPECT_EQ(r.numSlots, he->slotCount());
  EXPECT_FALSE(r.bootstrappable);
  EXPECT_FALSE(r.automaticBootstrapping);
  EXPECT_FALSE(r.bootstrapConfig.has_value());
  // With the fourth argument true the depth is the context's 10.
  EXPECT_EQ(SimulatorUtils::createConfigRequirement(*he, 7, false, true, -1).multiplicationDepth, 10);
  // A positive last argument replaces the slot count, here 16.
  EXPECT_EQ(SimulatorUtils::createConfigRequirement(*he, 7, false, true, 16).numSlots, 16);

  // From either the top index or the post-bootstrapping index, bootstrapping copies the context's
  // settings: targets 7 and 3.
  for (int base : {10, 7}) {
    r = SimulatorUtils::createConfigRequirement(*he, base, true, true, -1);
    EXPECT_EQ(r.multiplicationDepth, 10);
    EXPECT_TRUE(r.bootstrappable);
    EXPECT_TRUE(r.automaticBootstrapping);
    ASSERT_TRUE(r.bootstrapConfig.has_value());
    EXPECT_EQ(r.bootstrapConfig->targetChainIndex, 7);
    EXPECT_EQ(r.bootstrapConfig->minChainIndexForBootstrapping, 3);
  }
  EmptyContext empty;
  // An EmptyContext initialized from the requirement reports the same top index, 10.
  empty.init(r);
  EXPECT_EQ(empty.getTopChainIndex(), 10);

  // Base 5 is neither the top index nor 7, so it fails the assertion.
  EXPECT_NE(assertionOf([&] { SimulatorUtils::createConfigRequirement(*he, 5, true, true); })
              .find("baseChainIndex == he.getTopChainIndex() || baseChainIndex == "
                    "he.getChainIndexAfterBootstrapping()"),
            std::string::npos);
  // Bootstrapping with the fourth argument false fails an assertion whose text names
  // depthFromContext.
  EXPECT_NE(assertionOf([&] { SimulatorUtils::createConfigRequirement(*he, 10, true, false); })
              .find("depthFromContext"),
            std::string::npos);
  // Base 11 is above the top index 10, so the gap is negative.
  EXPECT_NE(assertionOf([&] { SimulatorUtils::createConfigRequirement(*he, 11, false, false); })
              .find("gap >= 0"),
            std::string::npos);
}

TEST(TcUtilsTest, BootstrapDecisions)
{
  struct Case
  {
    bool automatic;
    int chainIndex;
    int needed; // 0 no, 1 yes, -1 throws
  };
  // Minimal chain index 3, an operation of 2 levels.
  const std::vector<Case> cases = {{true, 5, 0}, {true, 4, 1}, {true, 3, 1}, {true, 2, -1},
                                   {false, 4, 0}, {false, 0, 0}};
  for (const Case& k : cases) {
    auto he = mockup(k.automatic);
    CTileTensor c(*he);
    TTEncoder(*he).encodeEncrypt(c, shapeOf({64}, {64}), DoubleTensor({64}), k.chainIndex);
    if (k.needed < 0) {
      try {
        TensorCircuitUtils::isBootstrapNeeded(c, 2);
        ADD_FAILURE();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Tile tensor's chain index is too low :2");
      }
      continue;
    }
    EXPECT_EQ(TensorCircuitUtils::isBootstrapNeeded(c, 2), k.needed == 1) << k.chainIndex;
    // bootstrapIfNeeded returns the same pointer when nothing is needed; otherwise a new tensor at
    // index 7, leaving the shared input at its index.
    auto shared = std::make_shared<const CTileTensor>(c);
    auto res = TensorCircuitUtils::bootstrapIfNeeded(shared, 2, false);
    EXPECT_EQ(res == shared, k.needed == 0);
    EXPECT_EQ(shared->getChainIndex(), k.chainIndex);
    EXPECT_EQ(res->getChainIndex(), k.needed == 1 ? 7 : k.chainIndex);
    // The in-place form changes c itself to index 7 when needed.
    TensorCircuitUtils::bootstrapIfNeededInPlace(c, 2, false);
    EXPECT_EQ(c.getChainIndex(), k.needed == 1 ? 7 : k.chainIndex);
  }
}

TEST(TcUtilsTest, ReduceSumToShape)
{
  auto he = mockup(false);
  const TTEncoder enc(*he);
  std::vector<double> vals(20);
  for (int i = 0; i < 20; ++i)
    vals[i] = i;
  const TTShape target = shapeOf({4, 16}, {1, 5});
  // Output sizes (4, 5) summed over the first dimension.
  CTileTensor g(*he);
  enc.encodeEncrypt(g, shapeOf({4, 16}, {4, 5}), tensorOf({4, 5}, vals));
  TensorCircuitUtils::reduceSumToShape(g, target, {4, 5});
  DoubleTensor r = enc.decryptDecodeDouble(g);
  ASSERT_EQ(r.getShape(), (std::vector<int>{1, 5}));
  for (int j = 0; j < 5; ++j)
    EXPECT_NEAR(r.at(0, j), 30 + 4 * j, 1e-9);
  // Already of size 1: the output repeated it 4 times; without output sizes
  // no factor.
  for (bool withSizes : {true, false}) {
    CTileTensor one(*he);
    enc.encodeEncrypt(one, target, tensorOf({1, 5}, {1, 2, 3, 4, 5}));
    TensorCircuitUtils::reduceSumToShape(one, target, withSizes ? std::vector<int>{4, 5}
                                                                : std::vector<int>{});
    r = enc.decryptDecodeDouble(one);
    for (int j = 0; j < 5; ++j)
      EXPECT_NEAR(r.at(0, j), (withSizes ? 4 : 1) * (j + 1), 1e-9);
  }
  CTileTensor flat(*he);
  enc.encodeEncrypt(flat, shapeOf({64}, {20}), DoubleTensor({20}));
  // A rank-1 tensor against a rank-2 target fails the rank assertion.
  EXPECT_NE(assertionOf([&] { TensorCircuitUtils::reduceSumToShape(flat, target, {}); })
              .find("currentShape.getNumDims() == shape.getNumDims()"),
            std::string::npos);
}

TEST(TcUtilsTest, CompareWithExpected)
{
  SealCkksContext& he = sealContext();
  const TensorDimensionMapping map = identity(2);
  const TTShape shape = shapeOf({16, 32}, {1, 5});
  // A (1, 5) result against a (3, 5) expectation: the row is repeated.
  const DoubleTensor row = tensorOf({1, 5}, {1, 2, 3, 4, 5});
  // Packed with chain index -1; the (1, 5) result is compared against each row of the (3, 5)
  // expectation.
  CTileTensor res = TensorCircuitUtils::packLogicalTensor(he, row, shape, map, -1);
  DoubleTensor rows = tensorOf({3, 5}, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5});
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(res, map, 1, rows, 1e-4, false));

  // 40% off with a large absolute error fails, naming both errors.
  DoubleTensor off = rows;
  // 5 / 0.59 is about 8.47, so the difference 3.47 is about 41% of it; in row-major order (2, 4)
  // is index 2*5 + 4 = 14.
  off.at(2, 4) = 5 / 0.59; // 41% off
  try {
    TensorCircuitUtils::compareWithExpected(res, map, 1, off, 1e-2, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.find("The FHE output is too far from the expected output"), 0u);
    EXPECT_NE(m.find("at index 14"), std::string::npos) << m;
    EXPECT_NE(m.find("absolute difference of 3.47"), std::string::npos) << m;
    EXPECT_NE(m.find("(allowed 0.01) and a relative error of 0.4"), std::string::npos) << m;
  }
  // A large value with a tiny relative error passes a small absolute bound.
  const DoubleTensor big = tensorOf({1, 5}, {1e6, 2e6, 3e6, 4e6, 5e6});
  CTileTensor bigRes = TensorCircuitUtils::packLogicalTensor(he, big, shape, map, -1);
  DoubleTensor nearBig = big;
  // 1e6 + 1 differs by 1 in absolute terms but only 1e-6 relatively, so a 1e-3 bound still passes.
  nearBig.at(0, 0) += 1; // relative 1e-6
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(bigRes, map, 1, nearBig, 1e-3, false));

  // Scale: the packed values are divided by it; verbose output has 10 digits.
  CTileTensor scaled = TensorCircuitUtils::packLogicalTensor(he, row, shape, map, -1);
  DoubleTensor quarter = row;
  quarter.multiplyScalar(0.25);
  testing::internal::CaptureStdout();
  // With verbose output the title comes first, followed by the MSE line.
  TensorCircuitUtils::compareWithExpected(scaled, map, 4, quarter, 1e-4, true, "T");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("T:\nComparison with plain MSE="), 0u) << out;
  // The verbose comparison leaves std::cout at 10 significant digits, which the probe copies; the
  // precision is set back to 6 for later output.
  std::ostringstream probe;
  probe.copyfmt(std::cout);
  probe << 1.0 / 3;
  EXPECT_EQ(probe.str(), "0.3333333333");
  std::cout.precision(6);
}

TEST(TcUtilsTest, Prints)
{
  testing::internal::CaptureStdout();
  // A null mapping and scale -1 print as unknown.
  TensorCircuitUtils::printTensorMetadata("Title", nullptr, shapeOf({4, 16}, {1, 5}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Title: TT-Mapping=unknown scale=unknown\n");

  auto he = mockup(false);
  TensorCircuit c{TensorCircuitConfig()};
  c.setHeContext(*he);
  auto in = c.addNode(INPUT_NODE, {});
  auto node = c.addNode(MUL_UNARY_NODE, {in});
  CTileTensor t(*he);
  TTEncoder(*he).encodeEncrypt(t, shapeOf({4, 16}, {1, 5}), DoubleTensor({1, 5}));
  const std::vector<std::shared_ptr<const CTileTensor>> inputs = {
    std::make_shared<const CTileTensor>(t)};
  // Not verbose, or verbose without HE weights: nothing.
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printNodeInputsInfo(*node, inputs, false);
  TensorCircuitUtils::printOutputInfo(*node, t, false);
  c.config.verbosity = 4;
  TensorCircuitUtils::printNodeWeightsInfo(*node);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Verbose: an input node without mapping and a weight without layout or
  // scale show "unknown"; nothing fails.
  node->heWeights.push_back(std::make_shared<CTileTensor>(t));
  in->outputMetadata.scaleFactor = 2;
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printNodeInputsInfo(*node, inputs, true);
  TensorCircuitUtils::printNodeWeightsInfo(*node);
  TensorCircuitUtils::printOutputInfo(*node, t, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("1 Inputs gradients:"), std::string::npos) << out;
  EXPECT_NE(out.find("   From 0"), std::string::npos) << out;
  EXPECT_NE(out.find("       Mapping:: TT-Mapping=unknown scale=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 Weight tensors:"), std::string::npos) << out;
  EXPECT_NE(out.find("       Mapping:: TT-Mapping=unknown scale=unknown\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   Output gradient"), std::string::npos) << out;
}

TEST(TcUtilsTest, MatrixProductsWithoutDecrypting)
{
  SealCkksContext& he = sealContext();
  // A context with the evaluation keys but no secret key.
  std::stringstream publicForm;
  // Saving only the public functions gives a stream with the evaluation keys but no secret key.
  he.save(publicForm, he.getPublicFunctions());
  // An insecure test context: loaded with the minimum level lowered.
  std::shared_ptr<HeContext> noKey = loadHeContext(publicForm, 0);
  ASSERT_FALSE(noKey->hasSecretKey());

  const TensorDimensionMapping map = identity(3);
  const TTShape shape = shapeOf({4, 4, 32}, {4, 4, 3});
  DoubleTensor av({4, 4, 3});
  DoubleTensor bv({4, 4, 3});
  av.initRandom(-1, 1, 0);
  bv.initRandom(-2, 2, 0);
  // Packed at chain index 9; extracting with scale 1 returns element 5 within 1e-6.
  const CTileTensor a = TensorCircuitUtils::packLogicalTensor(he, av, shape, map, 9);
  EXPECT_EQ(a.getChainIndex(), 9);
  EXPECT_LT(std::abs(TensorCircuitUtils::extractLogicalTensor(a, map, 1).getFlattened(true)[5] -
                     av.getFlattened(true)[5]),
            1e-6);
  // The product is computed on the keyless copy, so no decryption is possible during it.
  auto aNoKey = moveTo<CTileTensor>(*noKey, a);

  // b x a, block by block along the last dimension.
  auto expected = [&](int i, int j, int x) {
    double s = 0;
    for (int k = 0; k < 4; ++k)
      s += bv.at(i, k, x) * av.at(k, j, x);
    return s;
  };
  // b is either encrypted or only encoded, both at chain index 9 in the keyless context.
  for (bool encryptedB : {true, false}) {
    std::shared_ptr<TileTensor> b;
    if (encryptedB) {
      b = std::make_shared<CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*noKey, bv, shape, map, 9));
    } else {
      auto p = std::make_shared<PTileTensor>(*noKey);
      TTEncoder(*noKey).encode(*p, shape, bv, 9);
      b = p;
    }
    const CTileTensor prod = TensorCircuitUtils::matrixMultiplication(*aNoKey, map, *b, map);
    // The product uses at least one level.
    EXPECT_LT(prod.getChainIndex(), 9);
    // Moved back to the context with the secret key so it can be decrypted and checked.
    auto back = moveTo<CTileTensor>(he, prod);
    const DoubleTensor p = TensorCircuitUtils::extractLogicalTensor(*back, map, 1);
    ASSERT_EQ(p.getShape(), (std::vector<int>{4, 4, 3}));
    double err = 0;
    for (int x = 0; x < 3; ++x)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          err = std::max(err, std::abs(p.at(i, j, x) - expected(i, j, x)));
    EXPECT_LT(err, 1e-3) << (encryptedB ? "encrypted b" : "plaintext b");
  }
}
