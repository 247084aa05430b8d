// Recorded programs run through the circuit runner on SEAL CKKS at N = 2^14
// (8192 slots, 128-bit security), against the same programs run directly.
//
//   bench_circuit_runner [google benchmark flags]
//
// Programs: an encrypted 64 x 64 matrix product (two products side by side,
// one 64 x 64 block per tile) and a degree-3 polynomial activation over a
// tensor of 32 tiles (marked as an embarrassingly parallel block).
//
// BM_Direct runs the program on the calling thread with the given number of
// OpenMP threads. BM_Runner records the program once on a recording context,
// optimises it, schedules it for the given number of CPU workers ("single"
// for one worker, "heft" with the context's cost model, "emb") and runs it:
// each worker thread gets an equal share of the caller's OpenMP threads.
// BM_EmptyRun runs a circuit of one input and one output.
//
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "circuit/CircuitBootstrapEvaluator.h"
#include "circuit/CircuitContext.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;

namespace {

constexpr int SLOTS = 8192;

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement(SLOTS, 4, 40, 10, 128));
    return c;
  }();
  return *he;
}

DoubleTensor values(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  t.initRandom(-1, 1, 0);
  return t;
}

using Body = std::function<CTileTensor(const std::vector<CTileTensor>&)>;

/// A program: its inputs (label, shape, values), and, for a context, its
/// body from inputs to the output (what can be prepared once, such as a
/// matrix evaluator's plaintexts, is prepared when the body is made).
struct Program
{
  std::vector<std::string> labels;
  std::vector<TTShape> shapes;
  std::vector<DoubleTensor> inputs;
  std::function<Body(const HeContext&)> make;
};

Program matMul()
{
  Program p;
  TTShape s({64, 64, 2});
  s.setOriginalSizes({64, 64, 2});
  p.labels = {"a", "b"};
  p.shapes = {s, s};
  p.inputs = {values({64, 64, 2}), values({64, 64, 2})};
  p.make = [](const HeContext& he) -> Body {
    auto me = std::make_shared<MatrixEvaluator>(he, std::vector<int>{64, 64, 2},
                                                false);
    return [me, &he](const std::vector<CTileTensor>& in) {
      CTileTensor res(he);
      me->mult(in[0], in[1], res);
      return res;
    };
  };
  return p;
}

Program activation()
{
  Program p;
  TTShape s({64, 128});
  s.setOriginalSizes({64 * 32, 128});
  p.labels = {"x"};
  p.shapes = {s};
  p.inputs = {values({64 * 32, 128})};
  p.make = [](const HeContext& he) -> Body {
    return [&he](const std::vector<CTileTensor>& in) {
      CTileTensor x = in[0];
      SchedulerHints::startBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL,
                                 true);
      TTFunctionEvaluator(he).polyEvalInPlace(x, {0.5, 0.25, 0.0, -0.125});
      SchedulerHints::endBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL);
      return x;
    };
  };
  return p;
}

std::vector<CTileTensor> encryptInputs(const HeContext& he, const Program& p)
{
  std::vector<CTileTensor> res;
  for (size_t i = 0; i < p.inputs.size(); ++i) {
    res.emplace_back(he);
    TTEncoder(he).encodeEncrypt(res.back(), p.shapes[i], p.inputs[i]);
  }
  return res;
}

/// The program recorded on a context imitating SEAL, then (unless raw)
/// optimised.
Circuit record(const Program& p, bool raw)
{
  CircuitContext rec;
  rec.imitate(seal());
  std::vector<CTileTensor> in = encryptInputs(rec, p);
  for (size_t i = 0; i < in.size(); ++i)
    rec.labelCtxt(in[i], p.labels[i]);
  CTileTensor out = p.make(rec)(in);
  rec.labelCtxt(out, "out");
  rec.flush();
  Circuit c(rec.circuit);
  if (raw)
    return c;
  CircuitOptimizerMoveSetCI(seal(), VERBOSITY_NONE).optimize(c);
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
  CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(c);
  CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(c);
  CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(c);
  return c;
}

const Program& program(int which)
{
  static const Program programs[] = {matMul(), activation()};
  return programs[which];
}

const Circuit& recorded(int which, bool raw)
{
  static const Circuit circuits[] = {record(program(0), false),
                                     record(program(1), false)};
  static const Circuit rawCircuits[] = {record(program(0), true),
                                        record(program(1), true)};
  return raw ? rawCircuits[which] : circuits[which];
}

/// "single unoptimised" runs the recorded circuit as it was recorded, the
/// others the optimised one.
const char* const STRATEGIES[] = {"single", "heft", "emb", "single unoptimised"};

void BM_Direct(benchmark::State& state)
{
  const Program& p = program(static_cast<int>(state.range(0)));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<CTileTensor> in = encryptInputs(seal(), p);
  const Body body = p.make(seal());
  for (auto _ : state)
    benchmark::DoNotOptimize(body(in));
  state.SetLabel(state.range(0) == 0 ? "matmul 64x64" : "activation 32 tiles");
}

void BM_Runner(benchmark::State& state)
{
  const int which = static_cast<int>(state.range(0));
  const std::string strategy = STRATEGIES[state.range(1)];
  const int numWorkers = static_cast<int>(state.range(2));
  omp_set_num_threads(static_cast<int>(state.range(3)));
  const Program& p = program(which);
  std::vector<WorkerMetadata> workers;
  for (int i = 0; i < numWorkers; ++i)
    workers.emplace_back(DEVICE_CPU, i, int64_t(1) << 34);
  Schedule s;
  const Circuit& c = recorded(which, state.range(1) == 3);
  if (strategy == "heft")
    HeftScheduler(seal(), VERBOSITY_NONE).compute(s, c, workers);
  else if (strategy == "emb")
    EmbarrassinglyParallelScheduler().compute(s, c, workers);
  else
    SingleThreadRecordedScheduler().compute(s, c, workers);
  Runner r(seal(), s);
  r.preRun();
  std::vector<CTileTensor> in = encryptInputs(seal(), p);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i)
      r.setByLabelCopy(p.labels[i], in[i]);
    r.run();
    r.clearAfterRun();
  }
  state.SetLabel(std::string(which == 0 ? "matmul 64x64" : "activation 32 tiles") +
                 " " + strategy);
  state.counters["nodes"] = static_cast<double>(r.getTotalNodes());
}

void BM_EmptyRun(benchmark::State& state)
{
  CircuitContext rec;
  rec.imitate(seal());
  CTile x(rec);
  Encoder(rec).encodeEncrypt(x, std::vector<double>{1.0});
  rec.labelCtxt(x, "x");
  x.negate();
  rec.labelCtxt(x, "out");
  rec.flush();
  Runner r(seal(), rec.circuit);
  CTile in(seal());
  Encoder(seal()).encodeEncrypt(in, std::vector<double>{1.0});
  for (auto _ : state) {
    r.setByLabelCopy("x", in);
    r.run();
    r.clearAfterRun();
  }
}

const int ALL_THREADS = omp_get_max_threads();

void directArgs(benchmark::internal::Benchmark* b)
{
  for (int which : {0, 1})
    for (int threads : {1, ALL_THREADS})
      b->Args({which, threads});
}

void runnerArgs(benchmark::internal::Benchmark* b)
{
  for (int which : {0, 1}) {
    b->Args({which, 3, 1, 1});
    b->Args({which, 0, 1, 1});
    for (int strategy : {1, 2})
      b->Args({which, strategy, 8, 8});
  }
}

BENCHMARK(BM_Direct)->Apply(directArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Runner)->Apply(runnerArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyRun)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime()
  ->Repetitions(5)
  ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
