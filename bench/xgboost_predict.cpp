// Encrypted XGBoost prediction on SEAL CKKS at N = 2^16 with the engine
// benchmark's parameters (first prime 60 bits, 24 more of 40 bits, security
// level 0): 3 classes of 20 trees of depth 4 over 4 features whose
// thresholds come from 16 bins per feature (as XGBoost's hist method makes
// them), so comparisons repeat over the trees and are computed once through
// the shared cache. One full batch of 32768 samples, the model's weights
// encoded lazily (LAZY_ENCODING), thresholds stored (inputs mapped by rank).
//
//   bench_xgboost_predict [google benchmark flags]
//
// Counters: ms_per_batch and ms_per_sample; comparisons (computed per batch) against
// internal_nodes; model_ms, the one-thread time the operations should take
// (their counts on a mockup context of the same shape times the median time
// of each operation on the SEAL context at each chain index, measured in the
// same run); max_error against the plain model.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "OpCostModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 32768;
constexpr int DEPTH = 24;
constexpr int CLASSES = 3;
constexpr int TREES_PER_CLASS = 20;
constexpr int TREE_DEPTH = 4;
constexpr int FEATURES = 4;
constexpr int BINS = 16;

/// Trees rotate nothing: one rotation key (the cost model times a rotation
/// by 1), no conjugation key; all rotation keys would take gigabytes at
/// N = 2^16.
HeConfigRequirement requirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  return req;
}

/// A full tree of the given depth in XGBoost's JSON form: nodes in
/// breadth-first order, thresholds at bin edges of [0, 1).
std::string randomTree(std::mt19937& gen)
{
  std::uniform_int_distribution<int> feature(0, FEATURES - 1);
  std::uniform_int_distribution<int> bin(1, BINS - 1);
  std::uniform_real_distribution<double> leaf(-0.5, 0.5);
  const int internal = (1 << TREE_DEPTH) - 1;
  const int nodes = 2 * internal + 1;
  std::ostringstream left, right, split, cond;
  for (int i = 0; i < nodes; ++i) {
    const char* sep = i ? ", " : "";
    if (i < internal) {
      left << sep << 2 * i + 1;
      right << sep << 2 * i + 2;
      split << sep << feature(gen);
      cond << sep << double(bin(gen)) / BINS;
    } else {
      left << sep << -1;
      right << sep << -1;
      split << sep << 0;
      cond << sep << leaf(gen);
    }
  }
  return "{\"left_children\": [" + left.str() + "], \"right_children\": [" +
         right.str() + "], \"split_indices\": [" + split.str() +
         "], \"split_conditions\": [" + cond.str() +
         "], \"tree_param\": {\"num_feature\": \"" +
         std::to_string(FEATURES) + "\"}}";
}

const XGBoostPlain& plainModel()
{
  static std::shared_ptr<XGBoostPlain> m = [] {
    std::mt19937 gen(17);
    std::string trees, info;
    for (int t = 0; t < TREES_PER_CLASS; ++t)
      for (int c = 0; c < CLASSES; ++c) {
        trees += (trees.empty() ? "" : ", ") + randomTree(gen);
        info += (info.empty() ? "" : ", ") + std::to_string(c);
      }
    PlainModelHyperParams hp;
    hp.storeThresholds = true;
    hp.numberOfCachedNodes = 100000;
    hp.gRep = 3;
    hp.fRep = 1;
    auto res = std::make_shared<XGBoostPlain>();
    res->init(hp,
              {std::make_shared<std::istringstream>(
                "{\"learner\": {\"gradient_booster\": {\"model\": {\"trees\": [" +
                trees + "], \"tree_info\": [" + info + "]}}}}")},
              {"model.json"});
    return res;
  }();
  return *m;
}

/// One batch of samples in [0, 1).
std::shared_ptr<DoubleTensor> samples()
{
  static std::shared_ptr<DoubleTensor> x = [] {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> v(0.0, 1.0);
    auto t = std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, FEATURES});
    for (int i = 0; i < SLOTS; ++i)
      for (int j = 0; j < FEATURES; ++j)
        t->at(i, j) = v(gen);
    return t;
  }();
  return x;
}

/// The model encoded on a context and the batch encrypted for it.
struct Encoded
{
  std::shared_ptr<XGBoost> model;
  std::unique_ptr<EncryptedData> input;

  explicit Encoded(const HeContext& he)
  {
    model = std::dynamic_pointer_cast<XGBoost>(plainModel().getEmptyHeModel(he));
    model->encode(plainModel(),
                  HeProfile::createForTest(requirement(), TTShape({SLOTS, 1}),
                                           "DEFAULT", 0, false, false,
                                           LAZY_ENCODING, false,
                                           he.getContextFileHeaderCode()));
    input = std::make_unique<EncryptedData>(he);
    model->createModelIoEncoder().encodeEncrypt(*input, {samples()});
  }
};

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
    c->init(requirement());
    return c;
  }();
  return *he;
}

/// Comparisons computed for the last batch: nodes with a threshold of their
/// own and the nodes that computed a shared one.
int comparisonsComputed(const XGBoost& model)
{
  int n = 0;
  for (const auto& cls : model.getTrees())
    for (const auto& tree : cls)
      for (const auto& node : tree->getAllNodes())
        n += node->getNodeCode().empty() || node->isCalculated();
  return n;
}

void BM_XGBoostPredict(benchmark::State& state)
{
  static const Encoded sealModel(seal());
  static const bench::OpCostModel costs(seal());
  omp_set_num_threads(int(state.range(0)));
  EncryptedData out(seal());
  double ms = 0;
  for (auto _ : state) {
    EncryptedData res(seal());
    const auto start = std::chrono::steady_clock::now();
    sealModel.model->predict(res, *sealModel.input);
    ms = std::chrono::duration<double, std::milli>(
           std::chrono::steady_clock::now() - start)
           .count();
    out = res;
  }
  const auto got =
    sealModel.model->createModelIoEncoder().decryptDecodeOutput(out);
  const auto expected = plainModel().predict({samples()}).at(0);
  double maxError = 0;
  for (int i = 0; i < expected->size(); ++i)
    maxError = std::max(maxError, std::abs(got->data()[i] - expected->data()[i]));

  MockupContext& m = mockup();
  static const Encoded mockupModel(m);
  m.startOperationCountTrack();
  {
    EncryptedData res(m);
    mockupModel.model->predict(res, *mockupModel.input);
  }
  m.stopOperationCountTrack();
  state.counters["ms_per_batch"] = ms;
  state.counters["ms_per_sample"] = ms / SLOTS;
  state.counters["comparisons"] = comparisonsComputed(*sealModel.model);
  state.counters["internal_nodes"] = plainModel().getNumInternalNodes();
  state.counters["model_ms"] = costs.predictMs(*m.getRunStats());
  state.counters["max_error"] = maxError;
  state.counters["threads"] = double(state.range(0));
  if (std::getenv("TC_BENCH_VERBOSE"))
    costs.printBreakdown(*m.getRunStats());
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK(BM_XGBoostPredict)
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
