// Cleartext tensor kernels: matrix products, convolution and pooling at
// sizes met in plain model training and inference. The same computations in
// numpy are timed by tensor_kernels_numpy.py for comparison.

#include <optional>

#include <benchmark/benchmark.h>

#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

using tilecrypt::DoubleTensor;
using tilecrypt::Padding2d;

namespace {

// Operands are built once, outside each timed loop, with values drawn in [-1, 1].
DoubleTensor randomTensor(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  t.initRandom(-1, 1, 0);
  return t;
}

void BM_MatrixMultiply(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  DoubleTensor a = randomTensor({n, n});
  DoubleTensor b = randomTensor({n, n});
  DoubleTensor out;
  // out is reused across iterations, and DoNotOptimize on its data keeps the product from being
  // elided.
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Each n x n product takes n^3 multiply-adds, that is 2n^3 flops; at n = 512 that is 268,435,456
  // flops. kIsIterationInvariantRate multiplies this by the iterations and divides by the time.
  // kIs1000 scales the prefixes by 1000.
  state.counters["GFlop/s"] = benchmark::Counter(
      2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MatrixMultiply)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fully connected layer over a batch: [batch, in] x [in, out].
void BM_MatrixMultiplySkinny(benchmark::State& state)
{
  // The product is [4096, 784] x [784, 10], giving a [4096, 10] output.
  DoubleTensor a = randomTensor({4096, 784});
  DoubleTensor b = randomTensor({784, 10});
  DoubleTensor out;
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MatrixMultiplySkinny)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MatrixMultiplyBatch(benchmark::State& state)
{
  DoubleTensor a = randomTensor({64, 64, 64});
  DoubleTensor b = randomTensor({64, 64, 64});
  DoubleTensor out;
  for (auto _ : state) {
    a.getMatrixMultiplyBatch(b, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MatrixMultiplyBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Image [rows, cols, channels, batch], filters [rows, cols, channels, count].
void BM_Convolution(benchmark::State& state)
{
  DoubleTensor img = randomTensor({32, 32, 16, 16});
  DoubleTensor flt = randomTensor({3, 3, 16, 32});
  DoubleTensor bias = randomTensor({32});
  // The padding is computed from the 32 x 32 image, the 3 x 3 kernel and the stride of 1 per axis.
  Padding2d pad = Padding2d::same(32, 32, 3, 3, 1, 1);
  DoubleTensor out;
  for (auto _ : state) {
    img.calcConvolution(out, flt, bias, 1, 1, pad, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convolution)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvolutionStrided(benchmark::State& state)
{
  DoubleTensor img = randomTensor({28, 28, 1, 64});
  DoubleTensor flt = randomTensor({5, 5, 1, 8});
  DoubleTensor out;
  for (auto _ : state) {
    // Passing std::nullopt runs the convolution without a bias.
    img.calcConvolution(out, flt, std::nullopt, 2, 2, Padding2d(1, 2, 1, 2), true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvolutionStrided)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AveragePooling(benchmark::State& state)
{
  DoubleTensor img = randomTensor({32, 32, 16, 16});
  DoubleTensor out;
  for (auto _ : state) {
    // A 2 x 2 window with stride 2 and no padding halves 32 x 32 to 16 x 16.
    img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AveragePooling)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
