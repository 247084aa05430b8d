// Accuracy and speed of the HE profile optimizer on the reference model with
// SEAL_CKKS at 128-bit security, measured on one thread with medians of 5
// runs:
//  (1) the local search's profile against the exhaustive search's (same
//      profile, or a target value within 5%);
//  (2) for the chosen profile, measured / predicted of the predict,
//      encrypt-input and decrypt-output CPU times (within [0.67, 1.5]), of
//      the input and output memory (serialized sizes, within 10%) and of the
//      context memory (within 25%);
//  (3) of the chosen layout and the three next-best feasible layouts of the
//      exhaustive search, the chosen one is the fastest measured or within
//      10% of it;
// and the time of compile (exhaustive search) on 1 and 8 threads.
//
//   bench_optimizer_accuracy [--threads=T] [--compile-only]
//     T: the threads of the parallel compile (default 8); --compile-only:
//     only the compile times.
//
// Run from the build directory, or with TILECRYPT_RESOURCES_DIR set.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "ModelRoad.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "hebase/HeContext.h"

using namespace tilecrypt;

namespace {

constexpr int REPS = 5;

HeRunRequirements requirements(bool exhaustive)
{
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setSecurityLevel(128);
  req.setFractionalPartPrecision(30, true);
  req.optimizeForBatchSize(16);
  req.setExhaustiveSearch(exhaustive);
  return req;
}

double seconds(const std::function<void()>& f)
{
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
    .count();
}

bool within(double ratio, double lo, double hi)
{
  return ratio >= lo && ratio <= hi;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

/// Times compile (exhaustive search) on the given threads against its time
/// on one, with the CPU time the parallel run used (on a loaded machine the
/// parallelism, CPU over wall time, shows what the threads were given).
void printCompileSpeed(const PlainModel& plain, double oneThread, int threads)
{
  omp_set_num_threads(threads);
  const double cpuBefore = processCpuSeconds();
  const double many =
    seconds([&] { HeModel::compile(plain, requirements(true)); });
  const double cpu = processCpuSeconds() - cpuBefore;
  omp_set_num_threads(1);
  std::cout << "compile (exhaustive): 1 thread " << oneThread << " s, "
            << threads << " threads " << many << " s (CPU " << cpu
            << " s, parallelism " << cpu / many << "), speed-up "
            << oneThread / many << " " << verdict(oneThread / many >= 4)
            << std::endl;
}

} // namespace

static int run(int argc, char** argv)
{
  int parallelThreads = 8;
  bool compileOnly = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--threads=", 10) == 0)
      parallelThreads = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strcmp(argv[i], "--compile-only") == 0)
      compileOnly = true;

  auto plain = road::referencePlain();
  omp_set_num_threads(1);
  const OPTIMIZATION_TARGET target = SERVER_SIDE_CPU_PER_SAMPLE;
  std::cout << std::fixed << std::setprecision(3);

  // (1) Local against exhaustive.
  std::optional<HeProfile> exhaustive;
  const double compileOne = seconds(
    [&] { exhaustive = HeModel::compile(*plain, requirements(true)); });
  if (compileOnly) {
    printCompileSpeed(*plain, compileOne, parallelThreads);
    return exhaustive ? 0 : 1;
  }
  std::optional<HeProfile> local = HeModel::compile(*plain, requirements(false));
  if (!local || !exhaustive) {
    std::cout << "No profile found" << std::endl;
    return 1;
  }
  const double localValue = local->getOptimizationTargetValue(target);
  const double exValue = exhaustive->getOptimizationTargetValue(target);
  std::cout << "(1) local search " << local->getModeName() << " "
            << local->getTileLayout().tileLayoutToString() << " target "
            << localValue << "; exhaustive " << exhaustive->getModeName()
            << " " << exhaustive->getTileLayout().tileLayoutToString()
            << " target " << exValue << ": "
            << verdict(localValue <= 1.05 * exValue) << std::endl;

  // (2) Measured against predicted for the chosen profile.
  const HeProfile& chosen = *exhaustive;
  const ModelMeasures& p = chosen.getModelMeasures();
  auto samples = road::spreadSamples(chosen.getOptimalBatchSize(), 8, 5);
  const road::RoadMeasures m = road::runRoad(*plain, chosen, samples, REPS);
  std::cout << "(2) chosen profile, error against the plain model "
            << std::scientific << std::setprecision(2) << m.maxError
            << std::fixed << std::setprecision(3) << std::endl;
  std::cout << "    " << std::left << std::setw(24) << "measure" << std::right
            << std::setw(14) << "predicted" << std::setw(14) << "measured"
            << std::setw(10) << "ratio" << "  bound" << std::endl;
  auto row = [](const char* name, double predicted, double measured, double lo,
                double hi) {
    const double ratio = measured / predicted;
    std::cout << "    " << std::left << std::setw(24) << name << std::right
              << std::setw(14) << std::setprecision(0) << predicted
              << std::setw(14) << measured << std::setw(10)
              << std::setprecision(3) << ratio << "  [" << lo << ", " << hi
              << "] " << verdict(within(ratio, lo, hi)) << std::endl;
  };
  row("predict (us)", p.predictCpuTime, m.predictUs, 0.67, 1.5);
  row("encrypt input (us)", p.encryptInputCpuTime, m.encryptInputUs, 0.67, 1.5);
  row("decrypt output (us)", p.decryptOutputCpuTime, m.decryptOutputUs, 0.67,
      1.5);
  row("input memory (B)", p.inputMemory, m.inputBytes, 0.9, 1.1);
  row("output memory (B)", p.outputMemory, m.outputBytes, 0.9, 1.1);
  row("context memory (B)", p.contextMemory, m.contextBytes, 0.75, 1.25);

  // (3) The chosen layout and the next three of the exhaustive search,
  // ranked by the optimizer, timed.
  const HeRunRequirements req = requirements(true);
  HeProfileOptimizer optimizer(*plain, req);
  std::vector<HeProfile> ranked;
  for (const ModelMode& mode :
       plain->getEmptyHeModel(*req.getHeContextOptions().front())
         ->getModelModes(*plain))
    for (int s : optimizer.getNumSlotsOptions(mode))
      for (const TTShape& layout : optimizer.getAllLayouts(mode, s)) {
        std::optional<HeProfile> c = optimizer.evaluateLayout(layout, mode);
        if (c && optimizer.doesProfileSatisfiesLimitations(*c))
          ranked.push_back(*c);
      }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](const HeProfile& a, const HeProfile& b) {
                     return a.getOptimizationTargetValue(target) <
                            b.getOptimizationTargetValue(target);
                   });
  ranked.resize(std::min<size_t>(ranked.size(), 4));
  std::cout << "(3) best feasible layouts of the exhaustive search"
            << std::endl;
  double fastest = 0, chosenTime = 0;
  for (size_t i = 0; i < ranked.size(); ++i) {
    const road::RoadMeasures r = road::runRoad(*plain, ranked[i], samples, REPS);
    if (i == 0 || r.predictUs < fastest)
      fastest = r.predictUs;
    if (i == 0)
      chosenTime = r.predictUs;
    std::cout << "    " << ranked[i].getModeName() << " "
              << ranked[i].getTileLayout().tileLayoutToString()
              << " predicted " << std::setprecision(0)
              << ranked[i].getOptimizationTargetValue(target) << " us, measured "
              << r.predictUs << " us" << std::setprecision(3) << std::endl;
  }
  std::cout << "    chosen " << chosenTime << " us, fastest " << fastest
            << " us: " << verdict(chosenTime <= 1.1 * fastest) << std::endl;

  printCompileSpeed(*plain, compileOne, parallelThreads);
  return 0;
}

int main(int argc, char** argv)
{
  // A failure of compile or of a road (the optimizer rethrows the first
  // failure of a simulation) is reported, not left to abort the program.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "bench_optimizer_accuracy failed: " << e.what() << std::endl;
    return 1;
  }
}
