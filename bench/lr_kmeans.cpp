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

/// Rotation offsets +-2^k for 2^k in [first, last]: the sums and
/// duplications along the dimensions a layout packs.
std::vector<int> powersOfTwo(int first, int last)
{
  std::vector<int> res;
  for (int s = first; s <= last; s *= 2) {
    res.push_back(s);
    res.push_back(-s);
  }
  return res;
}

/// One workload's SEAL context (depth and rotation keys of that workload
/// only, which keeps the keys of the deep sign within a few GB), the mockup
/// context of the same shape that counts operations, and the cost model.
struct Setup
{
  HeConfigRequirement req;
  std::shared_ptr<SealCkksContext> seal;
  std::shared_ptr<MockupContext> mockup;
  std::unique_ptr<bench::OpCostModel> costs;

  Setup(int depth, const std::vector<int>& rotations)
    : req(SLOTS, depth, 36, 8, 128)
  {
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = rotations;
    seal = std::make_shared<SealCkksContext>();
    seal->init(req);
    HeConfigRequirement m = req;
    m.securityLevel = 0;
    mockup = std::make_shared<MockupContext>();
    mockup->init(m);
    costs = std::make_unique<bench::OpCostModel>(*seal);
  }
};

HeProfile profileFor(const Setup& s,
                     const HeContext& he,
                     const TTShape& layout,
                     const std::string& mode)
{
  return HeProfile::createForTest(
    s.req, layout, mode, mode == "DEFAULT" ? 2 : 0, true, false, NONE, false,
    &he == s.seal.get() ? "SEAL_CKKS" : "Mockup_Mockup");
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

Workload lrPredict(const Setup& s, const HeContext& he, LRActivationType a)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = a;
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, *randomTensor({LR_FEATURES, 1, 1}, -1, 1), 0.1);
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profileFor(s, he, TTShape({8, 1, 2048}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

Workload lrTrain(const Setup& s, const HeContext& he)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.numberOfFeatures = LR_FEATURES;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.fitHyperParams.fitBatchSize = LR_BATCH;
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profileFor(s, he, TTShape({2048, 1, 8}), "FITMODE"));
  auto labels = randomTensor({LR_BATCH, 1}, 0, 1);
  for (int i = 0; i < LR_BATCH; ++i)
    labels->at(i, 0) = labels->at(i, 0) > 0.5 ? 1 : 0;
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1), labels});
  return {model, in.getBatch(0).getItems()};
}

Workload kmeans(const Setup& s, const HeContext& he)
{
  KMeansPlain plain;
  plain.setCentroids(*randomTensor({KM_CENTROIDS, KM_FEATURES}, -1, 1));
  auto model = std::make_shared<KMeans>(he);
  model->encodeEncrypt(plain,
                       profileFor(s, he, TTShape({16, 8, 128}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({KM_BATCH, KM_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

using Maker = std::function<Workload(const Setup&, const HeContext&)>;

/// The setups, made on first use: 1: the sigmoid (4 levels), 2: the sign
/// (19 levels), 3: a training step (5 levels), 4: k-means (2 levels).
const Setup& setup(int which)
{
  static std::map<int, std::unique_ptr<Setup>> setups;
  std::unique_ptr<Setup>& s = setups[which];
  if (!s) {
    // Only one setup lives at a time.
    setups.clear();
    std::unique_ptr<Setup>& fresh = setups[which];
    switch (which) {
    case 1:
      fresh = std::make_unique<Setup>(4, powersOfTwo(1, 4));
      break;
    case 2:
      fresh = std::make_unique<Setup>(19, powersOfTwo(1, 4));
      break;
    case 3:
      fresh = std::make_unique<Setup>(5, powersOfTwo(1, 8192));
      break;
    default:
      fresh = std::make_unique<Setup>(2, powersOfTwo(1, 8));
      break;
    }
    return *fresh;
  }
  return *s;
}

void run(Workload& w, bool train)
{
  if (train)
    w.model->fit(w.inputs);
  else
    benchmark::DoNotOptimize(w.model->predict(w.inputs));
}

void BM_Model(benchmark::State& state,
              int which,
              const Maker& make,
              bool train,
              int samples)
{
  const Setup& s = setup(which);
  omp_set_num_threads(int(state.range(0)));
  double ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Workload w = make(s, *s.seal);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    run(w, train);
    ms += std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - start)
            .count();
  }
  ms /= double(state.iterations());
  MockupContext& m = *s.mockup;
  Workload counted = make(s, m);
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

#define LR_KMEANS_BENCHMARK(name, which, make, train, samples)                \
  BENCHMARK_CAPTURE(BM_Model, name, which, make, train, samples)              \
    ->Arg(1)                                                                  \
    ->Arg(ALL_THREADS)                                                        \
    ->Iterations(1)                                                           \
    ->Unit(benchmark::kMillisecond)                                           \
    ->UseRealTime()

LR_KMEANS_BENCHMARK(LrPredictSigmoid3,
                    1,
                    Maker([](const Setup& s, const HeContext& he) {
                      return lrPredict(s, he, LRActivationType::SIGMOID_POLY_3);
                    }),
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrPredictSign,
                    2,
                    Maker([](const Setup& s, const HeContext& he) {
                      return lrPredict(s, he, LRActivationType::SIGN);
                    }),
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrTrainStep, 3, Maker(lrTrain), true, LR_BATCH);
LR_KMEANS_BENCHMARK(KMeans8x16, 4, Maker(kmeans), false, KM_BATCH);

} // namespace

BENCHMARK_MAIN();
