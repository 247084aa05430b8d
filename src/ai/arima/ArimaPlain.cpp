/*
 * Implements the plain ARIMA(p, d, 1) model: its registration under its class name, initialization
 * from hyper-parameters, the forecasting recursion, input checks, and input metadata. The
 * metadata's row count is numSamples in fit mode and numValuesUsedForPrediction in predict mode. A
 * trainable model keeps only its sizes. A non-trainable model takes mu, phi, theta1 and varw from
 * the hyper-parameters. getEmptyHeModel links the model to its encrypted counterpart, Arima.
 */
#include "ai/arima/ArimaPlain.h"

#include <cmath>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/arima/Arima.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

// Factory that builds an ArimaPlain by name with no arguments; init then supplies every value.
bool arimaPlainRegistered = PlainModel::registerModelType(
  "ArimaPlain", [] { return std::make_shared<ArimaPlain>(); });

void validateArimaParams(int p, int d, int q)
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(q == 1);
}

} // namespace

ArimaPlain::ArimaPlain() = default;
ArimaPlain::~ArimaPlain() = default;

void ArimaPlain::validateParams() const { validateArimaParams(p, d, q); }

// All checks run before any field is set. Streams and files are refused, since every value comes
// from the hyper-parameters. A trainable model needs a non-negative numSamples and leaves the
// coefficients as they were. Otherwise mu, theta1 and each of exactly p phi values must not be
// NaN, while varw is taken as given, NaN included.
void ArimaPlain::doInit(const PlainModelHyperParams& hyperParams,
                        const Streams& streams,
                        const std::vector<std::string>& files)
{
  using std::isnan;
  always_assert(streams.empty());
  always_assert(files.empty());
  always_assert(hyperParams.numValuesUsedForPrediction >= 0);
  // d is refused below 0 as well: a negative count of differencings has no
  // meaning.
  always_assert(hyperParams.d >= 0);
  validateArimaParams(hyperParams.p, hyperParams.d, hyperParams.q);
  if (hyperParams.trainable) {
    always_assert(hyperParams.numSamples >= 0);
  } else {
    always_assert(!isnan(hyperParams.mu) && !isnan(hyperParams.theta1));
    always_assert(hyperParams.phi.size() == size_t(hyperParams.p));
    for (size_t i = 0; i < hyperParams.phi.size(); ++i)
      always_assert(!isnan(hyperParams.phi[i]));
  }
  p = hyperParams.p;
  d = hyperParams.d;
  q = hyperParams.q;
  numValuesUsedForPrediction = hyperParams.numValuesUsedForPrediction;
  if (hyperParams.trainable) {
    numSamples = hyperParams.numSamples;
    return;
  }
  mu = hyperParams.mu;
  phi = hyperParams.phi;
  theta1 = hyperParams.theta1;
  varw = hyperParams.varw;
}

// index may equal |x|, which gives the AR value one step past the series. Example: p = 2 and index
// 5 give mu + phi1 * x[4] + phi2 * x[3].
double ArimaPlain::predictByAr(const std::vector<double>& x, int index) const
{
  always_assert((index >= p) && (index <= int(x.size())));
  double res = mu;
  for (int k = 1; k <= p; ++k)
    res += phi[k - 1] * x[index - k];
  return res;
}

PlainModel::Tensors ArimaPlain::predictImpl(const Tensors& inputs) const
{
  const std::vector<double> x = inputs.at(0)->getFlattened(true);
  std::vector<double> y;
  if (d == 0) {
    y = x;
  } else {
    for (size_t j = 0; j + 1 < x.size(); ++j)
      y.push_back(x[j + 1] - x[j]);
  }
  const int n = static_cast<int>(y.size());
  always_assert(n >= numValuesUsedForPrediction - d);
  // The recursion starts with the error at position p, which needs a value
  // there.
  if (n <= p)
    throw std::invalid_argument(
      "ArimaPlain::predict - the series holds " + std::to_string(n) +
      " values after differencing, while more than p = " + std::to_string(p) +
      " are needed");
  // Example: p = 1, mu = 0, phi1 = 0.5, theta1 = 0.2 and y = 1, 2, 3. Then e = 2 - 0.5 = 1.5, next
  // e = 3 - (0.3 + 1) = 1.7, and the forecast is 0.34 + 1.5 = 1.84.
  double e = y[p] - predictByAr(y, p);
  for (int j = p + 1; j < n; ++j)
    e = y[j] - (theta1 * e + predictByAr(y, j));
  double forecast = theta1 * e + predictByAr(y, n);
  // Undoes the differencing: the forecast difference is added to the last observed value.
  if (d != 0)
    forecast += x.back();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = forecast;
  return {res};
}

void ArimaPlain::validateInputs(const Tensors& inputs) const
{
  // In fit mode, inputs go through the base checks against the [numSamples, 1] metadata.
  if (isFitMode()) {
    PlainModel::validateInputs(inputs);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), 1);
  const std::vector<int> shape = inputs[0]->getShape();
  ModelIoEncoderImpl::validateGivenInputShape(
    shape, getInputsPlainTensorMetadata().at(0).getShape(), 0);
  // Fewer rows than numValuesUsedForPrediction are refused; more rows are accepted.
  if (shape.at(0) < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " +
                                PrintUtils::toString(shape) +
                                ", but expecting at least " +
                                std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

std::vector<PlainTensorMetadata> ArimaPlain::getInputsPlainTensorMetadata()
  const
{
  // The counts have meaning only after init, which validateInit checks.
  validateInit();
  const int k = isFitMode() ? numSamples : numValuesUsedForPrediction;
  return {PlainTensorMetadata({k, 1}, true, std::nullopt)};
}

std::shared_ptr<HeModel> ArimaPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<Arima>(he);
}

void ArimaPlain::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ArimaPlain", title);
  out << "\n";
  out << "mu     = " << mu << "\n";
  // phi can hold fewer than p values, as in a trainable model, so the loop stops at whichever
  // bound comes first.
  for (int i = 1; i <= p && i <= int(phi.size()); ++i)
    out << "phi" << i << "   = " << phi[i - 1] << "\n";
  out << "theta1 = " << theta1 << "\n";
  // A NaN varw counts as absent and is not printed.
  if (!std::isnan(varw))
    out << "varw   = " << varw << "\n";
}

} // namespace tilecrypt
