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
// The sign takes 18 levels.
constexpr int DEPTH = 19;
constexpr int LR_FEATURES = 5;
constexpr int LR_BATCH = 2048;
constexpr int KM_FEATURES = 16;
constexpr int KM_CENTROIDS = 8;
constexpr int KM_BATCH = 128;

const HeConfigRequirement& requirement()
{
  static const HeConfigRequirement req(SLOTS, DEPTH, 36, 8, 128);
  return req;
}

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(requirement());
    return c;
  }();
  return *he;
}

MockupContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(SLOTS, DEPTH, 36, 8));
    return c;
  }();
  return *he;
}

HeProfile profileFor(const HeContext& he,
                     const TTShape& layout,
                     const std::string& mode)
{
  const bool isSeal = &he == &seal();
  return HeProfile::createForTest(requirement(), layout, mode,
                                  mode == "DEFAULT" ? 2 : 0, true, false, NONE,
                                  false, isSeal ? "SEAL_CKKS" : "Mockup_Mockup");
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

Workload lrPredict(const HeContext& he, LRActivationType a)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = a;
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, *randomTensor({LR_FEATURES, 1, 1}, -1, 1), 0.1);
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profileFor(he, TTShape({8, 1, 2048}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

Workload lrTrain(const HeContext& he)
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
  model->encodeEncrypt(plain, profileFor(he, TTShape({2048, 1, 8}), "FITMODE"));
  auto labels = randomTensor({LR_BATCH, 1}, 0, 1);
  for (int i = 0; i < LR_BATCH; ++i)
    labels->at(i, 0) = labels->at(i, 0) > 0.5 ? 1 : 0;
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({LR_BATCH, LR_FEATURES}, -1, 1), labels});
  return {model, in.getBatch(0).getItems()};
}

Workload kmeans(const HeContext& he)
{
  KMeansPlain plain;
  plain.setCentroids(*randomTensor({KM_CENTROIDS, KM_FEATURES}, -1, 1));
  auto model = std::make_shared<KMeans>(he);
  model->encodeEncrypt(plain,
                       profileFor(he, TTShape({16, 8, 128}), "DEFAULT"));
  EncryptedData in(he);
  model->createModelIoEncoder().encodeEncrypt(
    in, {randomTensor({KM_BATCH, KM_FEATURES}, -1, 1)});
  return {model, in.getBatch(0).getItems()};
}

using Maker = std::function<Workload(const HeContext&)>;

void run(Workload& w, bool train)
{
  if (train)
    w.model->fit(w.inputs);
  else
    benchmark::DoNotOptimize(w.model->predict(w.inputs));
}

void BM_Model(benchmark::State& state,
              const Maker& make,
              bool train,
              int samples)
{
  static const bench::OpCostModel model(seal());
  omp_set_num_threads(int(state.range(0)));
  double ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Workload w = make(seal());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    run(w, train);
    ms += std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - start)
            .count();
  }
  ms /= double(state.iterations());
  MockupContext& m = mockup();
  Workload counted = make(m);
  m.startOperationCountTrack();
  run(counted, train);
  m.stopOperationCountTrack();
  state.counters["batch_ms"] = ms;
  state.counters["sample_ms"] = ms / samples;
  state.counters["model_ms"] = model.predictMs(*m.getRunStats());
  if (std::getenv("TC_BENCH_VERBOSE"))
    model.printBreakdown(*m.getRunStats());
  state.counters["threads"] = double(state.range(0));
}

const int ALL_THREADS = omp_get_max_threads();

#define LR_KMEANS_BENCHMARK(name, make, train, samples)                       \
  BENCHMARK_CAPTURE(BM_Model, name, make, train, samples)                     \
    ->Arg(1)                                                                  \
    ->Arg(ALL_THREADS)                                                        \
    ->Iterations(1)                                                           \
    ->Unit(benchmark::kMillisecond)                                           \
    ->UseRealTime()

LR_KMEANS_BENCHMARK(LrPredictSigmoid3,
                    Maker([](const HeContext& he) {
                      return lrPredict(he, LRActivationType::SIGMOID_POLY_3);
                    }),
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrPredictSign,
                    Maker([](const HeContext& he) {
                      return lrPredict(he, LRActivationType::SIGN);
                    }),
                    false,
                    LR_BATCH);
LR_KMEANS_BENCHMARK(LrTrainStep, Maker(lrTrain), true, LR_BATCH);
LR_KMEANS_BENCHMARK(KMeans8x16, Maker(kmeans), false, KM_BATCH);

} // namespace

BENCHMARK_MAIN();
