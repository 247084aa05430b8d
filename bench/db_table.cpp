// Encrypted table on SEAL CKKS at N = 2^15 (16384 slots, 128-bit security):
// 10^5 rows of a 16-bit id, an 8-bit age and a real salary. Building the
// table, a count of the rows with age > 40, and the average and standard
// deviation of salary over those rows, on 1 thread and on all threads.
//
//   bench_db_table [google benchmark flags]
//
// Counter model_ms: the one-thread time the operations should take, from
// their counts on a mockup context of the same shape and the median time
// of each operation on the SEAL context at each chain index (same run).
// The context and the model are made before the timed runs. On a machine
// shared with other work, OMP_WAIT_POLICY=passive keeps idle OpenMP threads
// from spinning against it, and the counters cpu_s, busiest_thread_s and
// speedup_bound (bench/ThreadCpuTimes.h) say what the wall time cannot.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "OpCostModel.h"
#include "ThreadCpuTimes.h"
#include "db/Table.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 16384;
constexpr int ROWS = 100000;
constexpr int DEPTH = 8;

const std::string& csv()
{
  static const std::string text = [] {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> age(-20, 100);
    std::uniform_real_distribution<double> salary(0, 500);
    std::ostringstream out;
    out << "id:HYBRID_BITWISE;16,age:HYBRID_BITWISE;8,salary:NUM\n";
    for (int r = 0; r < ROWS; ++r)
      out << (r % 65536) - 32768 << "," << age(gen) << "," << salary(gen)
          << "\n";
    return out.str();
  }();
  return text;
}

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement(SLOTS, DEPTH, 40, 10, 128));
    return c;
  }();
  return *he;
}

MockupContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10));
    return c;
  }();
  return *he;
}

const bench::OpCostModel& model()
{
  static const bench::OpCostModel m(seal());
  return m;
}

std::unique_ptr<Table> build(const HeContext& he)
{
  std::istringstream in(csv());
  return std::make_unique<Table>(he, in, false, true);
}

const Table& sealTable()
{
  static std::unique_ptr<Table> t = build(seal());
  return *t;
}

const Table& mockupTable()
{
  static std::unique_ptr<Table> t = build(mockup());
  return *t;
}

using Query = void (*)(const Table&);

void countQuery(const Table& t)
{
  const Field cmp = t.createCompareValue(40, "age", true);
  benchmark::DoNotOptimize(t.countQuery("age", cmp, IS_GREATER));
}

void averageQuery(const Table& t)
{
  const Field cmp = t.createCompareValue(40, "age", true);
  benchmark::DoNotOptimize(t.averageQuery("salary", "age", cmp, IS_GREATER));
}

void stdDevQuery(const Table& t)
{
  const Field cmp = t.createCompareValue(40, "age", true);
  benchmark::DoNotOptimize(
    t.standardDeviationQuery("salary", "age", cmp, IS_GREATER));
}

void setModel(benchmark::State& state, const std::function<void()>& onMockup)
{
  MockupContext& m = mockup();
  m.startOperationCountTrack();
  onMockup();
  m.stopOperationCountTrack();
  state.counters["model_ms"] = model().predictMs(*m.getRunStats());
  state.counters["threads"] = double(state.range(0));
}

// Runs work on the benchmark's thread count, timing each thread's CPU.
void runTimed(benchmark::State& state,
              const std::string& key,
              const std::function<void()>& work)
{
  model();
  const int threads = int(state.range(0));
  omp_set_num_threads(threads);
  bench::ThreadCpuMeter cpu(threads);
  for (auto _ : state) {
    cpu.start();
    work();
    cpu.stop();
  }
  cpu.report(state, key);
}

void BM_BuildTable(benchmark::State& state)
{
  const HeContext& he = seal();
  runTimed(state, "build", [&] { benchmark::DoNotOptimize(build(he)); });
  setModel(state, [] { build(mockup()); });
}

template <Query q>
void BM_Query(benchmark::State& state)
{
  const Table& t = sealTable();
  runTimed(state, std::to_string(reinterpret_cast<std::uintptr_t>(q)),
           [&] { q(t); });
  const Table& counted = mockupTable(); // built outside the count
  setModel(state, [&] { q(counted); });
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK(BM_BuildTable)
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query, countQuery)
  ->Name("BM_CountAgeGreater")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query, averageQuery)
  ->Name("BM_FilteredAverage")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query, stdDevQuery)
  ->Name("BM_FilteredStdDev")
  ->Arg(1)->Arg(ALL_THREADS)->Iterations(1)
  ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
