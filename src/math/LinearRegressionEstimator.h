#ifndef SRC_MATH_LINEARREGRESSIONESTIMATOR_H
#define SRC_MATH_LINEARREGRESSIONESTIMATOR_H

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

class HeContext;
class DoubleTensor;

/// How the feature values x of the training data are distributed.
enum LRDistribution
{
  LR_UNKNOWN_DISTRIBUTION = 0,
  LR_UNIFORM_DISTRIBUTION = 1,
  LR_NORMAL_DISTRIBUTION = 2
};

/// Fits a linear regression on encrypted training data; the fitted
/// coefficients stay encrypted until the caller decrypts them.
///
/// Layouts: every tile tensor has 2 dimensions; dimension 0 runs over the
/// samples with tile size he.slotCount(), dimension 1 over the columns with
/// tile size 1.
///
/// Simple regression, y ~ phi0 + phi1 x: inputs of original sizes
/// [samples, 2] (column 0 x, column 1 y) are added with addInput, then
/// fitSimpleLinearRegression computes phi0 and phi1.
///
/// Multiple regression, y ~ phi[0] + sum phi[i] x_(i-1): from xTrain
/// [samples, d] and yTrain [samples, 1], fitMultipleLinearRegression solves
/// the normal equations (the covariance system) with LinearEquationsSolver.
///
/// Domain of the fits. Each fit divides once, by an iterative polynomial
/// approximation of an inverse that is valid only on an interval:
/// - simple fit: 1/sxx with sxx = sum (x - mean x)^2, for sxx within the
///   bounds getSxxBounds derives from distributionX: for
///   LR_NORMAL_DISTRIBUTION (n - 1) stdX^2 -/+ 3 stdX^2 sqrt(2 (n - 1)); for
///   LR_UNIFORM_DISTRIBUTION n w^2 / 12 -/+ 3 sqrt(n w^4 / 180), with
///   w = maxX - minX; otherwise [0, n (w / 2)^2]. The normal and uniform
///   intervals hold only while the data follow the declared distribution
///   (three standard deviations); the last one holds for any data within
///   [minX, maxX] but is wide, so the inverse is coarse for small sxx.
/// - multiple fit: 1/det(C)^2 for the covariance matrix C of the features,
///   within the solver's default bounds [0.001, 10]: features of about unit
///   variance that are not close to collinear.
/// Outside its interval a fit returns wrong coefficients without an error
/// under encryption. What can be checked is checked: the settings (a range
/// with maxX > minX, a positive stdX) and the derived bounds before any
/// ciphertext is touched; and on a debugging run (verbosity above
/// VERBOSITY_NONE with the secret key at hand) the inverted value is
/// decrypted and a value outside the interval throws std::runtime_error.
///
/// A failed fit leaves the coefficients as they were. Not for use from
/// several threads at once.
class LinearRegressionEstimator : public SaveableBasic
{
public:
  /// Largest iteration count of the inverse accepted from a stream or the
  /// setter.
  static constexpr int MAX_INVERSE_APPROXIMATION_PRECISION = 1024;

  explicit LinearRegressionEstimator(const HeContext& he);
  ~LinearRegressionEstimator() override;

  /// Sets inverseApproximationPrecision; std::invalid_argument outside
  /// [0, MAX_INVERSE_APPROXIMATION_PRECISION].
  void setInverseApproximationPrecision(int precision);

  /// Validates the simple-fit layout and appends input.
  void addInput(std::shared_ptr<const CTileTensor> input);

  /// Computes phi0 and phi1 from all inputs added.
  void fitSimpleLinearRegression();

  /// Encrypts xTrain and yTrain (in[0], in[1]) for the multiple fit; out is
  /// replaced by the two results.
  void encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& in)
    const;

  /// Computes phi from {xTrain, yTrain}.
  void fitMultipleLinearRegression(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs);

  /// The multiple-fit coefficients in the clear, intercept first; empty
  /// before a multiple fit.
  std::vector<double> decryptDecodePhi() const;

  /// Encodes and encrypts src in the estimator's layout into res, on res's
  /// context.
  static void packDoubleTensor(CTileTensor& res, const DoubleTensor& src);

  /// [numSamples, 2]: x normal (meanX, stdX), y = phi0 + phi1 x + N(0, 1).
  static DoubleTensor getSimulatedInputsNormalSimpleLR(double phi0,
                                                       double phi1,
                                                       double meanX,
                                                       double stdX,
                                                       int numSamples,
                                                       int seed);
  /// [numSamples, 2]: x uniform in [minX, maxX), y = phi0 + phi1 x + N(0, 1).
  static DoubleTensor getSimulatedInputsUniformSimpleLR(double phi0,
                                                        double phi1,
                                                        double minX,
                                                        double maxX,
                                                        int numSamples,
                                                        int seed);
  /// xTrain [numSamples, phi.size() - 1] of normal (meanX, stdX) features
  /// and yTrain [numSamples, 1] = phi[0] + sum phi[k] x_(k-1) +
  /// N(0, noiseStd). On failure both outputs are left unchanged.
  static void getSimulatedInputsNormalMultipleLR(DoubleTensor& xTrain,
                                                 DoubleTensor& yTrain,
                                                 const std::vector<double>& phi,
                                                 double meanX,
                                                 double stdX,
                                                 int numSamples,
                                                 double noiseStd,
                                                 int seed);

  void validateInputs(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  void validateInputShape(const CTileTensor& input) const;
  /// Writes text and a line end to standard output when verbosity >= level.
  void printByVerbosity(const std::string& text, Verbosity level) const;

  /// The interval [lower, upper] of sxx that the simple fit inverts over,
  /// for numSamples samples, from the distribution settings.
  std::pair<double, double> getSxxBounds(int numSamples) const;

  /// Fitted intercept and slope of the simple fit (empty tensors before).
  const CTileTensor& getPhi0() const { return phi0; }
  const CTileTensor& getPhi1() const { return phi1; }
  /// Coefficients of the multiple fit, intercept first.
  const std::vector<CTileTensor>& getPhi() const { return phi; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  /// The settings only (44 bytes).
  std::streamoff save(std::ostream& out) const override;
  /// Reads the settings; on failure the estimator is unchanged.
  std::streamoff load(std::istream& in) override;

  Verbosity verbosity = VERBOSITY_NONE;
  LRDistribution distributionX = LR_UNIFORM_DISTRIBUTION;
  /// Lowest and highest x (uniform and unknown distributions).
  double minX = 0.0;
  double maxX = 1.0;
  /// Mean and standard deviation of x (normal distribution).
  double meanX = 0.0;
  double stdX = 1.0;
  /// Iteration count of the encrypted inverse.
  int inverseApproximationPrecision = 5;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  CTileTensor phi0;
  CTileTensor phi1;
  std::vector<CTileTensor> phi;

  /// Checks the distribution settings and the derived bounds.
  void validateSimpleFitSettings(int numSamples,
                                 double lower,
                                 double upper) const;
  /// On a debugging run, throws when the value in slot 0 of the tiles of
  /// sxx lies outside [lower, upper].
  void checkSxxDomain(const CTileTensor& sxx, double lower, double upper)
    const;
};

} // namespace tilecrypt

#endif
