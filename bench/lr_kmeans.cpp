// Logistic regression and k-means on SEAL CKKS at N = 2^15 (16384 slots,
// 128-bit security), one full batch per call: prediction with the degree-3
// sigmoid and with the sign (5 features, 2048 samples), one gradient-descent
// training step (5 features, 2048 samples) and k-means distances (8
// centroids x 16 features, 128 samples). Times per batch and per sample on
// 1 thread and on all threads.
//
//   bench_lr_kmeans [google benchmark flags]
//
// Counter model_ms: the one-thread time the operations should take, from
// their counts on a mockup context of the same shape and the median time of
// each operation on the SEAL context at each chain index (same run).
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "OpCostModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 16384;
constexpr int LR_FEATURES = 5;
constexpr int LR_BATCH = 2048;
constexpr int KM_FEATURES = 16;
constexpr int KM_CENTROIDS = 8;
constexpr int KM_BATCH = 128;

/// Where a workload runs: a context, the requirement it was made from and
/// the context name of the profiles.
struct Target
{
  const HeContext& he;
  const HeConfigRequirement& req;
  std::string contextName;
};

HeProfile profileFor(const Target& t,
                     const TTShape& layout,
                     const std::string& mode)
{
  return HeProfile::createForTest(t.req, layout, mode,
                                  mode == "DEFAULT" ? 2 : 0, true, false, NONE,
                                  false, t.contextName);
}

std::shared_ptr<DoubleTensor> randomTensor(const std::vector<int>& shape,
                                           double lo,
                                           double hi)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  t->initRandom(lo, hi, 0);
  return t;
}

/// A model encoded on he and one encrypted batch of its inputs.
struct Workload
{
  std::shared_ptr<HeModel> model;
  HeModel::CTensors inputs;
};

Workload lrPredict(const Target& t, LRActivationType a)
{
  const HeContext& he = t.he;
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = a;
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, *randomTensor({LR_FEATURES, 1, 1}, -1, 1), 0.1);
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profileFor(t, TTShape({8, 1, 2048}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

Workload lrTrain(const Target& t)
{
  const HeContext& he = t.he;
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.numberOfFeatures = LR_FEATURES;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.fitHyperParams.fitBatchSize = LR_BATCH;
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profileFor(t, TTShape({2048, 1, 8}), "FITMODE"));
  auto labels = randomTensor({LR_BATCH, 1}, 0, 1);
  for (int i = 0; i < LR_BATCH; ++i)
    labels->at(i, 0) = labels->at(i, 0) > 0.5 ? 1 : 0;
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1), labels});
  return {model, in.getBatch(0).getItems()};
}

Workload kmeans(const Target& t)
{
  const HeContext& he = t.he;
  KMeansPlain plain;
  plain.setCentroids(*randomTensor({KM_CENTROIDS, KM_FEATURES}, -1, 1));
  auto model = std::make_shared<KMeans>(he);
  model->encodeEncrypt(plain,
                       profileFor(t, TTShape({16, 8, 128}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({KM_BATCH, KM_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

void run(Workload& w, bool train)
{
  if (train)
    w.model->fit(w.inputs);
  else
    benchmark::DoNotOptimize(w.model->predict(w.inputs));
}

using Maker = std::function<Workload(const Target&)>;

/// One workload's SEAL context, with the workload's depth and exactly the
/// rotation keys it uses (found by a run on a mockup context with every
/// power-of-two key), which keeps the keys of the deep sign within a few GB;
/// the mockup context of the same shape that counts operations; the cost
/// model of the SEAL context.
struct Setup
{
  HeConfigRequirement req;
  std::shared_ptr<SealCkksContext> seal;
  std::shared_ptr<MockupContext> mockup;
  std::unique_ptr<bench::OpCostModel> costs;

  Setup(int depth, const Maker& make, bool train)
    : req(SLOTS, depth, 36, 8, 128)
  {
    HeConfigRequirement probeReq = req;
    probeReq.securityLevel = 0;
    MockupContext probe;
    probe.init(probeReq);
    Workload w = make({probe, req, "Mockup_Mockup"});
    probe.startOperationCountTrack();
    run(w, train);
    probe.stopOperationCountTrack();
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    std::vector<int> steps = probe.getRunStats()->getRotations();
    // The cost model times rotations by 1.
    if (std::find(steps.begin(), steps.end(), 1) == steps.end())
      steps.push_back(1);
    req.publicFunctions.rotationSteps = steps;
    seal = std::make_shared<SealCkksContext>();
    seal->init(req);
    HeConfigRequirement m = req;
    m.securityLevel = 0;
    mockup = std::make_shared<MockupContext>();
    mockup->init(m);
    costs = std::make_unique<bench::OpCostModel>(*seal);
  }
};

/// The setup of a workload, made on first use; one lives at a time.
const Setup& setup(int depth, const Maker& make, bool train)
{
  static std::unique_ptr<Setup> current;
  static const Maker* currentMaker = nullptr;
  if (currentMaker != &make) {
    current.reset();
    current = std::make_unique<Setup>(depth, make, train);
    currentMaker = &make;
  }
  return *current;
}

void BM_Model(benchmark::State& state,
              int depth,
              const Maker& make,
              bool train,
              int samples)
{
  const Setup& s = setup(depth, make, train);
  omp_set_num_threads(int(state.range(0)));
  double ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Workload w = make({*s.seal, s.req, "SEAL_CKKS"});
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    run(w, train);
    ms += std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - start)
            .count();
  }
  ms /= double(state.iterations());
  MockupContext& m = *s.mockup;
  Workload counted = make({m, s.req, "Mockup_Mockup"});
  m.startOperationCountTrack();
  run(counted, train);
  m.stopOperationCountTrack();
  state.counters["batch_ms"] = ms;
  state.counters["sample_ms"] = ms / samples;
  state.counters["model_ms"] = s.costs->predictMs(*m.getRunStats());
  if (std::getenv("TC_BENCH_VERBOSE"))
    s.costs->printBreakdown(*m.getRunStats());
  state.counters["threads"] = double(state.range(0));
}

const int ALL_THREADS = omp_get_max_threads();

#define LR_KMEANS_BENCHMARK(name, depth, make, train, samples)                \
  BENCHMARK_CAPTURE(BM_Model, name, depth, make, train, samples)              \
    ->Arg(1)                                                                  \
    ->Arg(ALL_THREADS)                                                        \
    ->Iterations(1)                                                           \
    ->Unit(benchmark::kMillisecond)                                           \
    ->UseRealTime()

const Maker sigmoid3 = [](const Target& t) {
  return lrPredict(t, LRActivationType::SIGMOID_POLY_3);
};
const Maker sign = [](const Target& t) {
  return lrPredict(t, LRActivationType::SIGN);
};
const Maker train = lrTrain;
const Maker centroids = kmeans;

// Depths: the sigmoid takes 3 levels, the sign 18, a training step 4,
// k-means 1.
LR_KMEANS_BENCHMARK(LrPredictSigmoid3,
                    4,
                    sigmoid3,
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrPredictSign,
                    19,
                    sign,
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrTrainStep, 5, train, true, LR_BATCH);
LR_KMEANS_BENCHMARK(KMeans8x16, 2, centroids, false, KM_BATCH);

} // namespace

BENCHMARK_MAIN();
