/*
 * Fits an ARIMA(p, d, 1) model to one encrypted series held in a single tile, and keeps every
 * coefficient as a ciphertext tile. fitImpl checks the input and passes its first tile to
 * computeCoefs. computeCoefs may difference the series once, then derives, in a fixed order, the
 * mean, the variance, the autocovariances at lags 1 to p+1, phi, mu, theta1 and the noise variance
 * varw. Each step reads what earlier steps stored in the members: computeMu and computeTheta need
 * phi, and computeVarw needs phi and theta1. Divisions go through inverseOf, an iterative
 * approximation of 1/x that is asked only for inputs between INVERSE_LOWER_BOUND and
 * INVERSE_UPPER_BOUND.
 */
#include <iostream>
#include <stdexcept>

#include "ai/arima/Arima.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTShape.h"

namespace tilecrypt {

namespace {

/// Iterations of every approximate inverse of the fit.
constexpr int INVERSE_ITERATIONS = 10;

} // namespace

// Works on a copy, so the caller's tile keeps its value. The evaluator refines an approximation of
// 1/tile over INVERSE_ITERATIONS rounds, and the result is meaningful only where the tile's values
// lie between lowerBound and upperBound.
CTile Arima::inverseOf(const CTile& tile,
                       double lowerBound,
                       double upperBound) const
{
  CTile res = tile;
  FunctionEvaluator(getHeContext(), VERBOSITY_NONE)
    .inversePositive(res, lowerBound, upperBound, INVERSE_ITERATIONS);
  return res;
}

void Arima::fitImpl(const CTensors& inputs)
{
  // Verbosity is cached in the member so that the debug prints of the helper methods follow the
  // model's verbose flag.
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  always_assert(inputs.size() == 1);
  verifyInput(inputs[0]->getShape());
  // Only the first tile is read, so the series must fit in one tile; N, the unpadded size of
  // dimension 0, is how many of its slots hold values.
  CTile x = inputs[0]->getTileByFlatIndex(0);
  const int N = inputs[0]->getShape().getDim(0).getOriginalSize();
  computeCoefs(x, N);
}

void Arima::computeMeanInPlace(CTile& t, int n, int numAveragedVals) const
{
  // A divisor of zero is refused; callers pass counts such as n - p - 1, which reach zero on short
  // series.
  always_assert(numAveragedVals > 0);
  // Sums the first n slots and divides by numAveragedVals, the number of those slots that hold
  // data when some were zeroed. Example: n = 5 with two zeroed slots and values 2, 4 and 6 gives
  // 12 / 3 = 4.
  t.innerSum(1, n, false);
  t.multiplyScalar(1.0 / numAveragedVals);
}

void Arima::computeCoefs(CTile& x, int N)
{
  if (isVerbose())
    std::cout << "Running Arima::computeCoefs" << std::endl;
  // The mask keeps the residual slots that count. The first p slots have too few predecessors for
  // an AR prediction, and the last d lie past the differenced series. Example: N = 8, p = 2, d = 1
  // gives 0 0 1 1 1 1 1 0.
  std::vector<int> nullifySlots(N, 1);
  always_assert(nullifySlots.size() >= size_t(p));
  for (int i = 0; i < p; ++i)
    nullifySlots[i] = 0;
  for (int i = N - d; i < N; ++i)
    nullifySlots.at(i) = 0;
  const PTile nullifySlotsPlain = encodeMask(nullifySlots);
  // n is the number of values left after differencing, one fewer per differencing.
  const int n = N - d;
  if (d > 0) {
    if (d != 1)
      throw std::runtime_error("no support for d>1 yet");
    // Only the n differences stay: the slot after them would otherwise hold
    // -x[N-1] and enter the sums of the mean and the variance.
    differentiateSeries(x, d, n);
  }
  // The mean is taken over all n values; the autocovariances below use their own per-lag means
  // instead.
  CTile mean = x;
  computeMeanInPlace(mean, n, n);
  mean.debugPrint("MEAN", verbosity, std::cout);
  // Prefix i is the series moved i+1 slots later, with its first i+1 slots zeroed. The covariances
  // and the theta step share this one set.
  const auto prefixesPtr = calcSeriesPrefixes(x, n);
  always_assert(prefixesPtr != nullptr);
  const std::vector<CTile>& prefixes = *prefixesPtr;
  CTile var(getHeContext());
  computeVar(var, x, mean, n, n);
  std::vector<CTile> cov;
  computeCovars(cov, x, prefixes, n);
  // The order matters. phi feeds mu, the AR residuals in computeTheta, and varw; theta1 from
  // computeTheta feeds computeVarw.
  computePhis(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
  computeMu(mean);
  computeTheta(x, prefixes, nullifySlotsPlain, n, INVERSE_LOWER_BOUND,
               INVERSE_UPPER_BOUND);
  computeVarw(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
}

// Mirror of calcSeriesPrefixes: copy i is the series rotated i+1 slots the other way, so slot j
// holds the value i+1 places later. The mask zeroes the last i+1 of the first n slots, which have
// no such value, leaving n - 1 - i values, the count computeCovars divides by. Example: n = 6, p =
// 1 keeps 5 slots in copy 0 and 4 in copy 1.
std::shared_ptr<std::vector<CTile>> Arima::calcSeriesSuffixes(const CTile& x,
                                                              int n) const
{
  auto suffixes = std::make_shared<std::vector<CTile>>();
  for (int i = 0; i <= p; ++i) {
    // Each copy starts from the previous one, so one more rotation builds up per lag.
    suffixes->push_back(i == 0 ? x : suffixes->back());
    suffixes->back().rotate(1);
  }
  std::vector<int> mask(n, 1);
  for (int i = 0; i <= p; ++i) {
    // The mask is cumulative: each pass zeroes one more tail slot before it is encoded.
    mask.at(n - 1 - i) = 0;
    (*suffixes)[i].multiplyPlain(encodeMask(mask));
  }
  return suffixes;
}

// Variance is the mean of squares minus the squared mean, with numAveragedVals as the divisor for
// the first term. Example: values 1, 2 and 3 give 14/3 - 4 = 2/3.
void Arima::computeVar(CTile& out,
                       const CTile& t,
                       const CTile& mean,
                       int n,
                       int numAveragedVals) const
{
  out = t;
  out.square();
  computeMeanInPlace(out, n, numAveragedVals);
  CTile c = mean;
  c.square();
  out.sub(c);
  out.debugPrint("VAR", verbosity, std::cout);
}

// Builds cov[i], the lag i+1 autocovariance for i = 0..p. It is the mean of x times prefix i,
// minus the product of two means: the mean of suffix i (the later element of each pair) and the
// mean of prefix i (the earlier one). Each mean is over the n - 1 - i pairs that exist at that
// lag. Example: n = 5 gives 4 pairs at lag 1 and 3 at lag 2.
void Arima::computeCovars(std::vector<CTile>& cov,
                          const CTile& x,
                          const std::vector<CTile>& prefixes,
                          int n) const
{
  const auto suffixesPtr = calcSeriesSuffixes(x, n);
  always_assert(suffixesPtr != nullptr);
  // The suffix tiles are turned into their means in place; the vector belongs to this call alone.
  std::vector<CTile>& meanOfSuffix = *suffixesPtr;
  always_assert(meanOfSuffix.size() > size_t(p));
  for (int i = 0; i <= p; ++i)
    computeMeanInPlace(meanOfSuffix[i], n - 1 - i, n - 1 - i);
  always_assert(prefixes.size() > size_t(p));
  std::vector<CTile> meanOfPrefix;
  for (int i = 0; i <= p; ++i) {
    meanOfPrefix.push_back(prefixes[i]);
    // Prefix i spans the first n slots, but only n - 1 - i of them hold values, so it sums n slots
    // and divides by n - 1 - i.
    computeMeanInPlace(meanOfPrefix.back(), n, n - 1 - i);
  }
  for (int i = 0; i <= p; ++i) {
    cov.push_back(prefixes[i]);
    CTile& c = cov.back();
    c.multiply(x);
    computeMeanInPlace(c, n, n - 1 - i);
    CTile t = meanOfSuffix[i];
    t.multiply(meanOfPrefix[i]);
    c.sub(t);
  }
  // Printing needs the secret key to decrypt; the labels COV1 to COV(p+1) stand for lags 1 to p+1.
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int k = 1; k <= p + 1; ++k)
      std::cout << "COV" << k << "=" << cov[k - 1] << std::endl;
}

// Rebuilds phi from scratch. With p = 1, phi1 is the lag-2 autocovariance times an approximate
// inverse of the lag-1 autocovariance, so cov[0] must lie within the bounds. Otherwise a p-by-p
// system is solved, with one tile for each matrix entry.
void Arima::computePhis(const std::vector<CTile>& cov,
                        const CTile& var,
                        double lowerBound,
                        double upperBound)
{
  phi.clear();
  const HeContext& he = getHeContext();
  if (p == 1) {
    auto phi1 = std::make_shared<CTile>(cov.at(1));
    phi1->multiply(inverseOf(cov.at(0), lowerBound, upperBound));
    phi.push_back(phi1);
  } else {
    const int S = he.slotCount();
    std::vector<CTile> entries;
    for (int r = 0; r < p; ++r)
      for (int c = 0; c < p; ++c) {
        // Entry (r, c) is the autocovariance at lag |r - 1 - c|, or the variance at lag 0. Example
        // for p = 2: row 0 holds lags 1 and 2, and row 1 holds lags 0 and 1.
        const int lag = std::abs(r - 1 - c);
        entries.push_back(lag == 0 ? var : cov.at(lag - 1));
      }
    // Only one slot per entry is in use (original size 1 out of S); the remaining slots are marked
    // unknown rather than assumed zero.
    TTShape aShape({1, 1, S});
    aShape.setOriginalSizes({p, p, 1});
    aShape.getDim(2).setUnusedSlotsUnknown();
    const CTileTensor a =
      CTileTensor::internalCreateFromCTileVector(he, aShape, entries);
    // The right-hand side is cov[1..p], the autocovariances at lags 2 to p+1.
    std::vector<CTile> rhs(cov.begin() + 1, cov.begin() + 1 + p);
    TTShape bShape({1, S});
    bShape.setOriginalSizes({p, 1});
    bShape.getDim(1).setUnusedSlotsUnknown();
    const CTileTensor b =
      CTileTensor::internalCreateFromCTileVector(he, bShape, rhs);
    LinearEquationsSolver solver(he, a, b);
    CTileTensor solution(he);
    solver.solve(solution);
    // Solution tile i becomes phi_{i+1}.
    for (int i = 0; i < p; ++i)
      phi.push_back(std::make_shared<CTile>(solution.getTileByFlatIndex(i)));
  }
  if (isVerbose() && he.hasSecretKey())
    for (int i = 1; i <= p; ++i)
      std::cout << "phi" << i << " = " << *phi[i - 1] << std::endl;
}

// mu = (1 - sum of phi) * mean, so phi must already be filled. Example: phi = 0.5 and 0.2 with a
// mean of 10 gives 0.3 * 10 = 3.
void Arima::computeMu(const CTile& mean)
{
  mu = std::make_shared<CTile>(*phi.at(0));
  for (int i = 1; i < p; ++i)
    mu->add(*phi.at(i));
  mu->negate();
  mu->addScalar(1.0);
  mu->multiply(mean);
  mu->debugPrint("mu", verbosity, std::cout);
}

// Estimates theta1 from the residuals e = x - AR(x). They are masked so that only the n - p slots
// with a full AR prediction count. Their mean and variance divide by n - p, and their lag-1
// covariance divides by the n - p - 1 adjacent pairs. rho, the resulting lag-1 correlation, goes
// through an odd cubic to give theta1.
void Arima::computeTheta(const CTile& x,
                         const std::vector<CTile>& prefixes,
                         const PTile& nullifySlotsPlain,
                         int n,
                         double lowerBound,
                         double upperBound)
{
  CTile ar(getHeContext());
  predictSeriesByAr(ar, prefixes);
  CTile e = x;
  e.sub(ar);
  e.multiplyPlain(nullifySlotsPlain);
  CTile meanE = e;
  computeMeanInPlace(meanE, n, n - p);
  CTile varE(getHeContext());
  computeVar(varE, e, meanE, n, n - p);
  // varE must lie within the bounds for invVarE to approximate 1/varE.
  const CTile invVarE = inverseOf(varE, lowerBound, upperBound);
  CTile c1 = e;
  // Pairs each residual with its neighbour one slot away; the zeroed slots drop every pair that
  // touches them.
  c1.rotate(1);
  c1.multiply(e);
  computeMeanInPlace(c1, n, n - p - 1);
  CTile m2 = meanE;
  m2.square();
  c1.sub(m2);
  CTile rho = c1;
  rho.multiply(invVarE);
  meanE.debugPrint("meanY", verbosity, std::cout);
  varE.debugPrint("VARY", verbosity, std::cout);
  c1.debugPrint("COVY", verbosity, std::cout);
  rho.debugPrint("CORY", verbosity, std::cout);
  // theta1 = rho * (3.6117925383151372 * rho^2 + 0.7326498668393175). Example: rho = 0.2 gives 0.2
  // * (0.14447 + 0.73265) = 0.1754.
  theta1 = std::make_shared<CTile>(rho);
  theta1->square();
  theta1->multiplyScalar(3.6117925383151372);
  theta1->addScalar(0.7326498668393175);
  theta1->multiply(rho);
  theta1->debugPrint("theta1", verbosity, std::cout);
}

// varw = (cov[0] - phi1 * var - sum over i = 1..p-1 of phi_{i+1} * cov[i-1]) / theta1. The
// division is done as theta1 times an approximate inverse of theta1 squared, which is never
// negative. Example: p = 1, cov[0] = 0.5, var = 1, phi1 = 0.3 and theta1 = 0.4 give 0.2 * 0.4 /
// 0.16 = 0.5.
void Arima::computeVarw(const std::vector<CTile>& cov,
                        const CTile& var,
                        double lowerBound,
                        double upperBound)
{
  varw = std::make_shared<CTile>(cov.at(0));
  CTile t = *phi.at(0);
  t.multiply(var);
  varw->sub(t);
  always_assert(cov.size() >= size_t(p - 1));
  for (int i = 1; i <= p - 1; ++i) {
    CTile ti = *phi.at(i);
    ti.multiply(cov.at(i - 1));
    varw->sub(ti);
  }
  CTile t2 = *theta1;
  t2.square();
  const CTile inv = inverseOf(t2, lowerBound, upperBound);
  varw->multiply(*theta1);
  varw->multiply(inv);
  varw->debugPrint("varw", verbosity, std::cout);
}

} // namespace tilecrypt
