// Record-linkage building blocks: hashing a value to P-256 and blinding it
// (with its point text), the peer's second blinding of a received point, and
// the MinHash band hashes of a record (20 bands of 5, 40 shingles), each
// against OpenSSL's own P-256 scalar multiplication of a point. Every
// benchmark runs a batch of 256 items on 1 thread and on all threads
// (threads:0); a closing line compares hashing plus blinding with the scalar
// multiplication on one thread, in CPU time measured in the same run.
//
//   bench_er_blinding [google benchmark flags]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "er/Encryptor.h"
#include "er/MinHash.h"

using namespace tilecrypt::er;

namespace {

constexpr int BATCH = 256;

const RecordLinkageConfig& config()
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig r;
    r.setRecordsFields({"first", "last"}, "first");
    r.setNumBandsAndSizeBands(20, 5);
    return r;
  }();
  return c;
}

const Encryptor& encryptor()
{
  static const Encryptor e(config());
  return e;
}

std::vector<Hash256> hashes()
{
  std::vector<Hash256> res;
  for (int i = 0; i < BATCH; ++i)
    res.push_back(encryptor().sha256("value " + std::to_string(i)));
  return res;
}

int threadsOf(const benchmark::State& state)
{
  return state.range(0) == 0 ? omp_get_num_procs() : 1;
}

void label(benchmark::State& state)
{
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetLabel(std::to_string(threadsOf(state)) + " thread(s)");
}

/// OpenSSL's variable-base scalar multiplication on P-256.
struct OpenSslMul
{
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_new();
  std::vector<EC_POINT*> points;
  OpenSslMul()
  {
    BN_rand_range(k, EC_GROUP_get0_order(group));
    for (int i = 0; i < BATCH; ++i) {
      EC_POINT* p = EC_POINT_new(group);
      BIGNUM* s = BN_new();
      BN_rand_range(s, EC_GROUP_get0_order(group));
      EC_POINT_mul(group, p, s, nullptr, nullptr, nullptr);
      BN_free(s);
      points.push_back(p);
    }
  }
  ~OpenSslMul()
  {
    for (EC_POINT* p : points)
      EC_POINT_free(p);
    BN_free(k);
    EC_GROUP_free(group);
  }
  void run(int threads)
  {
#pragma omp parallel num_threads(threads)
    {
      BN_CTX* ctx = BN_CTX_new();
      EC_POINT* r = EC_POINT_new(group);
#pragma omp for schedule(static)
      for (int i = 0; i < BATCH; ++i)
        EC_POINT_mul(group, r, nullptr, points[i], k, ctx);
      EC_POINT_free(r);
      BN_CTX_free(ctx);
    }
  }
};

void hashAndBlind(const std::vector<Hash256>& hs,
                  std::vector<SerializedPoint>& out,
                  int threads)
{
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < BATCH; ++i) {
    EcPoint p = encryptor().encryptHashSideA(hs[i]);
    encryptor().serializePoint(out[i], p.get());
  }
}

void BM_OpenSslScalarMul(benchmark::State& state)
{
  OpenSslMul m;
  for (auto _ : state)
    m.run(threadsOf(state));
  label(state);
}

void BM_HashToCurveBlindSerialize(benchmark::State& state)
{
  const std::vector<Hash256> hs = hashes();
  std::vector<SerializedPoint> out(BATCH);
  for (auto _ : state)
    hashAndBlind(hs, out, threadsOf(state));
  label(state);
}

void BM_SecondBlinding(benchmark::State& state)
{
  const std::vector<Hash256> hs = hashes();
  std::vector<SerializedPoint> in(BATCH), out(BATCH);
  hashAndBlind(hs, in, omp_get_num_procs());
  Encryptor peer(config());
  const int threads = threadsOf(state);
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < BATCH; ++i) {
      EcPoint p = peer.newPoint();
      peer.deserializePoint(p.get(), in[i]);
      peer.encryptPointSideB(p.get());
      peer.serializePoint(out[i], p.get());
    }
  }
  label(state);
}

void BM_BandHashes20x5Of40Shingles(benchmark::State& state)
{
  MinHash mh(config());
  std::vector<std::vector<std::string>> records(BATCH);
  for (int r = 0; r < BATCH; ++r)
    for (int j = 0; j < 40; ++j)
      records[r].push_back(std::string(j < 20 ? "2" : "5") + "_" +
                           std::to_string(r * 40 + j) + "_0_0");
  std::vector<std::vector<Hash256>> out(BATCH);
  const int threads = threadsOf(state);
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < BATCH; ++r)
      out[r] = mh.genBandHashes(records[r]);
  }
  label(state);
}

#define ONE_AND_ALL(f)                                                         \
  BENCHMARK(f)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()

ONE_AND_ALL(BM_OpenSslScalarMul);
ONE_AND_ALL(BM_HashToCurveBlindSerialize);
ONE_AND_ALL(BM_SecondBlinding);
ONE_AND_ALL(BM_BandHashes20x5Of40Shingles);

/// CPU time of the calling thread, microseconds.
double threadCpuMicros()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e6 * t.tv_sec + 1e-3 * t.tv_nsec;
}

/// The median CPU time per item of f on one thread (not inflated by other
/// work on the machine).
template <typename F>
double medianMicrosPerItem(F f)
{
  std::vector<double> t;
  for (int rep = 0; rep < 9; ++rep) {
    const double start = threadCpuMicros();
    f();
    t.push_back((threadCpuMicros() - start) / BATCH);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  OpenSslMul m;
  const std::vector<Hash256> hs = hashes();
  std::vector<SerializedPoint> out(BATCH);
  const double mul = medianMicrosPerItem([&] { m.run(1); });
  const double blind = medianMicrosPerItem([&] { hashAndBlind(hs, out, 1); });
  // As the record-linkage steps run it: 32 hashes share one inversion.
  const double blindMany = medianMicrosPerItem([&] {
    for (int i = 0; i < BATCH; i += 32)
      encryptor().encryptHashesSideA(&hs[i], 32, &out[i]);
  });
  std::printf("\nOne thread, median CPU time of 9 batches of %d:\n"
              "  OpenSSL P-256 scalar multiplication   %8.1f us\n"
              "  hash to curve + blinding + text       %8.1f us  "
              "(%.2f x the multiplication; target <= 2)\n"
              "  the same, 32 hashes at a time         %8.1f us  "
              "(%.2f x)\n",
              BATCH, mul, blind, blind / mul, blindMany, blindMany / mul);
  return 0;
}
