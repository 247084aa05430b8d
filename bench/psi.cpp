// Private set intersection on SEAL CKKS at N = 2^15 (16384 slots, 128-bit
// security): two and three sites of 10^5 64-bit UIDs, the time of each step
// (hash table, indicator vector, rearrangement, unmasking and product) on
// 1 thread and on all threads; and the compaction of 32 and 64 rows on the
// mockup context, whose depth grows by one level per row.
//
//   bench_psi [google benchmark flags]
//   TC_PSI_UIDS=20000 bench_psi      (fewer UIDs per site)
//
// The PSI context has 12 levels: unmasking, the XNOR, the product over 65
// UID and occupancy bits (7 levels), clearing and re-masking.
//
// Counter model_ms: the one-thread time the operations should take, from
// their counts on a mockup context of the same shape and the median time of
// each operation on the SEAL context at each chain index (same run).

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "OpCostModel.h"
#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 16384;
const std::vector<uint64_t> SECRET = {0x5eed5eed5eed5eedULL, 99};

int numUids()
{
  const char* env = std::getenv("TC_PSI_UIDS");
  return env ? std::atoi(env) : 100000;
}

HeContext& context(bool real, int depth)
{
  static std::map<std::pair<bool, int>, std::shared_ptr<HeContext>> cache;
  auto& he = cache[{real, depth}];
  if (!he) {
    if (real) {
      auto c = std::make_shared<SealCkksContext>();
      c->init(HeConfigRequirement(SLOTS, depth, 40, 10, 128));
      he = c;
    } else {
      auto c = std::make_shared<MockupContext>();
      c->init(HeConfigRequirement::insecure(SLOTS, depth, 40, 10));
      he = c;
    }
  }
  return *he;
}

/// Sites whose UID sets overlap by half.
std::vector<std::unique_ptr<RtsPsiManager>> sites(const HeContext& psi,
                                                  const HeContext& fl,
                                                  int count)
{
  const int n = numUids();
  std::vector<std::unique_ptr<RtsPsiManager>> res;
  for (int s = 0; s < count; ++s) {
    std::vector<uint64_t> uids(n);
    std::mt19937_64 gen(s);
    for (int i = 0; i < n; ++i)
      uids[i] = i < n / 2 ? uint64_t(i) * 1000003 : gen();
    DoubleTensor data({n, 1});
    res.push_back(std::make_unique<RtsPsiManager>(psi, fl, uint8_t(s + 1), uids,
                                                  data, SECRET, 64));
  }
  return res;
}

/// One protocol run; step times into the state's counters when given.
void protocol(const HeContext& psi,
              const HeContext& fl,
              int numSites,
              benchmark::State* state)
{
  auto all = sites(psi, fl, numSites);
  auto timed = [&](const char* name, const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    if (state)
      (*state).counters[name] = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
  };
  CTileTensor table(psi);
  timed("hash_ms", [&] { all[0]->insertToHash(table); });
  const AggregatorPsiManager aggregator(psi, fl);
  std::vector<CTileTensor> vectors(numSites - 1, CTileTensor(psi));
  timed("indicator_ms", [&] {
    for (int s = 1; s < numSites; ++s)
      all[s]->generateIndicatorVector(1, vectors[s - 1], table);
  });
  std::vector<CTileTensor> rearranged(numSites - 1, CTileTensor(fl));
  timed("rearrange_ms", [&] {
    for (int s = 1; s < numSites; ++s)
      aggregator.rearrangeIndicatorVector(rearranged[s - 1], vectors[s - 1],
                                          all[0]->getUidsMapping());
  });
  std::vector<uint8_t> ids;
  for (int s = 1; s < numSites; ++s)
    ids.push_back(uint8_t(s + 1));
  CTileTensor finalVector(fl);
  timed("unmask_product_ms",
        [&] { all[0]->multiplyIndicatorVectors(finalVector, ids, rearranged); });
}

void BM_Protocol(benchmark::State& state)
{
  const int numSites = int(state.range(1));
  const HeContext& psi = context(true, 12);
  const HeContext& fl = context(true, 3);
  omp_set_num_threads(int(state.range(0)));
  for (auto _ : state)
    protocol(psi, fl, numSites, &state);
  static const bench::OpCostModel psiModel(psi);
  static const bench::OpCostModel flModel(fl);
  MockupContext& mpsi = dynamic_cast<MockupContext&>(context(false, 12));
  MockupContext& mfl = dynamic_cast<MockupContext&>(context(false, 3));
  mpsi.startOperationCountTrack();
  mfl.startOperationCountTrack();
  protocol(mpsi, mfl, numSites, nullptr);
  mpsi.stopOperationCountTrack();
  mfl.stopOperationCountTrack();
  state.counters["model_ms"] = psiModel.predictMs(*mpsi.getRunStats()) +
                               flModel.predictMs(*mfl.getRunStats());
  state.counters["threads"] = double(state.range(0));
}

void BM_CompactionOnMockup(benchmark::State& state)
{
  const int rows = int(state.range(0));
  MockupContext he;
  he.init(HeConfigRequirement::insecure(SLOTS, rows + 10, 40, 10));
  std::vector<uint64_t> uids(rows);
  for (int i = 0; i < rows; ++i)
    uids[i] = i;
  DoubleTensor data({rows, 4});
  RtsPsiManager site(he, he, 1, uids, data, SECRET, 64);
  DoubleTensor f({rows, 1});
  for (int i = 0; i < rows; i += 2)
    f.at(i, 0) = 1;
  TTDim d0(rows, SLOTS, 1, false, false, false);
  d0.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(d0);
  shape.addDim(TTDim(1, 1));
  CTileTensor finalVector(he);
  TTEncoder(he).encodeEncrypt(finalVector, shape, f);
  for (auto _ : state) {
    CTileTensor out(he);
    site.compaction(out, finalVector);
    state.counters["chain_indexes_used"] =
      double(he.getTopChainIndex() - out.getChainIndex());
  }
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK(BM_Protocol)
  ->Args({1, 2})->Args({ALL_THREADS, 2})->Args({1, 3})->Args({ALL_THREADS, 3})
  ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactionOnMockup)
  ->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
