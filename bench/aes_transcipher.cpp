// One full batch of AES-128 transciphering in CTR mode, and one in GCM mode
// with the tag checked under FHE, on the mockup context at 2^14 slots (one
// block per slot), on all threads:
//
//   bench_aes_transcipher [--slots=N] [google benchmark flags]
//
// Counters: the operation counts of the batch on the tracking (mockup)
// context (products, rotations, bootstraps); "mockup_estimate_s", the counts
// times the mockup's median time per operation measured in this run, and
// "ratio", the wall time over it; "seal_estimate_s" and "seal_per_block_ms",
// the counts without bootstraps times SEAL CKKS's median times at N = 2^15
// (its bootstrapping is not part of the engine yet: add "bootstraps" times
// its time); and OpenSSL's AES-128-CTR throughput for scale.
//
// The mockup bootstraps at chain index 2 and gives back 12 levels, so the
// converter follows its own bootstrapping plan.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <omp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/NumberConfig.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"
#include "OperationCosts.h"

using namespace tilecrypt;

namespace {

int numSlots = 16384;
constexpr int MIN_BS = 2;
constexpr int GAP = 12;
constexpr int TOP = MIN_BS + GAP + 2;

std::shared_ptr<MockupContext> mockup()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, TOP, 30, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = MIN_BS;
  bs.targetChainIndex = MIN_BS + GAP;
  req.bootstrapConfig = bs;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

double opensslCtrBytesPerSecond()
{
  std::vector<uint8_t> key(16, 7), iv = AesUtils::getEmptyIv();
  std::vector<uint8_t> in(64 << 20, 1), out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  int len = 0;
  const auto start = std::chrono::steady_clock::now();
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  const double s =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(in.size()) / s;
}

// Runs one batch (CTR, or GCM with slot count - 1 blocks so that the tag's
// counter block takes the last slot and one H-table group suffices) and
// reports the counts and estimates.
void runBatch(benchmark::State& st, bool gcm)
{
  std::shared_ptr<MockupContext> he = mockup();
  std::mt19937 gen(3);
  std::vector<uint8_t> master(16);
  for (auto& b : master)
    b = static_cast<uint8_t>(gen());
  AesKey key(*he);
  key.heEncrypt(master, false);
  AesConverter conv(*he, key);
  const size_t numBlocks = gcm ? numSlots - 1 : numSlots;
  std::vector<std::vector<uint8_t>> plain(numBlocks, std::vector<uint8_t>(16));
  for (auto& block : plain)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  const std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  const auto [blocks, tag] =
    AesUtils::encryptUnderPlainAes(master, plain, gcm ? AES_GCM : AES_CTR, iv);
  if (gcm) {
    auto table = std::make_shared<AesHTable>(*he);
    table->heEncrypt(master, static_cast<unsigned int>(numBlocks));
    conv.setHTable(table);
  }
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);

  double wall = 0;
  for (auto _ : st) {
    he->startOperationCountTrack();
    const auto start = std::chrono::steady_clock::now();
    if (gcm) {
      CTile authResult(*he);
      benchmark::DoNotOptimize(conv.decryptAesGcm(authResult, iv, blocks, tag, config));
    } else {
      benchmark::DoNotOptimize(conv.decryptAesCtr(iv, blocks, config));
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const RunStats& rs = *he->getRunStats();
  bench::OperationCosts mockupCosts(*he);
  int bootstraps = 0;
  const double mockupEstimate = mockupCosts.estimate(rs, TOP, &bootstraps, true);

  SealCkksContext seal;
  seal.init(numSlots >= 8192 ? HeConfigRequirement(numSlots, TOP, 30, 10, 128)
                             : HeConfigRequirement::insecure(numSlots, TOP, 30, 10));
  bench::OperationCosts sealCosts(seal);
  const double sealEstimate = sealCosts.estimate(rs, TOP);

  st.counters["threads"] = omp_get_max_threads();
  st.counters["products"] = rs.getOperationCount(RunStats::MULTIPLY_RAW) +
                            rs.getOperationCount(RunStats::SQUARE_RAW);
  st.counters["plain_products"] = rs.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
  st.counters["rotations"] = rs.getOperationCount(RunStats::ROTATE);
  st.counters["bootstraps"] = bootstraps;
  st.counters["mockup_estimate_s"] = mockupEstimate;
  st.counters["ratio"] = wall / static_cast<double>(st.iterations()) / mockupEstimate;
  st.counters["seal_estimate_s"] = sealEstimate;
  st.counters["seal_per_block_ms"] = 1e3 * sealEstimate / static_cast<double>(numBlocks);
  st.counters["openssl_GBps"] = opensslCtrBytesPerSecond() / 1e9;
}

void BM_CtrBatch(benchmark::State& st)
{
  runBatch(st, false);
}

void BM_GcmBatch(benchmark::State& st)
{
  runBatch(st, true);
}

} // namespace

BENCHMARK(BM_CtrBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GcmBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
  return bench::runWithSlots(argc, argv, numSlots);
}
