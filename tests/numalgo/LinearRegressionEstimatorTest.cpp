/*
 * Tests LinearRegressionEstimator on the mockup context. The simple fit takes sample rows (x, y)
 * packed with packDoubleTensor and added as inputs; the multiple fit takes a feature tensor and a
 * response tensor. Coefficients are checked against fixed reference values and against
 * leastSquares in double. The estimator's settings drive the interval of an approximate inverse:
 * getSxxBounds derives it from the declared distribution of x, and a verbose run decrypts
 * intermediates and refuses values outside it. Other tests cover the 44-byte save format, refusals
 * of bad settings and shapes, and the simulated-data generators' determinism and statistics.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "NumAlgoTestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::numalgo_test;

namespace {

using Inputs = std::vector<std::shared_ptr<const CTileTensor>>;

// Wraps the estimator's own static packing so that a plain tensor can be handed to addInput or to
// the fits.
std::shared_ptr<const CTileTensor> pack(const HeContext& he,
                                        const DoubleTensor& t)
{
  auto c = std::make_shared<CTileTensor>(he);
  LinearRegressionEstimator::packDoubleTensor(*c, t);
  return c;
}

// Decrypts the whole tensor and returns its first element.
double firstValue(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).data()[0];
}

DoubleTensor rows(const std::vector<std::vector<double>>& m)
{
  // m must be non-empty, with every row as long as the first.
  DoubleTensor t({static_cast<int>(m.size()), static_cast<int>(m[0].size())});
  t.init(m);
  return t;
}

/// Columns 0 (x) and 1 (y) of a simple-fit data set as a feature matrix and
/// a response.
std::pair<DoubleTensor, DoubleTensor> split(const DoubleTensor& xy)
{
  const int n = xy.getDimSize(0);
  DoubleTensor x({n, 1});
  DoubleTensor y({n, 1});
  // Column 0 becomes the n x 1 feature matrix and column 1 the n x 1 response.
  for (int s = 0; s < n; ++s) {
    x.at(s, 0) = xy.at(s, 0);
    y.at(s, 0) = xy.at(s, 1);
  }
  return {x, y};
}

std::string bytesOf(const LinearRegressionEstimator& e)
{
  std::ostringstream out;
  // 44 bytes = two int32 values (8) + four doubles (32) + one int32 (4).
  EXPECT_EQ(e.save(out), 44);
  return out.str();
}

} // namespace

TEST(LinearRegressionEstimatorTest, SavedSettings)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  std::string want;
  // Appends the value's raw bytes in host order, mirroring what save writes.
  auto put = [&](const auto& v) {
    char b[sizeof(v)];
    std::memcpy(b, &v, sizeof(v));
    want.append(b, sizeof(v));
  };
  // This is the expected default record. Its last int32 is the inverse precision of 5, as the
  // final check in this test confirms.
  put(int32_t(0));
  put(int32_t(1));
  for (double v : {0.0, 1.0, 0.0, 1.0})
    put(v);
  put(int32_t(5));
  EXPECT_EQ(bytesOf(e), want);

  LinearRegressionEstimator f(*he);
  f.verbosity = VERBOSITY_DETAILED;
  f.distributionX = LR_NORMAL_DISTRIBUTION;
  f.minX = -2;
  f.maxX = 3;
  f.meanX = 0.5;
  f.stdX = 1.5;
  f.setInverseApproximationPrecision(9);
  // Every setting of f is non-default. Loading f's record into e and saving e again must reproduce
  // the same bytes.
  const std::string saved = bytesOf(f);
  std::istringstream in(saved);
  EXPECT_EQ(e.load(in), 44);
  EXPECT_EQ(bytesOf(e), saved);

  // A short stream, and an iteration count out of range, change nothing.
  LinearRegressionEstimator g(*he);
  // 30 bytes stop inside the doubles. load throws, and g still saves the default record, so no
  // field is changed by the partial read.
  std::istringstream shortIn(saved.substr(0, 30));
  EXPECT_THROW(g.load(shortIn), std::runtime_error);
  EXPECT_EQ(bytesOf(g), want);
  std::string huge = saved;
  const int32_t big = 1 << 30;
  // Offset 40 = 4 + 4 + 4*8 is the trailing int32, the precision; 2^30 there is refused as out of
  // range.
  std::memcpy(&huge[40], &big, 4);
  std::istringstream hugeIn(huge);
  EXPECT_THROW(g.load(hugeIn), std::runtime_error);
  EXPECT_EQ(bytesOf(g), want);
  // A negative precision is refused, and the earlier value of 5 stays.
  EXPECT_THROW(g.setInverseApproximationPrecision(-1), std::invalid_argument);
  EXPECT_EQ(g.inverseApproximationPrecision, 5);
}

TEST(LinearRegressionEstimatorTest, InverseBounds)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  e.distributionX = LR_NORMAL_DISTRIBUTION;
  e.stdX = 1;
  // With normal x and stdX 1, a single sample gives the empty interval (0, 0) and 51 samples give
  // (20, 80).
  EXPECT_EQ(e.getSxxBounds(1), std::make_pair(0.0, 0.0));
  EXPECT_EQ(e.getSxxBounds(51), std::make_pair(20.0, 80.0));
  e.distributionX = LR_UNKNOWN_DISTRIBUTION;
  e.minX = -1;
  e.maxX = 1;
  // For an unknown distribution, only minX and maxX in [-1, 1] and the count of 100 shape the
  // interval (0, 100).
  EXPECT_EQ(e.getSxxBounds(100), std::make_pair(0.0, 100.0));
  e.distributionX = LR_UNIFORM_DISTRIBUTION;
  e.minX = 0;
  e.maxX = 6;
  // m = 180 * 36 / 12 = 540, s = sqrt(180 * 6^4 / 180) = 36.
  const auto u = e.getSxxBounds(180);
  // The interval is m ± 3s: 3 * 36 = 108.
  EXPECT_NEAR(u.first, 540 - 108, 1e-9);
  EXPECT_NEAR(u.second, 540 + 108, 1e-9);
}

// Against numpy.polyfit([0.3, 0.5, 0.9, 1.4, 2.0], [1.0, 1.6, 2.1, 3.2, 4.4],
// 1), with the samples split over two inputs.
TEST(LinearRegressionEstimatorTest, SimpleFitKnownData)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  e.distributionX = LR_UNKNOWN_DISTRIBUTION;
  e.minX = 0;
  e.maxX = 2;
  // The five samples are split 3 + 2 over two inputs, and the fit sums over all added inputs.
  e.addInput(pack(*he, rows({{0.3, 1.0}, {0.5, 1.6}, {0.9, 2.1}})));
  e.addInput(pack(*he, rows({{1.4, 3.2}, {2.0, 4.4}})));
  // Under the unknown distribution, minX and maxX of 0 and 2 bound the sum of squares of x.
  e.fitSimpleLinearRegression();
  EXPECT_NEAR(firstValue(e.getPhi1()), 1.95178197, 1e-7);
  EXPECT_NEAR(firstValue(e.getPhi0()), 0.46918239, 1e-7);
  std::ostringstream out;
  e.debugPrint("fit", VERBOSITY_REGULAR, out);
  // The debug output starts with the title line directly followed by phi0.
  EXPECT_EQ(out.str().rfind("LinearRegressionEstimator fit:\nphi0=", 0), 0u);
  EXPECT_NE(out.str().find("\nphi1="), std::string::npos);
}

// Simulated data over several tiles, uniform and normal x, against the same
// fit in double.
TEST(LinearRegressionEstimatorTest, SimpleFitSimulatedData)
{
  auto he = makeMockup();
  struct Case
  {
    LRDistribution dist;
    DoubleTensor data;
  };
  // The generator arguments are intercept, slope, two parameters of x, sample count and seed; 150
  // samples spill over several tiles.
  const std::vector<Case> cases = {
    {LR_UNIFORM_DISTRIBUTION,
     LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(
       1.5, -0.7, 0, 1, 150, 42)},
    {LR_NORMAL_DISTRIBUTION,
     LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(
       -2, 3, 0, 1, 150, 43)},
  };
  for (const Case& c : cases) {
    LinearRegressionEstimator e(*he);
    e.distributionX = c.dist;
    e.addInput(pack(*he, c.data));
    e.fitSimpleLinearRegression();
    const auto [x, y] = split(c.data);
    // leastSquares returns the intercept first and then the slope, matching phi0 and phi1.
    const std::vector<double> want = leastSquares(x, y);
    EXPECT_NEAR(firstValue(e.getPhi0()), want[0], 1e-6) << c.dist;
    EXPECT_NEAR(firstValue(e.getPhi1()), want[1], 1e-6) << c.dist;
  }
}

TEST(LinearRegressionEstimatorTest, SimpleFitRefusals)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  // Fitting before any addInput fails its assertion.
  EXPECT_NE(errorOf([&] { e.fitSimpleLinearRegression(); })
              .find("Assertion failed: inputs.size() > 0"),
            std::string::npos);

  EXPECT_EQ(errorOf([&] { e.addInput(pack(*he, DoubleTensor({10, 3}))); }),
            "expecting input tensor to be of shape [samples/slotCount, 2/1]");

  // One sample has no slope: the normal bounds are [0, 0].
  e.distributionX = LR_NORMAL_DISTRIBUTION;
  // One sample under the normal distribution gives the (0, 0) interval shown in InverseBounds,
  // which the fit refuses. The next refusals are stdX = 0 and a uniform range with minX equal to
  // maxX.
  e.addInput(pack(*he, rows({{1, 2}})));
  EXPECT_THROW(e.fitSimpleLinearRegression(), std::invalid_argument);
  e.addInput(pack(*he, rows({{2, 3}})));
  e.stdX = 0;
  EXPECT_THROW(e.fitSimpleLinearRegression(), std::invalid_argument);
  e.distributionX = LR_UNIFORM_DISTRIBUTION;
  e.minX = 1;
  e.maxX = 1;
  EXPECT_THROW(e.fitSimpleLinearRegression(), std::invalid_argument);
  // None of the refused fits wrote phi1.
  EXPECT_FALSE(e.getPhi1().getShape().getNumDims() > 0);
}

// x declared uniform in [0, 1] but spread over [0, 10]: the sum of squares
// lies far above the interval of the inverse. A plain run cannot notice; a
// debugging run decrypts it, refuses and keeps the earlier coefficients.
TEST(LinearRegressionEstimatorTest, SumOfSquaresOutsideTheDeclaredRange)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  const DoubleTensor data =
    LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(1, 2, 0, 10,
                                                                 60, 1);
  e.addInput(pack(*he, data));
  e.fitSimpleLinearRegression();
  const double silentlyWrong = firstValue(e.getPhi1());
  // The plain run ends with a slope more than 0.1 from the double fit, and nothing signals it.
  EXPECT_GT(std::abs(silentlyWrong - leastSquares(split(data).first,
                                                  split(data).second)[1]),
            0.1);

  // At VERBOSITY_LOW the fit decrypts the sum of squares and throws. Output is captured, and phi1
  // must still equal the earlier value bit for bit.
  e.verbosity = VERBOSITY_LOW;
  testing::internal::CaptureStdout();
  const std::string msg = errorOf([&] { e.fitSimpleLinearRegression(); });
  testing::internal::GetCapturedStdout();
  EXPECT_NE(msg.find("lies outside"), std::string::npos) << msg;
  EXPECT_EQ(firstValue(e.getPhi1()), silentlyWrong);
}

// Against numpy.linalg.lstsq of a fixed data set with an intercept column.
TEST(LinearRegressionEstimatorTest, MultipleFitKnownData)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  e.setInverseApproximationPrecision(8);
  // No coefficients exist before a multiple fit.
  EXPECT_TRUE(e.decryptDecodePhi().empty());
  const DoubleTensor x =
    rows({{0.2, 1.0}, {1.8, -0.6}, {0.8, 1.6}, {-1.2, 0.4}, {0.6, -1.8},
          {-0.4, -0.8}, {1.4, 1.2}, {-1.6, 0.2}});
  const DoubleTensor y =
    rows({{2.1}, {4.6}, {1.3}, {-0.7}, {4.1}, {1.9}, {2.9}, {-2.0}});
  Inputs in;
  // encodeEncrypt appends one ciphertext for x and one for y. The fit then yields three
  // coefficients: the intercept and one per column of x.
  e.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x),
                       std::make_shared<DoubleTensor>(y)});
  ASSERT_EQ(in.size(), 2u);
  e.fitMultipleLinearRegression(in);
  const std::vector<double> phi = e.decryptDecodePhi();
  const std::vector<double> want = {1.55720977, 1.6785843, -0.78617749};
  ASSERT_EQ(phi.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(phi[i], want[i], 1e-7) << i;
}

// Simulated data with three features over several tiles against the same fit
// in double.
TEST(LinearRegressionEstimatorTest, MultipleFitSimulatedData)
{
  auto he = makeMockup();
  DoubleTensor x, y;
  // phi has four entries, so x gets three features drawn with mean 0 and standard deviation 1; 0.1
  // is the noise level and 9 the seed.
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    x, y, {0.5, 1.0, -2.0, 0.25}, 0, 1, 150, 0.1, 9);
  EXPECT_EQ(x.getShape(), std::vector<int>({150, 3}));
  EXPECT_EQ(y.getShape(), std::vector<int>({150, 1}));
  LinearRegressionEstimator e(*he);
  e.setInverseApproximationPrecision(10);
  e.fitMultipleLinearRegression({pack(*he, x), pack(*he, y)});
  const std::vector<double> phi = e.decryptDecodePhi();
  // The reference vector has the intercept first, then one weight per feature, in the same order
  // as phi.
  const std::vector<double> want = leastSquares(x, y);
  ASSERT_EQ(phi.size(), 4u);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(phi[i], want[i], 1e-6) << i;
  // The coefficient tensors have the layout of an input column, the value in
  // every slot.
  EXPECT_EQ(e.getPhi()[2].getShape().getOriginalSizes(true),
            std::vector<int>({he->slotCount(), 1}));
}

// Features of standard deviation 3 give a covariance determinant of about
// 81, far above the solver's interval: a debugging run refuses the fit.
TEST(LinearRegressionEstimatorTest, MultipleFitOutsideTheSolverDomain)
{
  auto he = makeMockup();
  DoubleTensor x, y;
  // Three phi entries give two features of standard deviation 3 over 60 samples.
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    x, y, {0.5, 1.0, -2.0}, 0, 3, 60, 0.1, 2);
  LinearRegressionEstimator e(*he);
  e.verbosity = VERBOSITY_LOW;
  testing::internal::CaptureStdout();
  const std::string msg = errorOf(
    [&] { e.fitMultipleLinearRegression({pack(*he, x), pack(*he, y)}); });
  testing::internal::GetCapturedStdout();
  // The refusal comes from the solver's det(A)^2 check, and no coefficients are kept.
  EXPECT_NE(msg.find("det(A)^2"), std::string::npos) << msg;
  EXPECT_TRUE(e.decryptDecodePhi().empty());
}

TEST(LinearRegressionEstimatorTest, MultipleFitRefusals)
{
  auto he = makeMockup();
  LinearRegressionEstimator e(*he);
  // Zero-filled tensors of 100 samples are enough, since each case fails on its shape before any
  // fitting.
  const auto x = pack(*he, DoubleTensor({100, 2}));
  const auto y = pack(*he, DoubleTensor({100, 1}));
  EXPECT_EQ(errorOf([&] { e.fitMultipleLinearRegression({x, y, y}); }),
            "LinearRegression fit failed. Exactly two inputs were expected. 3 "
            "inputs are received.");
  EXPECT_EQ(errorOf([&] {
              e.fitMultipleLinearRegression({x, pack(*he, DoubleTensor({90, 1}))});
            }),
            "LinearRegression fit failed due to unmatching number of samples "
            "between xTrain and yTrain. xTrain has 100 samples, while yTrain "
            "has 90 smaples");
  // Passing x again as the response gives yTrain two columns.
  EXPECT_EQ(errorOf([&] { e.fitMultipleLinearRegression({x, x}); }),
            "LinearRegression fit failed: the second dimension of yTrain must "
            "have an original size of 1.");
  // Tile sizes of [slots/2, 2] instead of [slotCount, 1] are refused.
  TTShape other({he->slotCount() / 2, 2});
  other.setOriginalSizes({10, 2}, false);
  auto odd = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*odd, other, DoubleTensor({10, 2}));
  EXPECT_EQ(errorOf([&] { e.fitMultipleLinearRegression({odd, y}); }),
            "LinearRegression fit expects 2 dimensional input with tile sizes "
            "[he.slotCount(), 1]");
  EXPECT_TRUE(e.decryptDecodePhi().empty());

  // out already holds one element; the failed call must leave it at one.
  Inputs out = {x};
  EXPECT_EQ(errorOf([&] {
              e.encodeEncrypt(out, {std::make_shared<DoubleTensor>(
                                     DoubleTensor({4, 1}))});
            }),
            "encodeEncrypt failed: Expecting two inputs, but 1 were received");
  EXPECT_EQ(out.size(), 1u);
}

TEST(LinearRegressionEstimatorTest, SimulatedInputs)
{
  const DoubleTensor a =
    LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 5, 3,
                                                                4000, 17);
  // The same arguments and seed give identical data element by element.
  const DoubleTensor b =
    LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 5, 3,
                                                                4000, 17);
  EXPECT_EQ(a.getShape(), std::vector<int>({4000, 2}));
  for (int i = 0; i < a.size(); ++i)
    ASSERT_EQ(a.data()[i], b.data()[i]);
  // Mean and spread of x, and the line with unit noise.
  double sx = 0, sxx = 0, sr = 0, srr = 0;
  for (int s = 0; s < 4000; ++s) {
    const double x = a.at(s, 0);
    const double r = a.at(s, 1) - (1 + 2 * x);
    sx += x;
    sxx += x * x;
    sr += r;
    srr += r * r;
  }
  EXPECT_NEAR(sx / 4000, 5, 0.2);
  // The spread uses the declared mean: sqrt(E[x^2] - 5^2).
  EXPECT_NEAR(std::sqrt(sxx / 4000 - 25), 3, 0.2);
  EXPECT_NEAR(sr / 4000, 0, 0.1);
  EXPECT_NEAR(srr / 4000, 1, 0.1);

  const DoubleTensor u =
    LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0, 1, -1, 2,
                                                                 500, 3);
  // Uniform x with parameters -1 and 2 lies in [-1, 2).
  for (int s = 0; s < 500; ++s) {
    ASSERT_GE(u.at(s, 0), -1);
    ASSERT_LT(u.at(s, 0), 2);
  }

  // Without noise y is exactly the linear function.
  DoubleTensor x, y;
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    x, y, {1, 2, 3}, 0, 1, 20, 0, 4);
  // A noise level of 0 makes y exactly 1 + 2*x0 + 3*x1.
  for (int s = 0; s < 20; ++s)
    ASSERT_DOUBLE_EQ(y.at(s, 0), 1 + 2 * x.at(s, 0) + 3 * x.at(s, 1));

  DoubleTensor keepX({2, 2}), keepY({3, 1});
  EXPECT_EQ(errorOf([&] {
              LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
                keepX, keepY, {1}, 0, 1, 20, 0.1, 4);
            }),
            "Input simulation for LinearRegression failed: \"phi\" vector must "
            "be of size 2 or more. The given vector is of size 1.");
  // After the refused call both outputs keep their earlier shapes.
  EXPECT_EQ(keepX.getShape(), std::vector<int>({2, 2}));
  EXPECT_EQ(keepY.getShape(), std::vector<int>({3, 1}));
}
