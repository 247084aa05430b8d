// BGV engine benchmark: the HElib preset ring m = 32109 (phi(m) = 16560,
// p = 4999, 24 slots) with a 500-bit chain and c = 2, against the engine's
// CKKS at N = 2^14 with a chain of similar size (60 + 11 x 40 bits, four
// 60-bit special primes, two digits), in the same run. Prints a table of
// medians in ms with the ratios, and the set-up times.
//
//   bench_engine_bgv [--threads=T] [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1).

#include <benchmark/benchmark.h>
#include <omp.h>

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
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/bgv/BgvEvaluator.h"

using namespace tilecrypt::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time in milliseconds on the steady clock; used only for the BGV set-up times that
// printTable prints.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// State shared by every BGV benchmark: one context, its keys and evaluator, a plaintext and two
// ciphertexts of it. prng is advanced by each encryption, and contextMs and keysMs hold the set-up
// times reported after the runs.
struct BgvSetup {
  bgv::BgvContextPtr ctx;
  bgv::BgvSecretKey sk;
  bgv::BgvPublicKey pk;
  std::shared_ptr<bgv::BgvEvalKeys> keys;
  std::unique_ptr<bgv::BgvEvaluator> eval;
  bgv::BgvPlaintext plain;
  bgv::BgvCiphertext a, b;
  Prng prng;
  double contextMs = 0, keysMs = 0;
};

// Built on the first call and then returned unchanged. printTable also calls this, so if every BGV
// benchmark is filtered out, the whole set-up is still built for the table.
BgvSetup& bgvSetup() {
  static std::unique_ptr<BgvSetup> s;
  if (s) return *s;
  s = std::make_unique<BgvSetup>();
  auto t0 = Clock::now();
  s->ctx = bgv::BgvContext::create({32109, 4999, 1, 500, 2});
  s->contextMs = msSince(t0);
  // keysMs covers the secret, public, relinearization and automorphism keys only; evaluator
  // construction and encryption below are untimed.
  t0 = Clock::now();
  s->sk = bgv::BgvSecretKey::generate(*s->ctx, s->prng);
  bgv::BgvKeyGenerator gen(s->ctx, s->sk);
  s->pk = gen.publicKey(s->prng);
  s->keys = std::make_shared<bgv::BgvEvalKeys>();
  s->keys->relin = gen.relinKey(s->prng);
  // The number of automorphism keys this adds is what printTable reports as keys->galois.size().
  gen.addSome1DMatrices(*s->keys, 50, s->prng);
  s->keysMs = msSince(t0);
  s->eval = std::make_unique<bgv::BgvEvaluator>(s->ctx, s->keys);
  std::vector<int64_t> v(s->ctx->slots().slotCount());
  std::mt19937_64 rng(1);
  // Reducing mod 4999, the plaintext modulus p, keeps each slot value in [0, 4998].
  for (auto& x : v) x = static_cast<int64_t>(rng() % 4999);
  s->plain = bgv::BgvEncoder(s->ctx).encode(v);
  // a and b encrypt the same plaintext; b serves only as the second factor of the multiply
  // benchmark.
  s->a = bgv::encrypt(*s->ctx, s->pk, s->plain, s->prng);
  s->b = bgv::encrypt(*s->ctx, s->pk, s->plain, s->prng);
  return *s;
}

// CKKS counterpart of BgvSetup, built on first use the same way but with no set-up timing.
struct CkksSetup {
  ContextPtr ctx;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
  std::unique_ptr<Evaluator> eval;
  Plaintext plain;
  Ciphertext a, b;
};

CkksSetup& ckksSetup() {
  static std::unique_ptr<CkksSetup> s;
  if (s) return *s;
  s = std::make_unique<CkksSetup>();
  // Twelve primes, 60 + 11 x 40 = 500 bits, match the 500-bit BGV chain.
  std::vector<int> data(12, 40);
  data[0] = 60;
  // Two digits of six primes (260 bits) need special primes at least that wide.
  s->ctx = CkksContext::create(CkksParams::create(size_t{1} << 14, data, {53, 53, 53, 53, 53}, 2, 0));
  s->keygen = std::make_unique<KeyGenerator>(s->ctx);
  s->pk = s->keygen->createPublicKey();
  s->rk = s->keygen->createRelinKeys();
  // Galois keys exist only for step 1, so rotation by 1 is the only rotation this set-up supports.
  s->gk = s->keygen->createGaloisKeysForSteps({1});
  s->eval = std::make_unique<Evaluator>(s->ctx);
  std::vector<double> values(s->ctx->slotCount(), 0.5);
  // Every slot holds 0.5, encoded at scale 2^40 at the top level.
  CkksEncoder(s->ctx).encode(values, std::ldexp(1.0, 40), s->ctx->topLevel(), s->plain);
  Encryptor enc(s->ctx, s->pk);
  enc.encrypt(s->plain, s->a);
  enc.encrypt(s->plain, s->b);
  return *s;
}

void BM_BgvEncrypt(benchmark::State& st) {
  BgvSetup& s = bgvSetup();
  for (auto _ : st) benchmark::DoNotOptimize(bgv::encrypt(*s.ctx, s.pk, s.plain, s.prng));
}
void BM_BgvDecrypt(benchmark::State& st) {
  BgvSetup& s = bgvSetup();
  for (auto _ : st) benchmark::DoNotOptimize(bgv::decrypt(*s.ctx, s.sk, s.a));
}
// The copy of a is made with timing paused, so only the multiply and the switch are measured.
void BM_BgvMultiplyRelinModSwitch(benchmark::State& st) {
  BgvSetup& s = bgvSetup();
  for (auto _ : st) {
    st.PauseTiming();
    bgv::BgvCiphertext c = s.a;
    st.ResumeTiming();
    // The product switches down within its relinearization when the next
    // product would; otherwise the switch follows.
    s.eval->multiply(c, s.b);
    // An unchanged level means the multiply did not switch down itself; switching here makes each
    // iteration end one level below a either way.
    if (c.level == s.a.level) s.eval->modSwitchDown(c);
  }
}
void BM_BgvRotateBy1(benchmark::State& st) {
  BgvSetup& s = bgvSetup();
  for (auto _ : st) {
    st.PauseTiming();
    bgv::BgvCiphertext c = s.a;
    st.ResumeTiming();
    s.eval->rotate(c, 1);
  }
}
void BM_BgvAutomorphism(benchmark::State& st) {
  BgvSetup& s = bgvSetup();
  // The automorphism exponent is computed once, outside the loop, so each iteration times a single
  // automorphism by that fixed element.
  const uint64_t g = s.ctx->slots().generatorPower(0, 1);
  for (auto _ : st) {
    st.PauseTiming();
    bgv::BgvCiphertext c = s.a;
    st.ResumeTiming();
    s.eval->automorphism(c, g);
  }
}
// The output ciphertext c is reused across iterations rather than created each time.
void BM_CkksEncrypt(benchmark::State& st) {
  CkksSetup& s = ckksSetup();
  Encryptor enc(s.ctx, s.pk);
  Ciphertext c;
  for (auto _ : st) enc.encrypt(s.plain, c);
}
void BM_CkksDecrypt(benchmark::State& st) {
  CkksSetup& s = ckksSetup();
  Decryptor dec(s.ctx, s.keygen->secretKey());
  Plaintext p;
  for (auto _ : st) dec.decrypt(s.a, p);
}
void BM_CkksMultiplyRelinRescale(benchmark::State& st) {
  CkksSetup& s = ckksSetup();
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->multiplyRelinRescale(c, s.b, s.rk);
  }
}
void BM_CkksRotateBy1(benchmark::State& st) {
  CkksSetup& s = ckksSetup();
  for (auto _ : st) {
    st.PauseTiming();
    Ciphertext c = s.a;
    st.ResumeTiming();
    s.eval->rotate(c, 1, s.gk);
  }
}

// One table row: the label and the registered names of the BGV and CKKS benchmarks compared. A
// target of 0 prints "-"; otherwise it is shown as "<= target" beside the ratio and is not
// checked.
struct Pair {
  const char* op;
  const char* bgv;
  const char* ckks;
  double target;
};
// The last row reuses CkksRotateBy1 as the CKKS side, setting a bare automorphism against a full
// rotation.
const std::vector<Pair> kPairs = {
    {"encrypt (public key)", "BgvEncrypt", "CkksEncrypt", 3},
    {"decrypt", "BgvDecrypt", "CkksDecrypt", 3},
    {"multiply + relinearize + modulus switch", "BgvMultiplyRelinModSwitch", "CkksMultiplyRelinRescale", 3},
    {"rotate by 1", "BgvRotateBy1", "CkksRotateBy1", 4},
    {"one automorphism (BGV) / rotation (CKKS)", "BgvAutomorphism", "CkksRotateBy1", 0},
};

class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Stores one time per function name, skipping failed runs and every aggregate except the median,
  // then prints as the console reporter would.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      results_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The ratio is BGV time over CKKS time. A row is skipped when either of its benchmarks has no
  // stored result, for example when it was filtered out.
  void printTable(int threads) const {
    const BgvSetup& s = bgvSetup();
    std::printf("\nBGV m=32109 (phi 16560, 24 slots, %zu+%zu primes) vs CKKS N=2^14 (12+5 primes), %d thread%s; median ms\n",
                s.ctx->chainLength(), s.ctx->specialCount(), threads, threads == 1 ? "" : "s");
    std::printf("| operation | BGV | CKKS | ratio | target |\n|---|---|---|---|---|\n");
    for (const Pair& p : kPairs) {
      auto b = results_.find(p.bgv), c = results_.find(p.ckks);
      if (b == results_.end() || c == results_.end()) continue;
      std::printf("| %s | %.2f | %.2f | %.2f | %s |\n", p.op, b->second, c->second, b->second / c->second,
                  p.target > 0 ? ("<= " + std::to_string(static_cast<int>(p.target))).c_str() : "-");
    }
    std::printf("BGV set-up: context (primes, transforms, factorisation, idempotents) %.0f ms; keys (secret, public, "
                "relinearization, %zu automorphisms) %.0f ms\n",
                s.contextMs, s.keys->galois.size(), s.keysMs);
  }

 private:
  std::map<std::string, double> results_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  // args, filled here, is what benchmark::Initialize parses; threads is used only in the table
  // heading.
  const int threads = tilecrypt::bench::applyThreadsArg(argc, argv, args);
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> ops = {
      {"BgvEncrypt", BM_BgvEncrypt},
      {"BgvDecrypt", BM_BgvDecrypt},
      {"BgvMultiplyRelinModSwitch", BM_BgvMultiplyRelinModSwitch},
      {"BgvRotateBy1", BM_BgvRotateBy1},
      {"BgvAutomorphism", BM_BgvAutomorphism},
      {"CkksEncrypt", BM_CkksEncrypt},
      {"CkksDecrypt", BM_CkksDecrypt},
      {"CkksMultiplyRelinRescale", BM_CkksMultiplyRelinRescale},
      {"CkksRotateBy1", BM_CkksRotateBy1},
  };
  // With 3 repetitions and aggregates only, the median each table cell shows is taken over three
  // repetitions of at least 0.3 s each.
  for (const auto& op : ops) {
    benchmark::RegisterBenchmark(op.first, op.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.3)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
  // Initialize may remove the flags it recognises, so it gets a modifiable count.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all benchmarks have run, from the medians the reporter collected.
  reporter.printTable(threads);
  return 0;
}
