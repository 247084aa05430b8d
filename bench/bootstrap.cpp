// CKKS bootstrapping over SEAL_CKKS, end to end: key generation, the set-up
// of the transforms computed and then loaded from their files, file sizes,
// the median bootstrapping time of real values uniform in [-1, 1] on one
// thread and on all threads, the largest error and the peak resident size.
//
//   bench_bootstrap [--slots=S] [--depth=D] [--security=L] [--nt=T] [--runs=R]
//                   [--scale=B] [--int=I] [--timers]
//
// --timers prints the timer sections of the one-thread runs.
//
// Defaults: 4096 slots (N = 2^13), depth 20, security 0, 14 Chebyshev
// coefficients, 3 runs, scales of B = 50 bits and I = 10 integer bits
// (primes of B bits after a first one of B + I). The set-up
// files go under TILECRYPT_OUTPUT_DIR (default ./output) + "/bootstrap/".

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/TilecryptTimer.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/BootstrapFileStore.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace tilecrypt;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peakRssGiB()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1048576.0;
}

const SealBootstrapUtils& prepared(const HeContext& he)
{
  auto impl = he.getBootstrapEvaluator().getImpl();
  return dynamic_cast<const SealBootstrapEvaluator&>(*impl).getUtils();
}

} // namespace

int main(int argc, char** argv)
{
  int slots = 4096, depth = 20, security = 0, nt = 14, runs = 3;
  bool timers = false;
  int scaleBits = 50, intBits = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--slots=", 8) == 0)
      slots = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--depth=", 8) == 0)
      depth = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--security=", 11) == 0)
      security = std::atoi(argv[i] + 11);
    else if (std::strncmp(argv[i], "--nt=", 5) == 0)
      nt = std::atoi(argv[i] + 5);
    else if (std::strncmp(argv[i], "--scale=", 8) == 0)
      scaleBits = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--int=", 6) == 0)
      intBits = std::atoi(argv[i] + 6);
    else if (std::strcmp(argv[i], "--timers") == 0)
      timers = true;
    else if (std::strncmp(argv[i], "--runs=", 7) == 0)
      runs = std::max(1, std::atoi(argv[i] + 7));
  }
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, scaleBits, intBits);
  req.securityLevel = security;
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->nT = nt;
  const int threads = omp_get_max_threads();
  std::printf("slots %d, depth %d, scale 2^%d, integer bits %d, security %d, nT %d, threads %d\n",
              slots, depth, scaleBits, intBits, security, nt, threads);

  auto t0 = std::chrono::steady_clock::now();
  SealCkksContext he;
  he.init(req);
  std::printf("init (keys): %.1f s, target chain index %d\n", secondsSince(t0),
              he.getChainIndexAfterBootstrapping());

  // Computed (without files) by an evaluator of its own, which is then
  // freed; the context's evaluator loads the files: one set-up in memory.
  BootstrapFileStore files(he.getSignature());
  std::filesystem::remove_all(files.getDir());
  {
    BootstrapConfig config = *req.bootstrapConfig;
    t0 = std::chrono::steady_clock::now();
    SealBootstrapEvaluator first(he, config);
    first.getUtils();
    std::printf("set-up computed and stored: %.1f s\n", secondsSince(t0));
  }
  double fileBytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(files.getDir()))
    fileBytes += static_cast<double>(e.file_size());
  std::printf("files: %.1f MiB in %s\n", fileBytes / 1048576.0, files.getDir().c_str());
  t0 = std::chrono::steady_clock::now();
  const SealBootstrapUtils& u = prepared(he);
  std::printf("set-up loaded: %.1f s\n", secondsSince(t0));

  std::mt19937 gen(1);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(static_cast<size_t>(slots));
  for (double& x : v)
    x = d(gen);
  Encoder enc(he);
  CTile fresh(he);
  enc.encodeEncrypt(fresh, v, 0);
  for (int t : {1, threads}) {
    omp_set_num_threads(t);
    std::vector<double> times;
    double err = 0;
    for (int r = 0; r < runs; ++r) {
      CTile c(fresh);
      t0 = std::chrono::steady_clock::now();
      c.bootstrap();
      times.push_back(secondsSince(t0));
      std::vector<double> got = enc.decryptDecodeDouble(c);
      for (size_t i = 0; i < v.size(); ++i)
        err = std::max(err, std::fabs(got[i] - v[i]));
    }
    if (timers && t == 1)
      TilecryptTimer::printMeasuresSummary(std::cout);
    std::sort(times.begin(), times.end());
    std::printf("threads %d: bootstrap median %.2f s, max error %.3g (2^%.1f), chain index %d\n",
                t, times[times.size() / 2], err, std::log2(err),
                u.getTargetChainIndex());
    if (t == threads)
      break;
  }
  std::printf("peak RSS %.2f GiB\n", peakRssGiB());
  return 0;
}
