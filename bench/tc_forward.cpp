// The plain forward pass of a small convolutional tensor circuit (conv,
// batch norm, x^2, average pooling, depthwise conv, flatten, dense) at batch
// 64, against the same kernels called directly on one tensor; from 1 and 8
// threads. The difference is the circuit's own overhead (copies per
// consumer, reorders, wrappers).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "math/DoubleTensorOperators.h"

using namespace tilecrypt;

namespace {

// The input tensor has BATCH as its leading dimension, while the input node's declared shape has 0
// there.
constexpr int BATCH = 64;
constexpr int SIZE = 28;
constexpr int FILTERS = 8;

// The constructor builds, validates and initialises the circuit, so both benchmarks run the same
// weights.
struct Net
{
  TensorCircuit c{TensorCircuitConfig()};
  DoubleTensor input;

  Net()
  {
    // direct() reads nodes back by position (1, 2, 4, 5, 7), matching the order they are added
    // here. Inserting or reordering nodes must be mirrored there.
    auto in = c.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 1, SIZE, SIZE}, false, false));
    auto conv1 = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {in}));
    conv1->kernelRows = conv1->kernelCols = 3;
    conv1->strideRows = conv1->strideCols = 1;
    conv1->paddingMode = PADDING_SAME;
    conv1->numFilters = FILTERS;
    auto bn1 = std::dynamic_pointer_cast<BatchNormNode>(c.addNode(BATCH_NORM_NODE, {conv1}));
    bn1->axis = 1;
    bn1->epsilon = 1e-3;
    auto sq = std::dynamic_pointer_cast<PolyNode>(c.addNode(POLY_NODE, {bn1}));
    sq->activationType = PolyNode::squareActivation;
    auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(c.addNode(AVERAGE_POOLING_NODE, {sq}));
    pool->kernelRows = pool->kernelCols = 2;
    pool->strideRows = pool->strideCols = 2;
    pool->padding = Padding2d(1, 1, 1, 1);
    auto dw = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {pool}));
    dw->kernelRows = dw->kernelCols = 3;
    dw->strideRows = dw->strideCols = 1;
    dw->padding = Padding2d(1, 1, 1, 1);
    dw->numFilters = dw->numGroups = FILTERS;
    auto flat = c.addNode(FLATTEN_NODE, {dw});
    auto fc = std::dynamic_pointer_cast<FcNode>(c.addNode(FULLY_CONNECTED_NODE, {flat}));
    fc->numUnits = 10;
    // Validation runs before random weights are drawn into the nodes, and direct() reads those
    // weights from the nodes' plainWeights.
    StepValidatePlainCircuitAndInitPlainInfo().apply(c);
    StepInitRandomWeights(-0.5, 0.5, 0).apply(c);
    input = DoubleTensor({BATCH, 1, SIZE, SIZE});
    input.initRandom();
  }

  /// The same network through the kernels alone.
  DoubleTensor direct() const
  {
    const auto& conv1 = dynamic_cast<const ConvolutionNode&>(c.getNode(1));
    const auto& bn = dynamic_cast<const BatchNormNode&>(c.getNode(2));
    const auto& pool = dynamic_cast<const AveragePoolingNode&>(c.getNode(4));
    const auto& dw = dynamic_cast<const ConvolutionNode&>(c.getNode(5));
    const auto& fc = dynamic_cast<const FcNode&>(c.getNode(7));
    // The batch-norm kernel takes each of the four weight tensors as a flat vector of doubles, so
    // their elements are copied out.
    auto flat = [](const DoubleTensor& t) {
      std::vector<double> v(t.data(), t.data() + t.size());
      return v;
    };
    // The batch-first kernels the circuit's nodes use for batches like this
    // one, on the circuit's own layout.
    DoubleTensor a, b;
    // The stored padding of the node is used rather than the padding mode set above.
    input.calcConvolutionBatchFirst(a, conv1.plainWeights[0], conv1.plainWeights[1], 1, 1,
                                    conv1.padding, true, false);
    a.batchNorm(1, flat(bn.plainWeights[0]), flat(bn.plainWeights[1]),
                flat(bn.plainWeights[2]), flat(bn.plainWeights[3]), bn.epsilon);
    // The square is a times a copy of itself.
    DoubleTensor sq = a;
    a.elementMultiply(sq);
    // Sum pooling followed by a fixed factor of 1/4 gives the average with a constant divisor, so
    // padded cells count as zeros. With padding 1 on each side, 28 + 2 - 2 over stride 2 plus 1
    // gives 15 x 15.
    a.calcSumPoolingBatchFirst(b, 2, 2, 2, 2, pool.padding, false);
    b.multiplyScalar(0.25);
    // The 3 x 3 kernel with stride 1 and padding 1 keeps the 15 x 15 size, so the dense layer sees
    // 8 x 15 x 15 = 1800 values per sample.
    b.calcConvolutionBatchFirst(a, dw.plainWeights[0], dw.plainWeights[1], 1, 1,
                                dw.padding, false, false);
    a.flatten(1, false);
    DoubleTensor y, z;
    // The bias is added by broadcasting onto the product, each step writing into a fresh tensor.
    DoubleTensorOperators::broadcastingMatMul(a, fc.plainWeights[0], y);
    DoubleTensorOperators::broadcastingAdd(y, fc.plainWeights[1], z);
    return z;
  }
};

const Net& net()
{
  // The static means the network and its random weights are built once, on the first benchmark
  // that calls it, and shared by all runs.
  static const Net n;
  return n;
}

void BM_CircuitForward(benchmark::State& state)
{
  // The thread count applies to OpenMP regions that start after this call, including the network's
  // construction if it happens here.
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const Net& n = net();
  // Wrapping the input once, outside the loop, keeps this copy out of the timing.
  auto input = std::make_shared<const DoubleTensor>(n.input);
  for (auto _ : state) {
    // Allocating the per-node output vector inside the loop makes its cost part of the circuit's
    // overhead. outputs.back() is the dense node's result.
    std::vector<DoubleTensor> outputs(n.c.getNumNodes());
    TcComputeForwardPlain(outputs).apply(n.c, {input});
    benchmark::DoNotOptimize(outputs.back().data());
  }
}

void BM_KernelsDirect(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const Net& n = net();
  for (auto _ : state) {
    DoubleTensor out = n.direct();
    benchmark::DoNotOptimize(out.data());
  }
}

} // namespace

BENCHMARK(BM_CircuitForward)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KernelsDirect)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
