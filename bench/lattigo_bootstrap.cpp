// Bootstrapping on the Lattigo backend's bootstrappable presets, one at a
// time: key generation, the median bootstrap on one thread and on all
// threads, the largest error for values uniform in [-1, 1], peak memory.
//
//   bench_lattigo_bootstrap --row=8 [--runs=3]
//
// Rows (the preset table's numbering, from 1): 5 N16QP1767H32768H32,
// 6 N16QP1788H32768H32, 7 N16QP1793H32768H32 (N = 2^16, keys about 7 GB),
// 8 N15QP880H16384H32 (N = 2^15, about 3.6 GB).

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/Encoder.h"

using namespace tilecrypt;

namespace {

// Wall-clock seconds since the given steady_clock point; steady_clock is monotonic, so a change of
// the system clock cannot distort a timing.
double seconds(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double peakGiB()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is in kilobytes on Linux, so dividing by 1024 twice gives GiB: 3774874 KB prints as
  // 3.60.
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);
}

// Takes the vector by value, so sorting leaves the caller's times alone; an even count gives the
// upper middle, e.g. {1, 2, 3, 4} gives 3, and at least one element is needed, which runs >= 1
// ensures.
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
  int row = 8;
  int runs = 3;
  // Any other argument prints the usage and exits with 2; a non-numeric --row parses as 0 and
  // fails the range check below.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--row=", 6) == 0)
      row = std::atoi(argv[i] + 6);
    else if (std::strncmp(argv[i], "--runs=", 7) == 0)
      runs = std::max(1, std::atoi(argv[i] + 7));
    else {
      std::fprintf(stderr, "usage: %s [--row=5..8] [--runs=N]\n", argv[0]);
      return 2;
    }
  }
  if (row < 5 || row > 8) {
    std::fprintf(stderr, "--row must be 5, 6, 7 or 8 (the bootstrappable presets)\n");
    return 2;
  }
  try {
    // Rows count from 1, so row 8 reads entry 7; the preset's security level and the
    // bootstrappable flag then overwrite those of the requirement built from its sizes.
    const LattigoPreset& preset = LattigoContext::presets.at(static_cast<size_t>(row - 1));
    HeConfigRequirement req = HeConfigRequirement::insecure(preset.numSlots, preset.mulDepth,
                                                            static_cast<int>(preset.fractionalPartPrecision),
                                                            preset.integerPartPrecision);
    req.securityLevel = preset.securityLevel;
    req.bootstrappable = true;
    LattigoContext he;
    const auto t0 = std::chrono::steady_clock::now();
    he.init(req);
    const double keygen = seconds(t0);
    const int n = he.slotCount();
    std::printf("row %d %s: %d slots, chain index after bootstrapping %d, init with keys %.1f s\n", row,
                preset.name.c_str(), n, he.getChainIndexAfterBootstrapping(), keygen);

    // Fixed seed 5, so every run and every row bootstraps the same inputs.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> x(static_cast<size_t>(n));
    for (auto& v : x)
      v = uniform(rng);
    Encoder enc(he);
    const int allThreads = omp_get_max_threads();
    double err = 0;
    std::vector<double> medians;
    // One pass on one thread, one on every OpenMP thread; err is never reset, so the reported
    // error is the largest over both passes and all runs.
    for (int threads : {1, allThreads}) {
      omp_set_num_threads(threads);
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) {
        // A fresh encryption per run, outside the timed span, so only bootstrap() is measured.
        CTile c(he);
        enc.encodeEncrypt(c, x, 0);
        const auto t = std::chrono::steady_clock::now();
        c.bootstrap();
        times.push_back(seconds(t));
        const std::vector<double> got = enc.decryptDecodeDouble(c);
        for (int i = 0; i < n; ++i)
          err = std::max(err, std::fabs(got[static_cast<size_t>(i)] - x[static_cast<size_t>(i)]));
      }
      medians.push_back(median(times));
    }
    std::printf("| row | preset | N | boot, 1 thread (s) | boot, %d threads (s) | max error | init with keys (s) | "
                "peak (GiB) |\n",
                allThreads);
    // slotCount is N/2, so N's exponent is log2(2n): 32768 slots give 2^16. The error prints as a
    // power of two, -inf if it is exactly zero.
    std::printf("| %d | %s | 2^%d | %.2f | %.2f | 2^%.1f | %.1f | %.2f |\n", row, preset.name.c_str(),
                static_cast<int>(std::lround(std::log2(2.0 * n))), medians[0], medians[1], std::log2(err), keygen,
                peakGiB());
  } catch (const std::exception& e) {
    // Failures in init, the table lookup or bootstrapping exit with 1, apart from the usage
    // errors' 2.
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
