/*
 * Carries out prediction for the encrypted Arima model and provides the slot helpers that fitting
 * shares. differentiateSeries takes first differences in place. calcSeriesPrefixes builds lagged
 * copies of a series. predictSeriesByAr combines those copies with mu and phi into an AR value for
 * every slot at once. predict runs the moving-average recursion over whole tiles with encrypted or
 * plain coefficients, depending on the mode. predictImpl wraps the result as a single-tile tensor,
 * from which the encoder reads the forecast slot.
 */
#include <iostream>
#include <stdexcept>

#include "ai/arima/Arima.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {

// Each round subtracts the series from its one-slot rotation, so slot j holds x[j+1] - x[j]. The
// mask then zeroes from slot numValid on (from S - d on when numValid is negative), where the
// rotation brings in values from past the series. Example: 3, 5, 9 becomes 2, 4.
void Arima::differentiateSeries(CTile& x, int d, int numValid) const
{
  const int S = getHeContext().slotCount();
  std::vector<int> mask(S, 1);
  for (int j = numValid >= 0 ? numValid : S - d; j < S; ++j)
    mask[j] = 0;
  const PTile m = encodeMask(mask);
  for (int r = 0; r < d; ++r) {
    const CTile c = x;
    x.rotate(1);
    x.sub(c);
  }
  x.multiplyPlain(m);
}

// Copy i is the series rotated i+1 slots toward higher indexes, so slot j holds the value i+1
// places earlier. Its first i+1 slots, which have no such value, are zeroed by a cumulative mask
// over the first n slots. Example: the series 4, 7, 1 with i = 0 gives 0, 4, 7.
std::shared_ptr<std::vector<CTile>> Arima::calcSeriesPrefixes(const CTile& x,
                                                              int n) const
{
  auto prefixes = std::make_shared<std::vector<CTile>>();
  for (int i = 0; i <= p; ++i) {
    prefixes->push_back(i == 0 ? x : prefixes->back());
    prefixes->back().rotate(-1);
  }
  std::vector<int> nullifySlotsPlain(n, 1);
  // n must exceed p so that the mask has a slot to zero for every copy.
  always_assert(nullifySlotsPlain.size() > size_t(p) &&
                prefixes->size() > size_t(p));
  for (int i = 0; i <= p; ++i) {
    nullifySlotsPlain[i] = 0;
    (*prefixes)[i].multiplyPlain(encodeMask(nullifySlotsPlain));
  }
  return prefixes;
}

void Arima::predictSeriesByAr(CTile& out,
                              const std::vector<CTile>& prefixes) const
{
  // Encrypted mode multiplies by the ciphertext coefficients mu and phi; plain mode uses muPlain
  // and phiPlain as plaintexts.
  const bool encrypted = getIsEncryptedMode();
  if (encrypted)
    validateCoeffs(false);
  else
    validatePlainCoeffs(false);
  always_assert(prefixes.size() >= size_t(p));
  // Only copies 0 to p-1 are used. Slot j gets mu + sum over i of phi_{i+1} * y[j - 1 - i], the
  // same value as ArimaPlain::predictByAr. The first term overwrites whatever out held before.
  for (int i = 0; i < p; ++i) {
    CTile t = prefixes[i];
    if (encrypted)
      t.multiply(*phi[i]);
    else
      t.multiplyPlain(*phiPlain[i]);
    if (i == 0)
      out = t;
    else
      out.add(t);
  }
  if (encrypted)
    out.add(*mu);
  else
    out.addPlain(*muPlain);
}

// Leaves the forecast at slot numValuesUsedForPrediction of out. Slots past the data still take
// part in each rotation, so only that slot is meant to be read. The series is differenced when d >
// 0, and n, the count of values, drops by d. A series of n <= p values is refused.
void Arima::predict(CTile& out, const CTile& series) const
{
  if (!isCoefsComputed())
    throw std::runtime_error(
      "Arima::predict - the model is not initialized with weights or wasn't "
      "fit().");
  const bool encrypted = getIsEncryptedMode();
  if (encrypted) {
    validateCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using encrypted coefficients."
                << std::endl;
      if (getHeContext().hasSecretKey()) {
        mu->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
        for (int i = 0; i < p; ++i)
          phi[i]->debugPrint("phi" + std::to_string(i + 1), VERBOSITY_REGULAR,
                             std::cout);
        theta1->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
        if (varw != nullptr)
          varw->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
      }
    }
  } else {
    validatePlainCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using plain coefficients."
                << std::endl;
      muPlain->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->debugPrint("phi" + std::to_string(i), VERBOSITY_REGULAR,
                                std::cout);
      theta1Plain->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
      if (varwPlain != nullptr)
        varwPlain->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
    }
  }
  CTile y = series;
  int n = numValuesUsedForPrediction;
  if (d > 0) {
    differentiateSeries(y, d);
    n -= d;
  }
  // init refuses n <= p; a model loaded or built otherwise is checked here.
  if (n <= p)
    throw std::runtime_error("Arima::predict - the series holds " +
                             std::to_string(n) +
                             " values after differencing, not more than p");
  CTile err(getHeContext());
  // Built over n + 1 slots so that slot n, the forecast position, also gets an AR value.
  const auto prefixes = calcSeriesPrefixes(y, n + 1);
  always_assert(prefixes != nullptr);
  CTile ar(getHeContext());
  predictSeriesByAr(ar, *prefixes);
  // Each pass carries the recursion one slot further. After n - p + 1 passes, slot n holds theta1
  // * e[n-1] + AR(n), as in ArimaPlain. The first pass has no error to add yet.
  for (int i = 0; i <= n - p; ++i) {
    out = ar;
    if (!err.isEmpty()) {
      if (encrypted)
        err.multiply(*theta1);
      else
        err.multiplyPlain(*theta1Plain);
      out.add(err);
    }
    // The last pass needs no new error. The error moves one slot later so that slot j + 1 uses the
    // error of slot j.
    if (i < n - p) {
      err = y;
      err.sub(out);
      err.rotate(-1);
    }
  }
  if (d > 0) {
    if (d != 1)
      throw std::runtime_error("no support for d>1 yet");
    // Slot n of the series is its last value, because n = k - 1 for k values, so the sum undoes
    // the differencing. The rotation then moves the forecast to slot k, where postprocess reads
    // it. Example: k = 5 gives slot 5.
    out.add(series);
    out.rotate(-1);
  }
}

HeModel::CTensors Arima::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  if (!isCoefsComputed())
    throw std::runtime_error(
      "coefficients are not computed yet. can not predict.");
  verifyInput(inputs[0]->getShape());
  CTile out(getHeContext());
  predict(out, inputs[0]->getTileByFlatIndex(0));
  // The output keeps all S slots, so that the forecast slot can be read after decryption.
  const int S = getHeContext().slotCount();
  TTShape shape({S, 1});
  shape.setOriginalSizes({S, 1});
  return {std::make_shared<CTileTensor>(
    CTileTensor::createSingleTile(getHeContext(), shape, out))};
}

} // namespace tilecrypt
