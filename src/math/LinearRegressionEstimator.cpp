/*
 * Fits linear regression to encrypted samples and simulates plaintext training data. The simple
 * fit accumulates means and deviation sums over every tensor passed to addInput. It then divides
 * using an approximated inverse whose interval comes from the declared distribution of x. The
 * multiple fit builds centered normal equations from one x tensor and one y tensor and solves them
 * with LinearEquationsSolver. Fitted coefficients replace phi0 and phi1, or phi, only after every
 * step succeeds. save and load cover the settings, not the coefficients.
 */
#include "math/LinearRegressionEstimator.h"

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

namespace tilecrypt {

namespace {

/// The estimator's layout: tile sizes [slots, 1].
TTShape estimatorShape(int slots)
{
  // Dimension 0 (samples) has tile size slots, and dimension 1 has tile size 1.
  return TTShape({slots, 1});
}

void checkSampleCount(int numSamples)
{
  if (numSamples < 1)
    throw std::invalid_argument(
      "Input simulation for LinearRegression failed: the number of samples "
      "must be positive. The given number is " +
      std::to_string(numSamples) + ".");
}

void checkNonNegative(double v, const char* name)
{
  // Written in negated form so that NaN is rejected along with negative values.
  if (!(v >= 0))
    throw std::invalid_argument(
      std::string("Input simulation for LinearRegression failed: ") + name +
      " must be non-negative.");
}

} // namespace

LinearRegressionEstimator::LinearRegressionEstimator(const HeContext& he)
  : he(he), phi0(he), phi1(he)
{}

LinearRegressionEstimator::~LinearRegressionEstimator() = default;

void LinearRegressionEstimator::setInverseApproximationPrecision(int precision)
{
  if (precision < 0 || precision > MAX_INVERSE_APPROXIMATION_PRECISION)
    throw std::invalid_argument(
      "LinearRegressionEstimator: the inverse approximation precision must "
      "lie in [0, " +
      std::to_string(MAX_INVERSE_APPROXIMATION_PRECISION) + "], while it is " +
      std::to_string(precision));
  inverseApproximationPrecision = precision;
}

void LinearRegressionEstimator::printByVerbosity(const std::string& text,
                                                 Verbosity level) const
{
  // Prints only when the configured verbosity is at or above level.
  if (verbosity >= level)
    std::cout << text << std::endl;
}

// ---------------------------------------------------------------------------
// Simple regression

void LinearRegressionEstimator::addInput(
  std::shared_ptr<const CTileTensor> input)
{
  if (!input)
    throw std::invalid_argument("LinearRegressionEstimator::addInput: null "
                                "input");
  const TTShape& s = input->getShape();
  // Dimension 1 must hold the x and y columns, one per tile. Dimension 0 may have any tile size.
  if (s.getNumDims() != 2 || s.getDim(1).getOriginalSize() != 2 ||
      s.getDim(1).getTileSize() != 1)
    s.reportError("expecting input tensor to be of shape "
                  "[samples/slotCount, 2/1]",
                  -1);
  inputs.push_back(std::move(input));
}

std::pair<double, double> LinearRegressionEstimator::getSxxBounds(
  int numSamples) const
{
  // Bounds on Sxx, the sum of squared deviations of x. For normal x, Sxx/σ² follows a chi-square
  // with n - 1 degrees of freedom: mean (n-1)σ² and standard deviation σ²√(2(n-1)). For stdX = 1
  // and n = 51, the interval is 50 ± 30, that is [20, 80].
  const double n = numSamples;
  const double w = maxX - minX;
  double lower;
  double upper;
  switch (distributionX) {
  case LR_NORMAL_DISTRIBUTION: {
    const double v = stdX * stdX;
    const double m = (n - 1) * v;
    const double s = v * std::sqrt(2 * (n - 1));
    lower = std::max(0.0, m - 3 * s);
    upper = m + 3 * s;
    break;
  }
  case LR_UNIFORM_DISTRIBUTION: {
    // Each uniform deviation has variance w²/12, and its square has variance w⁴/180. For w = 2 and
    // n = 60, the interval is 20 ± 3·2.31, about [13.07, 26.93].
    const double m = n * w * w / 12;
    const double s = std::sqrt(n * w * w * w * w / 180);
    lower = std::max(0.0, m - 3 * s);
    upper = m + 3 * s;
    break;
  }
  default:
    // Without a declared distribution, the largest possible Sxx is used. That maximum is n(w/2)²,
    // reached with half the samples at each end of [minX, maxX].
    lower = 0;
    upper = n * (w / 2) * (w / 2);
    break;
  }
  return {lower, upper};
}

void LinearRegressionEstimator::validateSimpleFitSettings(int numSamples,
                                                          double lower,
                                                          double upper) const
{
  // Normal x needs a positive, finite stdX. Every other distribution needs a non-empty finite
  // [minX, maxX], because the bounds are built from its width.
  if (distributionX == LR_NORMAL_DISTRIBUTION) {
    if (!(stdX > 0) || !std::isfinite(stdX) || !std::isfinite(meanX))
      throw std::invalid_argument(
        "LinearRegression fit failed: stdX must be positive and finite for a "
        "normal distribution of x");
  } else if (!(maxX > minX) || !std::isfinite(minX) || !std::isfinite(maxX)) {
    throw std::invalid_argument(
      "LinearRegression fit failed: maxX must be above minX, both finite");
  }
  if (numSamples < 2)
    throw std::invalid_argument(
      "LinearRegression fit failed: a slope needs at least 2 samples, but " +
      std::to_string(numSamples) + " were given");
  // The derived bounds are validated before any ciphertext is processed.
  FunctionEvaluator::inverseValidateBounds(lower, upper);
}

void LinearRegressionEstimator::checkSxxDomain(const CTileTensor& sxx,
                                               double lower,
                                               double upper) const
{
  if (verbosity == VERBOSITY_NONE || !he.hasSecretKey())
    return;
  const Encoder enc(he);
  const double eps = 1e-6 * std::max(1.0, upper);
  // Reads slot 0 of each used tile of sxx.
  for (int i = 0; i < sxx.getShape().getNumUsedTiles(); ++i) {
    const double v = enc.decryptDecodeDouble(sxx.getTileByFlatIndex(i)).at(0);
    if (!(v >= lower - eps && v <= upper + eps)) {
      std::ostringstream msg;
      msg << "LinearRegression fit failed: the sum of squared deviations of "
             "x, "
          << v << ", lies outside [" << lower << ", " << upper
          << "], the interval derived from the declared distribution of x, "
             "where the inverse approximation holds";
      throw std::runtime_error(msg.str());
    }
  }
}

void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  TimerSectionGuard timer("LinearRegressionEstimator::fit");
  // addInput must have been called at least once.
  always_assert(inputs.size() > 0);

  int n = 0;
  // n is the total number of samples over all the added tensors.
  for (const auto& in : inputs)
    n += in->getShape().getDim(0).getOriginalSize();
  const std::pair<double, double> bounds = getSxxBounds(n);
  validateSimpleFitSettings(n, bounds.first, bounds.second);

  printByVerbosity("Computing total mean:", VERBOSITY_LOW);
  CTileTensor sum(he);
  for (size_t i = 0; i < inputs.size(); ++i) {
    printByVerbosity("  Computing sum of data of tile-tensor " +
                       std::to_string(i),
                     VERBOSITY_LOW);
    // Works on a copy, so the stored inputs stay unchanged.
    CTileTensor t(*inputs[i]);
    t.sumOverDim(0);
    // sum starts as an empty tensor, so the first partial sum is moved in rather than added.
    if (i == 0)
      sum = std::move(t);
    else
      sum.add(t);
  }
  CTileTensor mean(sum);
  // Holds the means of both columns at once. For example, 4 samples summing to (10, 20) give (2.5,
  // 5), which the next slices split into x̄ and ȳ.
  mean.multiplyScalar(1.0 / n);
  const CTileTensor meanX = mean.getSlice(1, 0, 1);
  const CTileTensor meanY = mean.getSlice(1, 1, 1);
  printByVerbosity("Computed total mean", VERBOSITY_LOW);

  printByVerbosity("Computing phi1:", VERBOSITY_LOW);
  CTileTensor sxy(he);
  CTileTensor sxx(he);
  for (size_t i = 0; i < inputs.size(); ++i) {
    printByVerbosity("  Computing residues of tile-tensor " +
                       std::to_string(i),
                     VERBOSITY_LOW);
    CTileTensor r(*inputs[i]);
    r.sub(mean);
    // When the subtraction leaves unknown unused slots, they are cleared so they add nothing to
    // the sums below. Otherwise the chain index is reduced.
    if (r.getShape().containsUnknownUnusedSlots())
      r.clearUnknowns();
    else
      r.reduceChainIndex();
    CTileTensor rx = r.getSlice(1, 0, 1);
    CTileTensor ry = r.getSlice(1, 1, 1);
    // ry becomes (y - ȳ)(x - x̄), summed into this tensor's share of Sxy. rx squared and summed
    // gives its share of Sxx.
    ry.multiply(rx);
    ry.sumOverDim(0);
    rx.square();
    rx.sumOverDim(0);
    if (i == 0) {
      sxy = std::move(ry);
      sxx = std::move(rx);
    } else {
      sxy.add(ry);
      sxx.add(rx);
    }
  }
  // Checked before the inverse, which would silently be wrong outside the interval.
  checkSxxDomain(sxx, bounds.first, bounds.second);

  // phi1 = sxy / sxx.
  CTileTensor newPhi1(sxx);
  // phi1 = Sxy · approx(1/Sxx). With Sxx = 20 and Sxy = 40, phi1 is 2.
  TTFunctionEvaluator(he).inversePositive(newPhi1, bounds.first, bounds.second,
                                          inverseApproximationPrecision);
  newPhi1.multiply(sxy);

  // phi0 = mean y - phi1 mean x.
  CTileTensor newPhi0(newPhi1);
  // Computes -(phi1·x̄ - ȳ), that is ȳ - phi1·x̄. With x̄ = 1, ȳ = 3 and phi1 = 2, phi0 is 1.
  newPhi0.multiply(meanX);
  newPhi0.sub(meanY);
  newPhi0.negate();

  // The members are replaced only here, so a throw earlier leaves the previous fit intact.
  phi1 = std::move(newPhi1);
  phi0 = std::move(newPhi0);
}

// ---------------------------------------------------------------------------
// Multiple regression

void LinearRegressionEstimator::packDoubleTensor(CTileTensor& res,
                                                 const DoubleTensor& src)
{
  // Encrypts under the context of res, not the estimator's own.
  const HeContext& ctx = res.getHeContext();
  const TTEncoder enc(ctx, NONE);
  enc.encodeEncrypt(res, estimatorShape(ctx.slotCount()), src, -1);
}

void LinearRegressionEstimator::encodeEncrypt(
  std::vector<std::shared_ptr<const CTileTensor>>& out,
  const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument(
      "encodeEncrypt failed: Expecting two inputs, but " +
      std::to_string(in.size()) + " were received");
  if (!in[0] || !in[1])
    throw std::invalid_argument("encodeEncrypt failed: null input");
  const TTShape shape = estimatorShape(he.slotCount());
  const TTEncoder enc(he, NONE);
  // Results are built locally and moved into out at the end, so out keeps its old content if
  // encryption throws.
  std::vector<std::shared_ptr<const CTileTensor>> res;
  for (const auto& plain : in) {
    auto c = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*c, shape, *plain, -1);
    res.push_back(c);
  }
  out = std::move(res);
}

void LinearRegressionEstimator::validateInputShape(
  const CTileTensor& input) const
{
  const TTShape& s = input.getShape();
  // Only the tile size of dimension 0 is checked here. The sample counts and y's width are checked
  // by the caller.
  if (s.getNumDims() != 2 || s.getDim(0).getTileSize() != he.slotCount())
    s.reportError("LinearRegression fit expects 2 dimensional input with tile "
                  "sizes [he.slotCount(), 1]",
                  -1);
}

void LinearRegressionEstimator::validateInputs(
  const std::vector<std::shared_ptr<const CTileTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument(
      "LinearRegression fit failed. Exactly two inputs were expected. " +
      std::to_string(in.size()) + " inputs are received.");
  if (!in[0] || !in[1])
    throw std::invalid_argument("LinearRegression fit failed: null input");
  validateInputShape(*in[0]);
  validateInputShape(*in[1]);
  const int nx = in[0]->getShape().getDim(0).getOriginalSize();
  const int ny = in[1]->getShape().getDim(0).getOriginalSize();
  if (nx != ny)
    in[1]->getShape().reportError(
      "LinearRegression fit failed due to unmatching number of samples "
      "between xTrain and yTrain. xTrain has " +
        std::to_string(nx) + " samples, while yTrain has " +
        std::to_string(ny) + " smaples",
      0);
  if (in[1]->getShape().getDim(1).getOriginalSize() != 1)
    in[1]->getShape().reportError(
      "LinearRegression fit failed: the second dimension of yTrain must have "
      "an original size of 1.",
      1);
}

void LinearRegressionEstimator::fitMultipleLinearRegression(
  const std::vector<std::shared_ptr<const CTileTensor>>& in)
{
  TimerSectionGuard timer(
    "LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(in);
  const CTileTensor& x = *in[0];
  const CTileTensor& y = *in[1];
  // n samples and d features.
  const std::vector<int> sizes = x.getShape().getOriginalSizes(false);
  const int n = sizes[0];
  const int d = sizes[1];
  const double c = 1.0 / n;
  const int slots = he.slotCount();

  const CTileTensor sumY = y.getSumOverDim(0);
  const CTileTensor meanY = sumY.getMultiplyScalar(c);
  // cy is y centered on its mean.
  const CTileTensor cy = y.getSub(meanY);

  std::vector<CTileTensor> xs;
  std::vector<CTileTensor> cxs;
  // Each feature column is sliced out and also kept centered as cxs[i].
  for (int i = 0; i < d; ++i) {
    xs.push_back(x.getSlice(1, i, 1));
    CTileTensor m = xs[i].getSumOverDim(0);
    m.multiplyScalar(c);
    cxs.push_back(xs[i].getSub(m));
  }

  std::vector<CTile> matrixTiles;
  std::vector<CTile> rhsTiles;
  for (int i = 0; i < d; ++i) {
    // Entry (i, j) is Σ x_i(x_j - x̄_j), which equals Σ (x_i - x̄_i)(x_j - x̄_j). The right-hand
    // side Σ x_i(y - ȳ) likewise equals the centered cross sum. The system therefore yields the
    // slopes without an intercept column.
    for (int j = 0; j < d; ++j) {
      CTileTensor t = xs[i].getMultiply(cxs[j]);
      t.sumOverDim(0);
      // Only the tile at flat index 0 is taken as the summed entry.
      matrixTiles.push_back(t.getTileByFlatIndex(0));
    }
    CTileTensor t = xs[i].getMultiply(cy);
    t.sumOverDim(0);
    rhsTiles.push_back(t.getTileByFlatIndex(0));
  }

  // Matches the solver's layout: tile sizes 1, 1 and slots, and original sizes d, d and 1.
  TTShape shapeA({1, 1, slots});
  shapeA.setOriginalSizes({d, d, 1}, false);
  CTileTensor a =
    CTileTensor::internalCreateFromCTileVector(he, shapeA, matrixTiles);
  TTShape shapeB({1, slots});
  shapeB.setOriginalSizes({d, 1}, false);
  CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, shapeB,
                                                             rhsTiles);
  // Dividing both sides by n leaves the solution unchanged but scales det(A) by n^-d. This moves
  // det(A)² toward the solver's default interval, which is not overridden here.
  a.multiplyScalar(c);
  b.multiplyScalar(c);

  LinearEquationsSolver solver(he, a, b);
  solver.verbose = verbosity;
  solver.numIterations = inverseApproximationPrecision;
  CTileTensor w(he);
  solver.solve(w);
  w.debugPrint("weights", verbosity, std::cout);

  std::vector<CTileTensor> newPhi;
  // A placeholder for phi0, filled in below.
  newPhi.emplace_back(he);
  for (int i = 0; i < d; ++i) {
    // Weight i is sliced out, cleared of unknown slots and reshaped so it can multiply the summed
    // column of feature i.
    newPhi.push_back(w.getSlice(0, i, 1));
    CTileTensor& p = newPhi.back();
    p.clearUnknowns();
    p.duplicateOverDim(1);
    p.reorderDims({1, 0});
  }

  // phi0 = (Σy - Σ_i w_i Σx_i)/n. For one feature with Σy = 30, Σx = 10, w = 2 and n = 5, phi0 is
  // (30 - 20)/5 = 2.
  newPhi[0] = sumY;
  for (int i = 1; i <= d; ++i) {
    // Overwrites xs in place, which is not used after this loop.
    xs[i - 1].sumOverDim(0);
    xs[i - 1].multiply(newPhi[i]);
    newPhi[0].sub(xs[i - 1]);
  }
  newPhi[0].multiplyScalar(c);

  // Replaced only after the solve and every product have succeeded.
  phi = std::move(newPhi);
}

std::vector<double> LinearRegressionEstimator::decryptDecodePhi() const
{
  std::vector<double> res;
  // Empty until fitMultipleLinearRegression has succeeded.
  if (phi.empty())
    return res;
  const TTEncoder enc(he, NONE);
  for (const CTileTensor& p : phi)
    res.push_back(enc.decryptDecodeDouble(p).data()[0]);
  return res;
}

// ---------------------------------------------------------------------------
// Simulated inputs
//
// A normal draw N(m, s) is formed as m + s z from a standard normal
// distribution object; this is the value std::normal_distribution(m, s)
// yields, and it stays defined for s = 0.

DoubleTensor LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(
  double phi0,
  double phi1,
  double meanX,
  double stdX,
  int numSamples,
  int seed)
{
  checkSampleCount(numSamples);
  checkNonNegative(stdX, "stdX");
  // A given seed always yields the same data. Each sample draws its noise before its x, so
  // reordering the draws changes the output.
  std::minstd_rand0 gen(seed);
  std::normal_distribution<double> noiseDist(0, 1);
  std::normal_distribution<double> xDist(0, 1);
  DoubleTensor res({numSamples, 2});
  for (int i = 0; i < numSamples; ++i) {
    const double noise = noiseDist(gen);
    const double x = xDist(gen) * stdX + meanX;
    res.at(i, 0) = x;
    res.at(i, 1) = x * phi1 + phi0 + noise;
  }
  return res;
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(
  double phi0,
  double phi1,
  double minX,
  double maxX,
  int numSamples,
  int seed)
{
  checkSampleCount(numSamples);
  if (!(minX <= maxX) || !std::isfinite(minX) || !std::isfinite(maxX))
    throw std::invalid_argument(
      "Input simulation for LinearRegression failed: minX must not be above "
      "maxX, both finite.");
  std::minstd_rand0 gen(seed);
  std::normal_distribution<double> noiseDist(0, 1);
  std::uniform_real_distribution<double> xDist(minX, maxX);
  DoubleTensor res({numSamples, 2});
  for (int i = 0; i < numSamples; ++i) {
    const double noise = noiseDist(gen);
    const double x = xDist(gen);
    res.at(i, 0) = x;
    res.at(i, 1) = x * phi1 + phi0 + noise;
  }
  return res;
}

void LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
  DoubleTensor& xTrain,
  DoubleTensor& yTrain,
  const std::vector<double>& phi,
  double meanX,
  double stdX,
  int numSamples,
  double noiseStd,
  int seed)
{
  if (phi.size() < 2)
    throw std::invalid_argument(
      "Input simulation for LinearRegression failed: \"phi\" vector must be "
      "of size 2 or more. The given vector is of size " +
      std::to_string(phi.size()) + ".");
  checkSampleCount(numSamples);
  checkNonNegative(stdX, "stdX");
  checkNonNegative(noiseStd, "noiseStd");
  const int d = static_cast<int>(phi.size()) - 1;
  std::minstd_rand0 gen(seed);
  std::normal_distribution<double> noiseDist(0, 1);
  std::normal_distribution<double> xDist(0, 1);
  DoubleTensor xs({numSamples, d});
  DoubleTensor ys({numSamples, 1});
  for (int s = 0; s < numSamples; ++s) {
    // Noise is scaled by noiseStd here, while the simple-regression simulators use unit noise.
    const double noise = noiseDist(gen) * noiseStd;
    double yv = phi[0];
    for (int k = 1; k <= d; ++k) {
      // Within a sample, features are drawn in order 1..d, each as meanX + stdX·z.
      const double v = xDist(gen) * stdX + meanX;
      yv += phi[k] * v;
      xs.at(s, k - 1) = v;
    }
    ys.at(s, 0) = yv + noise;
  }
  // The outputs are assigned only after all samples are generated.
  xTrain = std::move(xs);
  yTrain = std::move(ys);
}

// ---------------------------------------------------------------------------
// Printing and persistence

void LinearRegressionEstimator::debugPrint(const std::string& title,
                                           Verbosity v,
                                           std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearRegressionEstimator", title);
  out << std::endl;
  out << "phi0=" << phi0 << std::endl;
  out << "phi1=" << phi1 << std::endl;
}

std::streamoff LinearRegressionEstimator::save(std::ostream& out) const
{
  // The layout is int32 verbosity, int32 distribution, minX, maxX, meanX, stdX and int32
  // precision. The returned count, 4 + 4 + 32 + 4 = 44, takes 4 bytes per integer and 8 per
  // double.
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeInt32(out, distributionX);
  BinIoUtils::writeDouble(out, minX);
  BinIoUtils::writeDouble(out, maxX);
  BinIoUtils::writeDouble(out, meanX);
  BinIoUtils::writeDouble(out, stdX);
  BinIoUtils::writeInt32(out, inverseApproximationPrecision);
  // The stream is checked once, after all the writes.
  if (!out)
    throw std::runtime_error("LinearRegressionEstimator::save: write failed");
  return 4 + 4 + 8 * 4 + 4;
}

std::streamoff LinearRegressionEstimator::load(std::istream& in)
{
  // Fields are read into locals and range-checked, and members are assigned only after every field
  // has been read.
  const int v = BinIoUtils::readInt32Checked(in, VERBOSITY_NONE,
                                             VERBOSITY_EXTRA_DETAILED);
  // Accepts distribution codes from LR_UNKNOWN_DISTRIBUTION to LR_NORMAL_DISTRIBUTION.
  const int dist = BinIoUtils::readInt32Checked(in, LR_UNKNOWN_DISTRIBUTION,
                                                LR_NORMAL_DISTRIBUTION);
  const double lo = BinIoUtils::readDouble(in);
  const double hi = BinIoUtils::readDouble(in);
  const double mean = BinIoUtils::readDouble(in);
  const double sd = BinIoUtils::readDouble(in);
  const int precision = BinIoUtils::readInt32Checked(
    in, 0, MAX_INVERSE_APPROXIMATION_PRECISION);
  verbosity = static_cast<Verbosity>(v);
  distributionX = static_cast<LRDistribution>(dist);
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = sd;
  inverseApproximationPrecision = precision;
  return 4 + 4 + 8 * 4 + 4;
}

} // namespace tilecrypt
