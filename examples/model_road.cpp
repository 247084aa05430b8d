// From a plain logistic-regression model to predictions on encrypted data:
// run requirements,
// compile (the profile optimizer searches tile layouts by simulation and
// prices them with the SEAL backend's cost model), a context created from
// the chosen profile, the model encoded and encrypted, inputs encrypted,
// predict, decryption, and the error against the plain model with the
// predicted and measured times and sizes.

#include <omp.h>

#include <cmath>
#include <iomanip>
#include <iostream>

#include "ModelRoad.h"
#include "ai/HeModel.h"
#include "ai/HeRunRequirements.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"

using namespace tilecrypt;

int main()
{
  // Eight features, a degree-3 polynomial sigmoid.
  constexpr int FEATURES = 8;
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  DoubleTensor weights({FEATURES, 1, 1});
  for (int i = 0; i < FEATURES; ++i)
    weights.data()[i] = 0.3 * std::sin(1.3 * (i + 1));
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(hp, weights, 0.1);

  // 128-bit security, 30 fractional bits, batches of 16 samples, the
  // server-side CPU time per sample as target, on SEAL.
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setSecurityLevel(128);
  req.setFractionalPartPrecision(30, true);
  req.optimizeForBatchSize(16);

  std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  if (!profile.has_value()) {
    std::cout << "No profile fits the requirements." << std::endl;
    return 1;
  }
  std::cout << "Compiled profile:" << std::endl << *profile << std::endl;

  // The cost model prices one thread: measure on one thread.
  omp_set_num_threads(1);
  auto samples = road::spreadSamples(profile->getOptimalBatchSize(), FEATURES, 5);
  const road::RoadMeasures m = road::runRoad(*plain, *profile, samples, 3);
  const ModelMeasures& p = profile->getModelMeasures();

  std::cout << "Largest error against the plain model: " << std::scientific
            << std::setprecision(2) << m.maxError << std::endl
            << std::fixed << std::setprecision(0);
  std::cout << std::left << std::setw(26) << "" << std::right << std::setw(14)
            << "predicted" << std::setw(14) << "measured" << std::endl;
  auto row = [](const char* name, double predicted, double measured) {
    std::cout << std::left << std::setw(26) << name << std::right
              << std::setw(14) << predicted << std::setw(14) << measured
              << std::endl;
  };
  row("predict (us)", p.predictCpuTime, m.predictUs);
  row("encrypt inputs (us)", p.encryptInputCpuTime, m.encryptInputUs);
  row("decrypt outputs (us)", p.decryptOutputCpuTime, m.decryptOutputUs);
  row("input memory (bytes)", p.inputMemory, m.inputBytes);
  row("output memory (bytes)", p.outputMemory, m.outputBytes);
  row("context memory (bytes)", p.contextMemory, m.contextBytes);
  return m.maxError < 1e-2 ? 0 : 1;
}
