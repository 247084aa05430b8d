// Statistics over an encrypted table on SEAL CKKS at N = 2^15 (16384
// slots, 128-bit security): 10^5 rows of 8 columns encrypted in two chunks,
// the calculator with a 10-bin histogram (user bounds), the correlation
// heatmap and the simple statistics; time per statistic on 1 thread and on
// all threads.
//
//   bench_stats_calculator [google benchmark flags]
//
// Counter model_ms: the one-thread time the operations should take, from
// their counts on a mockup context of the same shape and the median time of
// each operation on the SEAL context at each chain index (same run).
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it, and the counters cpu_s,
// busiest_thread_s and speedup_bound (bench/ThreadCpuTimes.h) say what the
// wall time cannot.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>

#include "OpCostModel.h"
#include "ThreadCpuTimes.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 16384;
constexpr int ROWS = 100000;
constexpr int COLUMNS = 8;
constexpr int DEPTH = 18;

std::string chunkCsv(int chunk, int columns)
{
  std::mt19937 gen(11 + chunk);
  std::uniform_real_distribution<double> value(-50, 50);
  std::ostringstream out;
  for (int c = 0; c < columns; ++c)
    out << (c ? "," : "") << "c" << c;
  out << "\n";
  for (int r = 0; r < ROWS / 2; ++r) {
    for (int c = 0; c < columns; ++c)
      out << (c ? "," : "") << value(gen);
    out << "\n";
  }
  return out.str();
}

struct Table
{
  std::vector<std::unique_ptr<AnalysisData>> chunks;
  std::unique_ptr<AnalysisMetadata> metadata;

  Table(const HeContext& he, int columns)
  {
    metadata = std::make_unique<AnalysisMetadata>(he);
    for (int k = 0; k < 2; ++k) {
      std::istringstream in(chunkCsv(k, columns));
      chunks.push_back(std::make_unique<AnalysisData>(he));
      chunks.back()->encodeEncrypt(AnalysisDataPlain(in, true));
      metadata->add(chunks.back()->getMetadata());
    }
  }
};

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement(SLOTS, DEPTH, 36, 8, 128));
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

const Table& table(const HeContext& he, int columns)
{
  static std::map<std::pair<const HeContext*, int>, std::unique_ptr<Table>>
    tables;
  auto& t = tables[{&he, columns}];
  if (!t)
    t = std::make_unique<Table>(he, columns);
  return *t;
}

nlohmann::json histogramConfig()
{
  nlohmann::json lower, upper;
  for (int c = 0; c < COLUMNS; ++c) {
    lower["c" + std::to_string(c)] = -50;
    upper["c" + std::to_string(c)] = 50;
  }
  return {{"bins", 10}, {"lower_bounds", lower}, {"upper_bounds", upper}};
}

template <typename S, int columns>
void runStatistic(const HeContext& he)
{
  const Table& t = table(he, columns);
  S s(he);
  s.init(histogramConfig());
  s.setMetadata(*t.metadata);
  for (const auto& chunk : t.chunks)
    s.addData(chunk->getData());
  benchmark::DoNotOptimize(s.compute());
}

template <typename S, int columns = COLUMNS>
void BM_Statistic(benchmark::State& state)
{
  table(seal(), columns);
  static const bench::OpCostModel model(seal());
  const int threads = int(state.range(0));
  omp_set_num_threads(threads);
  bench::ThreadCpuMeter cpu(threads);
  for (auto _ : state) {
    cpu.start();
    runStatistic<S, columns>(seal());
    cpu.stop();
  }
  cpu.report(state, typeid(S).name() + std::to_string(columns));
  MockupContext& m = mockup();
  table(m, columns);
  m.startOperationCountTrack();
  runStatistic<S, columns>(m);
  m.stopOperationCountTrack();
  state.counters["model_ms"] = model.predictMs(*m.getRunStats());
  if (std::getenv("TC_BENCH_VERBOSE"))
    model.printBreakdown(*m.getRunStats());
  state.counters["threads"] = double(state.range(0));
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK_TEMPLATE(BM_Statistic, SimpleStats)
  ->Name("BM_SimpleStats")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Statistic, Heatmap)
  ->Name("BM_Heatmap")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
// The histogram's one-thread run on all 8 columns takes long (two sign
// evaluations on 10 bins x 4 row tiles per column and chunk); its work per
// column is the same for every column, so the one-column row gives the
// one-thread figures in minutes.
BENCHMARK_TEMPLATE(BM_Statistic, Histogram, 1)
  ->Name("BM_Histogram10BinsOneColumn")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Statistic, Histogram)
  ->Name("BM_Histogram10Bins")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
