// The FHE side of transciphering before the cipher runs, on SEAL CKKS at
// N = 2^15 (16384 slots), on 1 thread and on all threads:
//
//   round_keys    an AES-128 key encrypted as 11 bit-sliced round keys
//                 (1408 ciphertexts, every slot holding the bit);
//   compact_key   the key encrypted compact (one ciphertext), saved, loaded
//                 and its round keys rebuilt: 1408 plaintext products and
//                 slot sums;
//   int16, float  numbers read from a full batch of decrypted bits (one
//                 AES state of 128 bit ciphertexts): 8 signed 16-bit
//                 integers or 4 single-precision floats per block.
//
//   bench_aes_key_numbers [--slots=N] [google benchmark flags]
//
// Every run also prints "estimate_s": the operation counts of the same work
// on the tracking (mockup) context of the same slot count and chain, each
// times the engine's median time for that operation at its chain index
// measured in this run, summed; and "ratio", the wall time over it.
//
// SEAL CKKS bootstrapping is not part of the engine yet, so the context has
// none: the round keys are encrypted and rebuilt at a fixed chain index (2)
// instead of the one that AES under FHE would choose from the bootstrapping
// chain indexes, and the numbers are read from bits with enough levels left
// that no bootstrap is needed.
//
// On a machine shared with other work, OMP_WAIT_POLICY=passive keeps idle
// OpenMP threads from spinning against it. There the wall time of the
// multi-threaded runs says little (with autogrouped scheduling a session's
// threads share one session's part of the machine), so those runs also
// report the CPU time of each OpenMP thread: "busiest_thread_s" is the wall
// time the split would take with a core per thread, "parallelism" the total
// CPU time over it, and "speedup_bound" the one-thread CPU time over it.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/NumberConfig.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesElement.h"
#include "math/aes/impl/AesUtils.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "OperationCosts.h"
#include "ThreadCpuTimes.h"

using namespace tilecrypt;

namespace {

int numSlots = 16384;
constexpr int DEPTH = 6;
constexpr int ROUND_KEY_CHAIN_INDEX = 2;

HeConfigRequirement requirement()
{
  // 128-bit security at the measured sizes; smaller rings for a quick try.
  return numSlots >= 8192 ? HeConfigRequirement(numSlots, DEPTH, 30, 10, 128)
                          : HeConfigRequirement::insecure(numSlots, DEPTH, 30, 10);
}

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto h = std::make_shared<SealCkksContext>();
    h->init(requirement());
    return h;
  }();
  return *he;
}

MockupContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    // The same slots and chain; the counts do not depend on security.
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(numSlots, DEPTH, 30, 10));
    return h;
  }();
  return *he;
}

const std::vector<uint8_t>& masterKey()
{
  static const std::vector<uint8_t> key = [] {
    std::mt19937 gen(1);
    std::vector<uint8_t> k(16);
    for (auto& b : k)
      b = static_cast<uint8_t>(gen());
    return k;
  }();
  return key;
}

// The workloads, each on any context.
void roundKeys(const HeContext& he)
{
  for (const auto& rk : AesUtils::expandPlain(masterKey())) {
    AesBitwiseKey k(he);
    k.heEncrypt(rk, ROUND_KEY_CHAIN_INDEX);
  }
}

void compactKey(const HeContext& he)
{
  AesKey key(he);
  key.heEncrypt(masterKey(), true);
  std::stringstream s;
  key.save(s);
  // What loading does, at the fixed chain index.
  s.seekg(0);
  const SaveableHeader header(s);
  BinIoUtils::readBool(s);
  BinIoUtils::readBool(s);
  BinIoUtils::readInt32(s);
  BinIoUtils::readSizeT(s);
  BinIoUtils::readBool(s);
  CTile bits(he);
  bits.load(s);
  for (int r = 0; r < 11; ++r) {
    AesBitwiseKey k(he);
    k.initFromCompressed(bits, 128, 128 * r, ROUND_KEY_CHAIN_INDEX);
  }
}

std::shared_ptr<AesElement> stateBits(const HeContext& he)
{
  std::mt19937 gen(2);
  std::vector<std::vector<uint8_t>> blocks(he.slotCount(), std::vector<uint8_t>(16));
  for (auto& b : blocks)
    for (auto& x : b)
      x = static_cast<uint8_t>(gen() & 0x3F);  // moderate float exponents
  auto e = std::make_shared<AesElement>(he);
  e->heEncrypt(blocks, -1, true);
  return e;
}

void numbers(const HeContext& he, const AesElement& bits, const NumberConfig& c)
{
  benchmark::DoNotOptimize(NumbersExtractor::extract(bits.getFlattenedCTiles(), c));
}

// Counts of one run on the tracking context times the engine's medians.
double estimate(const std::function<void(const HeContext&)>& work)
{
  MockupContext& m = mockup();
  m.startOperationCountTrack();
  work(m);
  static bench::OperationCosts times(seal());
  return times.estimate(*m.getRunStats(), DEPTH);
}

void run(benchmark::State& st,
         const std::string& name,
         const std::function<void(const HeContext&)>& work)
{
  const int threads = st.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(st.range(0));
  const double est = estimate(work);
  const int prev = omp_get_max_threads();
  omp_set_num_threads(threads);
  double wall = 0;
  bench::ThreadCpuMeter cpu(threads);
  for (auto _ : st) {
    cpu.start();
    const auto start = std::chrono::steady_clock::now();
    work(seal());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu.stop();
  }
  omp_set_num_threads(prev);
  cpu.report(st, name);
  st.counters["threads"] = threads;
  st.counters["estimate_s"] = est;
  st.counters["ratio"] = wall / static_cast<double>(st.iterations()) / est;
}

void BM_RoundKeys(benchmark::State& st) { run(st, "round_keys", roundKeys); }
void BM_CompactKey(benchmark::State& st) { run(st, "compact_key", compactKey); }

void BM_Numbers(benchmark::State& st, NumberConfig c)
{
  // The bits are encrypted outside the measured work.
  const std::shared_ptr<AesElement> sealBits = stateBits(seal());
  const std::shared_ptr<AesElement> mockupBits = stateBits(mockup());
  run(st, c.isFloatingPoint() ? "float" : "int", [&](const HeContext& he) {
    numbers(he, &he == &mockup() ? *mockupBits : *sealBits, c);
  });
}

} // namespace

BENCHMARK(BM_RoundKeys)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CompactKey)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Numbers, int16, NumberConfig::integer(SIZE_16_BIT, SIGNED))
  ->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Numbers, float32, NumberConfig::floatingPoint(SIZE_32_BIT))
  ->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
  return bench::runWithSlots(argc, argv, numSlots);
}
