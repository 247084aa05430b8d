// Interleaved 2-D convolution and encrypted 64 x 64 matrix product on
// SEAL CKKS at N = 2^14 (8192 slots, 128-bit security), on 1 thread and on
// all threads.
//
//   bench_tt_conv_matmul [google benchmark flags]
//
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it.
//
// Convolution: a batch of four 28 x 28 single-channel images, 5 filters of
// 5 x 5, stride 2, no padding: input [1/1, 28/16 interleaved over 2 tiles,
// 28/16 interleaved over 2 tiles, *8/8, 4/4], four ciphertexts.
// Matrix product: one 64 x 64 block per tile (two products side by side).
//
// Counters: rotations (key rotations, as composed from the rotation keys),
// ciphertext-ciphertext and ciphertext-plaintext multiplications of one
// run, counted on a mockup context of the same slot count (the operations
// do not depend on the backend).

#include <benchmark/benchmark.h>

#include <omp.h>

#include <functional>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 8192;

TTShape convInputShape()
{
  TTShape s;
  TTDim rows(28, 16);
  rows.setInterleaved(true, 2);
  TTDim cols(28, 16);
  cols.setInterleaved(true, 2);
  s.addDim(TTDim(1, 1));
  s.addDim(rows);
  s.addDim(cols);
  s.addDim(TTDim(1, 8, 8));
  s.addDim(TTDim(4, 4));
  return s;
}

DoubleTensor values(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  t.initRandom(-1, 1, 0);
  return t;
}

/// The operands of one workload on one context.
struct ConvWork
{
  std::unique_ptr<TTConvFilters> filters;
  std::shared_ptr<CTileTensor> input;

  explicit ConvWork(const HeContext& he)
  {
    const DoubleTensor f = values({5, 5, 1, 5});
    TTConvConfig config(he, convInputShape(), 5, 5, 5, false);
    config.setDims(1, 2, 3, {0}).setStrides(2, 2);
    filters = std::make_unique<TTConvFilters>(config, &f, nullptr);
    input = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*input, convInputShape(),
                                values({1, 28, 28, 1, 4}));
  }
  void run() const
  {
    CTileTensor out = TTConvolutionInterleaved(input, *filters).getConvolution();
    benchmark::DoNotOptimize(out);
  }
};

struct MatWork
{
  std::unique_ptr<MatrixEvaluator> me;
  CTileTensor a;
  CTileTensor b;

  explicit MatWork(const HeContext& he) : a(he), b(he)
  {
    me = std::make_unique<MatrixEvaluator>(he, std::vector<int>{64, 64, 2},
                                           false);
    TTShape s({64, 64, 2});
    s.setOriginalSizes({64, 64, 2});
    TTEncoder(he).encodeEncrypt(a, s, values({64, 64, 2}));
    TTEncoder(he).encodeEncrypt(b, s, values({64, 64, 2}));
  }
  void run()
  {
    CTileTensor res(a.getHeContext());
    me->mult(a, b, res);
    benchmark::DoNotOptimize(res);
  }
};

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement(SLOTS, 4, 40, 10, 128));
    return c;
  }();
  return *he;
}

MockupContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(SLOTS, 4, 40, 10));
    return c;
  }();
  return *he;
}

/// Counts the operations of one run on the mockup context.
void setCounters(benchmark::State& state, const std::function<void()>& run)
{
  MockupContext& m = mockup();
  m.startOperationCountTrack();
  run();
  m.stopOperationCountTrack();
  const RunStats& s = *m.getRunStats();
  state.counters["rotations"] = s.getOperationCount(RunStats::ROTATE);
  state.counters["ct_mults"] = s.getOperationCount(RunStats::MULTIPLY_RAW) +
                               s.getOperationCount(RunStats::SQUARE_RAW);
  state.counters["pt_mults"] =
    s.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void BM_InterleavedConv28x28_5x5x5_stride2(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  ConvWork work(seal());
  for (auto _ : state)
    work.run();
  ConvWork counted(mockup());
  setCounters(state, [&] { counted.run(); });
}

void BM_MatMul64x64(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  MatWork work(seal());
  for (auto _ : state)
    work.run();
  MatWork counted(mockup());
  setCounters(state, [&] { counted.run(); });
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK(BM_InterleavedConv28x28_5x5x5_stride2)
  ->Arg(1)
  ->Arg(ALL_THREADS)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_MatMul64x64)
  ->Arg(1)
  ->Arg(ALL_THREADS)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
