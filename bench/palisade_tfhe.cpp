// Boolean TFHE benchmark: bootstrapping-key generation and key size, one
// NAND, XOR, XNOR_FAST and NOT, and an 8-bit isGreaterThan, on parameter
// sets 0 (TOY), 2 (STD128_AP) and 4 (STD128) with both bootstrapping methods,
// followed by a summary table in milliseconds.
//
//   bench_palisade_tfhe [--threads=T] [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1). A gate runs on one
// thread whatever T is; more threads speed up key generation and the
// bit-parallel parts of the integer operations. Only one parameter set's keys
// are held at a time (the AP keys of the 128-bit sets take about 1.8 GB).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ThreadsArg.h"
#include "hebase/palisade/PalisadeTfheCiphertext.h"
#include "hebase/palisade/PalisadeTfheContext.h"
#include "hebase/palisade/PalisadeTfheEncoder.h"

using namespace tilecrypt;

namespace {

// The one live context and the set and method it was built for; -1 means none. It also holds the
// key generation time and key size of the last build.
struct Setup {
  int set = -1, method = -1;
  std::unique_ptr<PalisadeTfheContext> he;
  double keyGenSeconds = 0;
  double keyMegabytes = 0;
};

// A single static, so only one parameter set's keys are held at a time.
Setup& current() {
  static Setup s;
  return s;
}

// Rebuilds only when set or method changes. Later benchmarks of the same configuration reuse the
// keys.
Setup& setupFor(int set, int method) {
  Setup& s = current();
  if (s.set == set && s.method == method) return s;
  // Frees the old keys before new ones are made, so both are never held together.
  s.he.reset();  // free the previous keys first
  s.set = set;
  s.method = method;
  s.he = std::make_unique<PalisadeTfheContext>();
  PalisadeTfheConfig cfg;
  cfg.securityLevel = set;
  cfg.bootstrapMethod = method;
  // Eight bits, for the 8-bit comparison.
  cfg.numBits = 8;
  // The whole init is timed as key generation.
  const auto start = std::chrono::steady_clock::now();
  s.he->init(cfg);
  s.keyGenSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Refresh-key size in bytes divided by 1e6, in MB.
  s.keyMegabytes = s.he->getContext().GetRefreshKey()->byteSize() / 1e6;
  return s;
}

const char* setName(int set) {
  switch (set) {
    case 0: return "TOY";
    case 2: return "STD128_AP";
    case 4: return "STD128";
    default: return "?";
  }
}

// Keyed by (row label, column label). The benchmarks fill it and printTable reads it.
std::map<std::pair<std::string, std::string>, double>& results() {
  static std::map<std::pair<std::string, std::string>, double> r;
  return r;
}

// Method 0 is labelled AP; any other value is labelled GINX.
std::string column(int set, int method) {
  return std::string(setName(set)) + (method == 0 ? " AP" : " GINX");
}

void BM_KeyGen(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0)), method = static_cast<int>(state.range(1));
  for (auto _ : state) {
    // Setting -1 forces setupFor to rebuild. With manual time, only the measured init counts, not
    // the freeing of old keys.
    current().set = -1;  // force a fresh key generation
    Setup& s = setupFor(set, method);
    state.SetIterationTime(s.keyGenSeconds);
  }
  Setup& s = current();
  state.counters["key_MB"] = s.keyMegabytes;
  // Scaled to ms although the row label says s; printTable relabels that row.
  results()[{"BTKeyGen (s)", column(set, method)}] = s.keyGenSeconds * 1e3;
  results()[{"key size (MB)", column(set, method)}] = s.keyMegabytes;
}

void BM_Op(benchmark::State& state, const std::string& op) {
  const int set = static_cast<int>(state.range(0)), method = static_cast<int>(state.range(1));
  Setup& s = setupFor(set, method);
  palisade::BinFHEContext cc = s.he->getContext();
  palisade::LWEPrivateKey sk = s.he->getKey();
  // Gate inputs are encrypted directly under the secret key as 1 and 0. The comparison encodes 200
  // and 100. None of this setup is timed.
  palisade::LWECiphertext a = cc.Encrypt(sk, 1), b = cc.Encrypt(sk, 0);
  auto x = std::make_shared<PalisadeTfheCiphertext>(*s.he);
  auto y = std::make_shared<PalisadeTfheCiphertext>(*s.he);
  PalisadeTfheEncoder enc(*s.he);
  enc.encodeEncrypt(*x, std::vector<int>{200}, -1);
  enc.encodeEncrypt(*y, std::vector<int>{100}, -1);
  std::vector<double> times;
  // Each iteration is also timed here, so the table can show a median.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Any name not matched, here isGreaterThan8, runs the comparison. DoNotOptimize keeps each
    // result from being discarded.
    if (op == "NAND") benchmark::DoNotOptimize(cc.EvalBinGate(palisade::NAND, a, b));
    else if (op == "XOR") benchmark::DoNotOptimize(cc.EvalBinGate(palisade::XOR, a, b));
    else if (op == "XNOR_FAST") benchmark::DoNotOptimize(cc.EvalBinGate(palisade::XNOR_FAST, a, b));
    else if (op == "NOT") benchmark::DoNotOptimize(cc.EvalNOT(a));
    else benchmark::DoNotOptimize(x->isGreaterThan(y));
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Upper middle for an even count: 20 sorted times give times[10].
  std::sort(times.begin(), times.end());
  results()[{op + " (ms)", column(set, method)}] = times[times.size() / 2] * 1e3;
}

// Sets 0, 2 and 4, each with methods 0 and 1. This order fixes the registration order and the
// table columns.
const std::vector<std::pair<int, int>>& configs() {
  static const std::vector<std::pair<int, int>> c = {{0, 0}, {0, 1}, {2, 0}, {2, 1}, {4, 0}, {4, 1}};
  return c;
}

void registerAll() {
  const char* ops[] = {"NAND", "XOR", "XNOR_FAST", "NOT", "isGreaterThan8"};
  for (auto [set, method] : configs()) {
    // Registered before that configuration's operations, so they reuse the keys it leaves behind.
    benchmark::RegisterBenchmark(("BTKeyGen/" + column(set, method)).c_str(), BM_KeyGen)
        ->Args({set, method})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const char* op : ops) {
      std::string name = std::string(op) + "/" + column(set, method);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [op](benchmark::State& st) { BM_Op(st, op); });
      b->Args({set, method})->Unit(benchmark::kMillisecond);
      // The comparison runs 5 iterations on TOY and 2 otherwise; the gates run 50 or 20. NOT keeps
      // the library's automatic count.
      if (std::string(op) == "isGreaterThan8") b->Iterations(set == 0 ? 5 : 2);
      else if (std::string(op) != "NOT") b->Iterations(set == 0 ? 50 : 20);
    }
  }
}

void printTable(int threads) {
  std::printf("\nBoolean TFHE, %d thread%s; key generation in ms, key size in MB, median "
              "wall time per operation in ms\n|  |", threads, threads == 1 ? "" : "s");
  for (auto [set, method] : configs()) std::printf(" %s |", column(set, method).c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < configs().size(); ++i) std::printf("---|");
  std::printf("\n");
  const char* rows[] = {"BTKeyGen (s)", "key size (MB)", "NAND (ms)", "XOR (ms)",
                        "XNOR_FAST (ms)", "NOT (ms)", "isGreaterThan8 (ms)"};
  for (const char* row : rows) {
    std::printf("| %s |", std::string(row) == "BTKeyGen (s)" ? "BTKeyGen (ms)" : row);
    for (auto [set, method] : configs()) {
      auto it = results().find({row, column(set, method)});
      // A cell with no result, such as a filtered-out benchmark, prints "-".
      if (it == results().end()) std::printf(" - |");
      else std::printf(" %.3g |", it->second);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  // Returns the thread count and passes the remaining arguments on to the benchmark library.
  const int threads = tilecrypt::bench::applyThreadsArg(argc, argv, args);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  // Frees the last keys before the table is printed.
  current().he.reset();
  printTable(threads);
  return 0;
}
