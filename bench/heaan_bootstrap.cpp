// HEaaN bootstrapping of one real ciphertext on a bootstrappable preset (FX
// by default; FGb, FTa, FTb and FGa are refused by the stand-in), through the
// stand-in's Bootstrapper: the time of one
// bootstrapping, and the memory the keys and the boot constants take (resident
// set before and after they are made, printed once).
//
//   bench_heaan_bootstrap [--preset=FX|FVa|FVb|FVc] [--threads=T]
//                         [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/heaan/HEaaN.h"

using namespace tilecrypt;

namespace {

// Setup builds its context from this preset. main sets it from --preset before any benchmark runs,
// and setup() reads it only once, on first use.
heaan::ParameterPreset chosenPreset = heaan::ParameterPreset::FX;

// Resident set of this process in MiB.
double residentMiB()
{
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second field of statm is the count of resident pages, each counted here as 4096 bytes. If
  // the file cannot be read, resident stays 0.
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

// Made once: the keys, the boot constants and one input ciphertext. The resident set is read
// before the keys, after the keys and after the constants, so each difference is the memory of one
// stage. One test bootstrap checks the error and prints the summary a single time.
struct Setup
{
  heaan::Context ctx;
  std::unique_ptr<heaan::SecretKey> sk;
  std::unique_ptr<heaan::KeyPack> pack;
  std::unique_ptr<heaan::HomEvaluator> ev;
  std::unique_ptr<heaan::Bootstrapper> boot;
  std::unique_ptr<heaan::Ciphertext> input;

  Setup()
  {
    const double before = residentMiB();
    ctx = heaan::makeContext(chosenPreset);
    sk = std::make_unique<heaan::SecretKey>(ctx);
    pack = std::make_unique<heaan::KeyPack>(ctx);
    {
      // The generator lives only in this block, so it is destroyed before the next resident
      // reading.
      heaan::KeyGenerator gen(ctx, *sk, *pack);
      gen.genEncKey();
      gen.genMultKey();
      gen.genRotKeysForBootstrap(heaan::getLogFullSlots(ctx));
    }
    const double keys = residentMiB();
    ev = std::make_unique<heaan::HomEvaluator>(ctx, *pack);
    boot = std::make_unique<heaan::Bootstrapper>(*ev);
    // The constants must be made after the keys for the key reading to leave them out. Only then
    // can the bootstrapper run.
    boot->makeBootConstants(heaan::getLogFullSlots(ctx));
    const double constants = residentMiB();
    heaan::Message m(heaan::getLogFullSlots(ctx));
    for (size_t i = 0; i < m.getSize(); ++i)
      m[i] = std::sin(0.1 * static_cast<double>(i));
    input = std::make_unique<heaan::Ciphertext>(ctx);
    // The input is encrypted with the secret key at the lowest level bootstrapping accepts.
    heaan::Encryptor(ctx).encrypt(m, *sk, *input, boot->getMinLevelForBootstrap());
    heaan::Ciphertext out(ctx);
    boot->bootstrap(*input, out);
    heaan::Message back;
    heaan::Decryptor(ctx).decrypt(out, *sk, back);
    double err = 0;
    // The reference has a zero imaginary part, so any imaginary part that decryption leaves counts
    // as error.
    for (size_t i = 0; i < m.getSize(); ++i)
      err = std::max(err, std::abs(back[i] - std::complex<double>(m[i].real(), 0)));
    // The level count is maxLevel + 1, because level 0 counts too.
    std::printf("N = %zu, %d levels: keys %.0f MiB, boot constants %.0f MiB, resident %.0f MiB, "
                "max error %.2e\n",
                ctx->engine()->polyDegree(), ctx->maxLevel() + 1, keys - before, constants - keys, constants,
                err);
    std::fflush(stdout);
  }
};

// This function-local static is built on the first benchmark call, after main has set the OpenMP
// thread count, so key generation also uses that count.
Setup& setup()
{
  static Setup s;
  return s;
}

void registerAll()
{
  // Each repetition times exactly one bootstrapping in wall time, and there are two repetitions.
  benchmark::RegisterBenchmark("heaan.bootstrap(real)",
                               [](benchmark::State& st) {
                                 Setup& s = setup();
                                 // The output is allocated outside the timed loop, and every
                                 // iteration bootstraps the same input.
                                 heaan::Ciphertext out(s.ctx);
                                 for (auto _ : st)
                                   s.boot->bootstrap(*s.input, out);
                               })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);
}

} // namespace

int main(int argc, char** argv)
{
  static const std::map<std::string, heaan::ParameterPreset> names = {
    {"FVa", heaan::ParameterPreset::FVa}, {"FVb", heaan::ParameterPreset::FVb},
    {"FGa", heaan::ParameterPreset::FGa}, {"FGb", heaan::ParameterPreset::FGb},
    {"FTa", heaan::ParameterPreset::FTa}, {"FTb", heaan::ParameterPreset::FTb},
    {"FVc", heaan::ParameterPreset::FVc}, {"FX", heaan::ParameterPreset::FX}};
  int threads = 1;
  std::vector<char*> rest;
  // The loop starts at 0, so argv[0] goes into rest, as benchmark::Initialize expects the program
  // name first. Arguments not recognized here pass on to it.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      // A missing or non-numeric value gives 0 from atoi, which is raised to 1.
      threads = std::max(1, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--preset=", 9) == 0) {
      auto it = names.find(argv[i] + 9);
      if (it == names.end()) {
        std::fprintf(stderr, "unknown preset %s\n", argv[i] + 9);
        return 1;
      }
      chosenPreset = it->second;
    } else {
      rest.push_back(argv[i]);
    }
  }
  omp_set_num_threads(threads);
  registerAll();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
