// The CryptoNets-shaped MNIST network (tests/data/onnx/cryptonets.onnx:
// convolution 5x5 stride 2 with 5 maps, square, dense 100, square, dense 10)
// encrypted on SEAL CKKS at N = 2^14 (8192 slots, 7 levels, 128-bit
// security; weights encoded, not encrypted) with the profile optimizer's
// profile for a batch of 512 images
// (TC_NN_BATCH=n sets another) whose estimated inference memory stays under
// TC_NN_MAX_GB gigabytes (default 12). The batch run is the tile size of the
// mode's batch dimension, so that no slot is idle.
//
//   bench_nn_cryptonets [google benchmark flags]
//
// Prints the profile (tile layout, mode, batch), then per thread count (1 and
// all): encode+encrypt, inference and decrypt+decode times of one batch, the
// inference time per image (wall, and image_cpu_ms: from the CPU time of the
// busiest thread, which a loaded machine does not inflate; cpu_s,
// busiest_thread_s, parallelism as in ThreadCpuTimes.h), and model_ms: the
// one-thread time the counted operations should take (counts of a mockup
// run of the same network times the per-operation medians on the SEAL
// context, same run). Peak memory is
// printed at the end. TC_BENCH_VERBOSE=1 prints the operation breakdown.
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "OpCostModel.h"
#include "ThreadCpuTimes.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 8192;
constexpr int DEPTH = 7;

std::string modelPath()
{
  return std::string(TILECRYPT_SOURCE_DIR) + "/tests/data/onnx/cryptonets.onnx";
}

double msSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(
           std::chrono::steady_clock::now() - start)
    .count();
}

struct Setup
{
  std::shared_ptr<NeuralNetPlain> plain;
  HeProfile profile;
  int batch = 0;
  std::shared_ptr<DoubleTensor> images;
  std::shared_ptr<HeContext> seal;
  std::shared_ptr<NeuralNet> model;
  std::shared_ptr<MockupContext> mockup;
  std::shared_ptr<NeuralNet> mockupModel;
  std::unique_ptr<bench::OpCostModel> costs;

  Setup()
  {
    plain = std::make_shared<NeuralNetPlain>();
    plain->initFromFiles(PlainModelHyperParams(), {modelPath()});
    HeRunRequirements req;
    req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
    req.setSecurityLevel(128);
    req.setFixedNumSlots(SLOTS);
    req.setFractionalPartPrecision(30, true);
    // The server holds the weights in the clear (encoded, not encrypted):
    // ciphertext-plaintext products.
    req.setModelEncrypted(false);
    // Throughput: the optimizer is asked for a full batch, not one image.
    const char* batchEnv = std::getenv("TC_NN_BATCH");
    req.optimizeForBatchSize(batchEnv != nullptr ? std::atoi(batchEnv) : 512);
    // The optimizer keeps the estimated inference memory (inputs, outputs,
    // context and model) under TC_NN_MAX_GB gigabytes (default 12).
    const char* memEnv = std::getenv("TC_NN_MAX_GB");
    req.setMaxInferenceMemory(static_cast<int64_t>(
      (memEnv != nullptr ? std::atof(memEnv) : 12.0) * (1 << 30)));
    // TC_NN_OPT_VERBOSE=1 prints the optimizer's search.
    const std::optional<HeProfile> p =
      HeProfileOptimizer(*plain, req)
        .getOptimizedProfile(std::getenv("TC_NN_OPT_VERBOSE") != nullptr,
                             std::cout);
    if (!p.has_value())
      throw std::runtime_error("no profile for the network at 8192 slots");
    profile = *p;
    seal = HeModel::createContext(profile);
    model = std::make_shared<NeuralNet>(*seal);
    model->encode(*plain, profile);
    const std::optional<int> batchDim = model->getMode().getInputsBatchDim();
    batch = batchDim.has_value()
              ? profile.getTileLayout().getDim(*batchDim).getTileSize()
              : 1;
    std::cout << "profile: mode " << profile.getModeName() << ", tile layout "
              << profile.getTileLayout() << ", batch " << batch
              << ", multiplication depth "
              << profile.getHeConfigRequirement().multiplicationDepth
              << std::endl;
    const ModelMeasures& est = profile.modelMeasures;
    std::cout << "optimizer's estimate: predict " << est.predictCpuTime / 1e3
              << " ms per batch, memory (model, input, output, context) "
              << (est.modelMemory + est.inputMemory + est.outputMemory +
                  est.contextMemory) /
                   double(1 << 30)
              << " GB" << std::endl;
    if (profile.getHeConfigRequirement().multiplicationDepth > DEPTH)
      std::cout << "NOTE: the profile needs more than " << DEPTH << " levels"
                << std::endl;
    images = std::make_shared<DoubleTensor>(std::vector<int>{batch, 1, 28, 28});
    images->initRandom(0, 1, 0);
    HeConfigRequirement m = profile.getHeConfigRequirement();
    m.securityLevel = 0;
    mockup = std::make_shared<MockupContext>();
    mockup->init(m);
    HeProfile mp = profile;
    mp.contextName = "Mockup_Mockup";
    mockupModel = std::make_shared<NeuralNet>(*mockup);
    mockupModel->encode(*plain, mp);
    costs = std::make_unique<bench::OpCostModel>(*seal);
  }
};

const Setup& setup()
{
  static const Setup s;
  return s;
}

void BM_CryptoNets(benchmark::State& state)
{
  const Setup& s = setup();
  const int threads = int(state.range(0));
  omp_set_num_threads(threads);
  const ModelIoEncoder io = s.model->createModelIoEncoder();
  bench::ThreadCpuMeter cpu(threads);
  double encryptMs = 0, inferMs = 0, decryptMs = 0;
  for (auto _ : state) {
    EncryptedData in(*s.seal), out(*s.seal);
    auto t = std::chrono::steady_clock::now();
    io.encodeEncrypt(in, {s.images});
    encryptMs += msSince(t);
    t = std::chrono::steady_clock::now();
    cpu.start();
    s.model->predict(out, in);
    cpu.stop();
    inferMs += msSince(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(io.decryptDecodeOutput(out));
    decryptMs += msSince(t);
  }
  const double n = double(state.iterations());
  // Operation counts of the same inference on the mockup context.
  const ModelIoEncoder mio = s.mockupModel->createModelIoEncoder();
  EncryptedData min(*s.mockup), mout(*s.mockup);
  mio.encodeEncrypt(min, {s.images});
  s.mockup->startOperationCountTrack();
  s.mockupModel->predict(mout, min);
  s.mockup->stopOperationCountTrack();
  if (std::getenv("TC_BENCH_VERBOSE"))
    s.costs->printBreakdown(*s.mockup->getRunStats());
  state.counters["batch"] = s.batch;
  state.counters["encrypt_ms"] = encryptMs / n;
  state.counters["infer_ms"] = inferMs / n;
  state.counters["decrypt_ms"] = decryptMs / n;
  state.counters["image_ms"] = inferMs / n / s.batch;
  state.counters["model_ms"] = s.costs->predictMs(*s.mockup->getRunStats());
  state.counters["threads"] = double(threads);
  // The inference's CPU time per image (one thread), or its busiest
  // thread's per image: the wall time with a free core per thread.
  cpu.report(state, "infer");
  const double busiest = threads == 1 ? state.counters["cpu_s"]
                                      : state.counters["busiest_thread_s"];
  state.counters["image_cpu_ms"] = busiest * 1e3 / n / s.batch;
}

const int ALL_THREADS = omp_get_max_threads();

BENCHMARK(BM_CryptoNets)
  ->Arg(1)
  ->Arg(ALL_THREADS)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MemoryUtils::printMemoryStatus("peak memory", std::cout);
  return 0;
}
