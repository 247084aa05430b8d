// CKKS engine benchmark: the main operations at N = 2^13 .. 2^16 with a
// 60-bit first prime, 40-bit data primes, 60-bit special primes and scale
// 2^40 (key generation too: a relinearization key, one rotation key and the
// default rotation set up to N = 2^15), followed by a summary table in
// milliseconds. The "Boot" rows use the
// bootstrappable 128-bit N = 2^16 layout of the SEAL backend at its deepest
// chain (33 data primes, 7 special primes, 4 digits): plain and hoisted
// rotation (8 rotations of one input, time per rotation), relinearization
// and the encapsulated raise from level 0 to the top.
//
//   bench_engine_ckks [--threads=T] [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1). TILECRYPT_ENGINE_PORTABLE=1
// runs the portable kernels, TILECRYPT_ENGINE_AVX2=1 the AVX2 ones where
// AVX-512 ones would run.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ThreadsArg.h"
#include "engine/CkksEncoder.h"
#include "engine/CpuFeatures.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/ModulusRaiser.h"

using namespace tilecrypt::engine;

namespace {

// Holds one ring's parameters. setupFor and printParameters turn dataPrimes into a 60-bit first
// prime followed by 40-bit primes, and specialPrimes into primes of specialBits each.
// printParameters prints a security of 0 as "none".
struct Config {
  int logN;
  size_t dataPrimes;
  size_t specialPrimes;
  int specialBits;
  size_t dnum;  // 0: automatic
  int security;
};

// The keys 13 to 16 set which Arg values each benchmark is registered with. The map iterates in
// ascending order, so registration follows N from small to large.
const std::map<int, Config>& configs() {
  static const std::map<int, Config> c = {
      {13, {13, 3, 1, 60, 0, 128}},
      // Two special primes of 60 bits would exceed the 128-bit bound (438 bits).
      {14, {14, 8, 2, 48, 4, 128}},
      {15, {15, 17, 3, 60, 0, 128}},
      {16, {16, 25, 4, 60, 0, 0}},
  };
  return c;
}

// Everything one ring's benchmarks share, built once per logN. a and b encrypt the same plaintext,
// so their product decrypts to the squared values. product is left unrelinearized and serves as
// the input of BM_Relinearize.
struct Setup {
  ContextPtr ctx;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
  std::unique_ptr<CkksEncoder> encoder;
  std::unique_ptr<Evaluator> eval;
  std::vector<double> values;
  Plaintext plain;
  Ciphertext a, b, product;
  double scale = std::ldexp(1.0, 40);
};

// The cache is keyed by logN. printPrecision walks it afterwards, so precision rows appear only
// for rings that some benchmark actually set up.
std::map<int, std::unique_ptr<Setup>>& setups() {
  static std::map<int, std::unique_ptr<Setup>> cache;
  return cache;
}

Setup& setupFor(int logN) {
  // operator[] inserts an empty pointer before configs().at can throw for an unknown logN. The
  // cache can therefore hold null entries, which printPrecision skips.
  auto& slot = setups()[logN];
  if (slot) return *slot;
  const Config& cfg = configs().at(logN);
  // For logN 13 this gives data primes {60, 40, 40} and one 60-bit special prime.
  std::vector<int> data(cfg.dataPrimes, 40);
  data[0] = 60;
  std::vector<int> special(cfg.specialPrimes, cfg.specialBits);
  auto s = std::make_unique<Setup>();
  s->ctx = CkksContext::create(CkksParams::create(size_t{1} << logN, data, special, cfg.dnum, cfg.security));
  s->keygen = std::make_unique<KeyGenerator>(s->ctx);
  s->pk = s->keygen->createPublicKey();
  s->rk = s->keygen->createRelinKeys();
  s->gk = s->keygen->createGaloisKeysForSteps({1});
  s->encoder = std::make_unique<CkksEncoder>(s->ctx);
  s->eval = std::make_unique<Evaluator>(s->ctx);
  // The fixed seed makes values the same on every run. printPrecision compares decryptions against
  // these stored values.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(-1, 1);
  s->values.resize(s->ctx->slotCount());
  for (auto& v : s->values) v = d(rng);
  const size_t top = s->ctx->topLevel();
  s->encoder->encode(s->values, s->scale, top, s->plain);
  Encryptor enc(s->ctx, s->pk);
  enc.encrypt(s->plain, s->a);
  enc.encrypt(s->plain, s->b);
  s->product = s->a;
  s->eval->multiply(s->product, s->b);
  // The slot is filled only after every step has succeeded. Each benchmark calls setupFor before
  // its timing loop, so building keys and ciphertexts is never timed.
  slot = std::move(s);
  return *slot;
}

void BM_Encode(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  Plaintext p;
  // The plaintext p is reused, so each iteration only re-encodes into existing storage at the top
  // level.
  for (auto _ : st) s.encoder->encode(s.values, s.scale, s.ctx->topLevel(), p);
}

void BM_Decode(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  std::vector<double> out;
  for (auto _ : st) s.encoder->decode(s.plain, out);
}

void BM_EncryptPublic(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  Encryptor enc(s.ctx, s.pk);
  Ciphertext c;
  for (auto _ : st) enc.encrypt(s.plain, c);
}

void BM_Multiply(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  // The copy of a is made while timing is paused because multiply changes its first argument in
  // place.
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->multiply(c, s.b);
    // Resetting c while paused keeps freeing the product out of the measurement. The other loops
    // let c's destructor run inside the timed region.
    st.PauseTiming();
    c = Ciphertext();
    st.ResumeTiming();
  }
}

void BM_Relinearize(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.product;
    st.ResumeTiming();
    s.eval->relinearize(c, s.rk);
  }
}

void BM_RotateBy1(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->rotate(c, 1, s.gk);
  }
}

// Multiply, relinearize and rescale run as one call. The relinearization keys from setup are
// passed in.
void BM_MultiplyRelinRescale(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->multiplyRelinRescale(c, s.b, s.rk);
  }
}

void BM_Rescale(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  // Rescale is applied to a fresh top-level copy each iteration, so every iteration starts from
  // the same level.
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->rescale(c);
  }
}

void BM_KeyGenRelin(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  // DoNotOptimize keeps the returned keys from being discarded unused. Each iteration generates a
  // full key and then destroys it.
  for (auto _ : st) benchmark::DoNotOptimize(s.keygen->createRelinKeys());
}

void BM_KeyGenRotation(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(s.keygen->createGaloisKeysForSteps({1}));
}

// Rotations by +-2^i and conjugation (29 keys at N = 2^15, about 1.8 GiB).
void BM_KeyGenGaloisDefault(benchmark::State& st) {
  Setup& s = setupFor(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(s.keygen->createGaloisKeys());
}

// The bootstrappable 128-bit layout at N = 2^16 (depth 32).
constexpr int kBootLogN = 16;
// With the 60-bit first prime, this gives 32 data primes of 40 bits above it.
constexpr size_t kBootDataPrimes = 33;
constexpr size_t kBootSpecialPrimes = 7;
// The eight steps are powers of two from 1 to 128. bootSetup creates Galois keys for exactly these
// steps, so BM_BootRotate's step 1 is covered as well.
const std::vector<long> kHoistedSteps = {1, 2, 4, 8, 16, 32, 64, 128};

// Passes dnum 0, the same automatic choice that Config marks with 0, and asks for 128-bit
// security.
CkksParams bootParams() {
  std::vector<int> data(kBootDataPrimes, 40);
  data[0] = 60;
  return CkksParams::create(size_t{1} << kBootLogN, data, std::vector<int>(kBootSpecialPrimes, 60), 0, 128);
}

struct BootSetup {
  ContextPtr ctx;
  std::unique_ptr<KeyGenerator> keygen;
  RelinKeys rk;
  GaloisKeys gk;
  std::unique_ptr<ModulusRaiser> raiser;
  EncapsulationKeys ek;
  std::unique_ptr<Evaluator> eval;
  Ciphertext top, product, low;
};

// Built on the first call, which each Boot benchmark makes before its timing loop. The static
// pointer keeps the keys alive until exit.
BootSetup& bootSetup() {
  static std::unique_ptr<BootSetup> s;
  if (s) return *s;
  s = std::make_unique<BootSetup>();
  s->ctx = CkksContext::create(bootParams());
  s->keygen = std::make_unique<KeyGenerator>(s->ctx);
  s->rk = s->keygen->createRelinKeys();
  s->gk = s->keygen->createGaloisKeysForSteps(kHoistedSteps);
  s->raiser = std::make_unique<ModulusRaiser>(s->ctx);
  // Unlike the bootstrapping benchmark's call, no Hamming weight is passed here.
  s->ek = s->raiser->createKeys(s->keygen->secretKey(), freshSeed());
  s->eval = std::make_unique<Evaluator>(s->ctx);
  CkksEncoder encoder(s->ctx);
  // Every slot holds 0.25. These benchmarks time operations only and never decrypt.
  std::vector<double> values(s->ctx->slotCount(), 0.25);
  Plaintext p;
  Encryptor enc(s->ctx, s->keygen->secretKey());
  encoder.encode(values, std::ldexp(1.0, 40), s->ctx->topLevel(), p);
  enc.encryptSymmetric(p, s->top);
  s->product = s->top;
  s->eval->multiply(s->product, s->top);
  // low is encoded at level 0, the starting point that BM_BootRemod raises to the top level.
  encoder.encode(values, std::ldexp(1.0, 40), 0, p);
  enc.encryptSymmetric(p, s->low);
  return *s;
}

void BM_BootRotate(benchmark::State& st) {
  BootSetup& s = bootSetup();
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.top;
    st.ResumeTiming();
    s.eval->rotate(c, 1, s.gk);
  }
}

// Manual time: the cost of one of the 8 rotations.
void BM_BootHoistedRotatePerRotation(benchmark::State& st) {
  BootSetup& s = bootSetup();
  std::vector<Ciphertext> out;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    s.eval->rotateHoisted(s.top, kHoistedSteps, s.gk, out);
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    st.SetIterationTime(dt.count() / static_cast<double>(kHoistedSteps.size()));
  }
}

void BM_BootRelinearize(benchmark::State& st) {
  BootSetup& s = bootSetup();
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.product;
    st.ResumeTiming();
    s.eval->relinearize(c, s.rk);
  }
}

void BM_BootRemod(benchmark::State& st) {
  BootSetup& s = bootSetup();
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.low;
    st.ResumeTiming();
    s.raiser->raise(c, s.ctx->topLevel(), s.ek);
  }
}

// Every op is registered with Arg(16), so its name ends in "/16" and TableReporter places it in
// the N=2^16 column.
void registerBoot() {
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> ops = {
      {"BootRotate", BM_BootRotate},
      {"BootHoistedRotatePerRotation", BM_BootHoistedRotatePerRotation},
      {"BootRelinearize", BM_BootRelinearize},
      {"BootRemod", BM_BootRemod},
  };
  for (const auto& op : ops) {
    auto* b = benchmark::RegisterBenchmark(op.first, op.second)->Arg(kBootLogN)->Unit(benchmark::kMillisecond);
    // Manual time makes the reported figure the per-rotation share set by SetIterationTime rather
    // than the measured wall time.
    if (op.second == BM_BootHoistedRotatePerRotation) b->UseManualTime();
    else b->UseRealTime();
    b->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true);
  }
}

// Computes sizes from formulas on contexts without any keys. A key is dnum digits, each two
// polynomials over the whole key basis, at 8 bytes per coefficient. The "stored" figures halve
// this for keys kept by seed.
void printBootKeys() {
  CkksContext ctx(bootParams());
  // ModulusRaiser takes a shared context, so a second context is built from the same parameters
  // rather than wrapping the stack object.
  ModulusRaiser raiser(std::make_shared<const CkksContext>(bootParams()));
  double logQP = 0;
  for (size_t i = 0; i < ctx.keyBasisSize(); ++i) logQP += std::log2(static_cast<double>(ctx.modulus(i).value()));
  const double n = static_cast<double>(ctx.polyDegree());
  // As the expression shows, the small key keeps one digit (two polynomials) over the raiser's low
  // context's key basis.
  const double key = static_cast<double>(ctx.dnum()) * 2 * ctx.keyBasisSize() * n * 8;
  const double lowKey = 2.0 * raiser.lowContext()->keyBasisSize() * n * 8;
  // Relinearization, conjugation, 29 distinct rotations by +-2^k and the
  // sparse-to-dense key, plus the small dense-to-sparse key.
  const double all = 32 * key + lowKey;
  // The last figure assumes 33 keys of two polynomials over 34 primes. At N = 2^16 that is 33 × 2
  // × 34 × 0.5 MiB = 1122 MiB.
  std::printf(
      "\nBootstrappable N=2^16, 128-bit: %zu data + %zu special primes, logQP=%.1f (bound 1772), dnum=%zu "
      "(alpha=%zu); one key %.1f MiB in memory (%.1f MiB stored by seed); all keys bootstrapping needs "
      "%.2f GiB in memory (%.2f GiB stored), budget 6 GiB; one special prime would make a key %.1f MiB\n",
      kBootDataPrimes, kBootSpecialPrimes, logQP, ctx.dnum(), ctx.alpha(), key / 1048576, key / 2097152,
      all / 1073741824, all / 2147483648, static_cast<double>(kBootDataPrimes) * 2 * (kBootDataPrimes + 1) * n * 8 / 1048576);
}

// Each op gets one Arg per configured ring. Every benchmark takes five repetitions, and the
// reporter keeps only the median.
void registerAll() {
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> ops = {
      {"Encode", BM_Encode},
      {"Decode", BM_Decode},
      {"EncryptPublic", BM_EncryptPublic},
      {"Multiply", BM_Multiply},
      {"Relinearize", BM_Relinearize},
      {"RotateBy1", BM_RotateBy1},
      {"MultiplyRelinRescale", BM_MultiplyRelinRescale},
      {"Rescale", BM_Rescale},
  };
  for (const auto& op : ops) {
    auto* b = benchmark::RegisterBenchmark(op.first, op.second);
    for (const auto& kv : configs()) b->Arg(kv.first);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
  }
  // Key generation; the default Galois set only up to N = 2^15 (its keys at
  // N = 2^16 would take over 6 GiB).
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> keys = {
      {"KeyGenRelin", BM_KeyGenRelin},
      {"KeyGenRotation", BM_KeyGenRotation},
      {"KeyGenGaloisDefault", BM_KeyGenGaloisDefault},
  };
  for (const auto& op : keys) {
    auto* b = benchmark::RegisterBenchmark(op.first, op.second);
    for (const auto& kv : configs()) {
      // Only the default Galois set is limited to N ≤ 2^15. The relinearization and
      // single-rotation key benchmarks also run at 2^16.
      if (op.second != BM_KeyGenGaloisDefault || kv.first <= 15) b->Arg(kv.first);
    }
    // A single iteration per repetition avoids repeating key generation many times within the
    // minimum time.
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
  }
}

// Collects results for the summary table while printing as usual.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the median aggregate or plain single runs and ignores failed runs. The name is split at
  // the first slash, so function Encode with args 13 becomes op "Encode" at logN 13. Every run is
  // still forwarded to the console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // Single runs, or the median of repeated runs.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string op = name.substr(0, slash);
      int logN = std::atoi(name.c_str() + slash + 1);
      results_[op][logN] = r.GetAdjustedRealTime();  // in the run's unit (ms)
      // order_ records each op the first time it is seen, so table rows follow the run order.
      if (std::find(order_.begin(), order_.end(), op) == order_.end()) order_.push_back(op);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The kernel label checks IFMA first, then AVX2 FMA, then plain AVX-512. Cells without a result
  // print "-", such as KeyGenGaloisDefault at 2^16 or any non-Boot row missing a ring.
  void printTable(int threads) const {
    const char* kernels = useIfmaKernels()      ? "AVX-512 IFMA"
                          : useAvx2FmaKernels() ? (useAvx512Kernels() ? "AVX2 FMA + AVX-512" : "AVX2 FMA")
                          : useAvx512Kernels()  ? "AVX-512"
                                                : "off (portable)";
    std::printf("\nCKKS engine, %d thread%s, vector kernels %s; median wall time per operation in ms\n", threads,
                threads == 1 ? "" : "s", kernels);
    std::printf("| operation | N=2^13 | N=2^14 | N=2^15 | N=2^16 |\n|---|---|---|---|---|\n");
    for (const auto& op : order_) {
      std::printf("| %s |", op.c_str());
      for (int logN = 13; logN <= 16; ++logN) {
        // at(op) cannot throw here, because an op is added to order_ only after results_ gains an
        // entry for it.
        auto it = results_.at(op).find(logN);
        if (it == results_.at(op).end()) std::printf(" - |");
        else std::printf(" %.2f |", it->second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<int, double>> results_;
  std::vector<std::string> order_;
};

// Largest slot error of a fresh public-key encryption and of one
// multiply + relinearize + rescale, for the rings benchmarked.
void printPrecision() {
  std::printf("\nPrecision (scale 2^40, values in [-1, 1], public-key encryption): largest slot error\n");
  std::printf("| N | fresh | multiply+relinearize+rescale |\n|---|---|---|\n");
  for (const auto& kv : setups()) {
    if (!kv.second) continue;
    Setup& s = *kv.second;
    Decryptor dec(s.ctx, s.keygen->secretKey());
    auto maxError = [&](const Ciphertext& ct, bool squared) {
      Plaintext p;
      dec.decrypt(ct, p);
      std::vector<double> out;
      s.encoder->decode(p, out);
      double e = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        // Both inputs encrypt values, so the product is compared against each value squared.
        const double want = squared ? s.values[i] * s.values[i] : s.values[i];
        e = std::max(e, std::fabs(out[i] - want));
      }
      return e;
    };
    double fresh = 0, product = 0;
    Encryptor enc(s.ctx, s.pk);
    // Three fresh pairs are tried, and the largest error of each kind is kept.
    for (int rep = 0; rep < 3; ++rep) {
      Ciphertext x, y;
      enc.encrypt(s.plain, x);
      enc.encrypt(s.plain, y);
      fresh = std::max(fresh, maxError(x, false));
      s.eval->multiplyRelinRescale(x, y, s.rk);
      product = std::max(product, maxError(x, true));
    }
    std::printf("| 2^%d | %.2e (2^%.1f) | %.2e (2^%.1f) |\n", kv.first, fresh, std::log2(fresh), product,
                std::log2(product));
  }
}

// Rebuilds each configured context to measure log QP and key size. Both size formulas count two
// polynomials per digit at 8 bytes per coefficient.
void printParameters() {
  std::printf("\nParameters (first prime 60 bits, other data primes 40 bits):\n");
  for (const auto& kv : configs()) {
    const Config& c = kv.second;
    std::vector<int> data(c.dataPrimes, 40);
    data[0] = 60;
    CkksParams p = CkksParams::create(size_t{1} << c.logN, data, std::vector<int>(c.specialPrimes, c.specialBits),
                                      c.dnum, c.security);
    CkksContext ctx(p);
    double logQP = 0;
    for (size_t i = 0; i < ctx.keyBasisSize(); ++i) logQP += std::log2(static_cast<double>(ctx.modulus(i).value()));
    // One full-width key per data prime over the data primes plus one special prime.
    const double fullWidth = static_cast<double>(c.dataPrimes) * 2 * (c.dataPrimes + 1) * (size_t{1} << c.logN) * 8;
    const double ours = static_cast<double>(ctx.dnum()) * 2 * ctx.keyBasisSize() * (size_t{1} << c.logN) * 8;
    const double seeded = ours / 2;
    std::printf(
        "  N=2^%d: %zu data + %zu special primes of %d bits, logQP=%.1f, security %s, dnum=%zu (alpha=%zu); "
        "key-switching key %.1f MiB (%.1f MiB seeded) vs %.1f MiB one-key-per-prime: %.2fx (%.2fx seeded)\n",
        c.logN, c.dataPrimes, c.specialPrimes, c.specialBits, logQP, c.security ? std::to_string(c.security).c_str() : "none",
        ctx.dnum(), ctx.alpha(), ours / 1048576, seeded / 1048576, fullWidth / 1048576, fullWidth / ours,
        fullWidth / seeded);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  // applyThreadsArg returns the thread count used for the table heading and fills args with the
  // list that benchmark::Initialize receives.
  const int threads = tilecrypt::bench::applyThreadsArg(argc, argv, args);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  registerAll();
  registerBoot();
  TableReporter reporter;
  // The custom reporter must see the runs, because printTable reads only what it collected here.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(threads);
  // The precision, parameter and key-size summaries print after the runs, since they rely on
  // setups created during the benchmarks or on fresh contexts.
  printPrecision();
  printParameters();
  printBootKeys();
  benchmark::Shutdown();
  return 0;
}
