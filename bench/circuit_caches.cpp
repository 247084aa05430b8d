// The disk ciphertext cache against plain file streams: 256 SEAL CKKS
// ciphertexts at N = 2^14 (chain index 1) written to a fresh directory and
// read back, from 1 and from 8 threads. The reference writes and reads the
// same tiles with the same stream calls (Saveable::save into a file stream,
// Saveable::load from one), one file per tile. The cache should stay within
// 1.5 times the reference.
//
//   bench_circuit_caches [google benchmark flags]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "circuit/CtxtCacheDisk.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/impl/TileLoop.h"

using namespace tilecrypt;

namespace {

constexpr int SLOTS = 8192;
constexpr int TILES = 256;

SealCkksContext& seal()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(SLOTS, 2, 40, 10));
    return c;
  }();
  return *he;
}

const std::vector<std::shared_ptr<Tile>>& tiles()
{
  static const std::vector<std::shared_ptr<Tile>> res = [] {
    std::vector<std::shared_ptr<Tile>> v;
    std::vector<double> vals(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      vals[i] = 0.001 * i;
    for (int t = 0; t < TILES; ++t) {
      auto c = std::make_shared<CTile>(seal());
      Encoder(seal()).encodeEncrypt(*c, vals, 1);
      v.push_back(c);
    }
    return v;
  }();
  return res;
}

void BM_DiskCache(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const auto& all = tiles();
  for (auto _ : state) {
    const std::string dir = FileUtils::createUniqueTempDir();
    {
      circuit::CtxtCacheDisk cache(seal(), dir);
      TileLoop::run(TILES, true,
                    [&](int t) { cache.setByIdShare(t, all[t]); });
      cache.waitAllWritesFinish();
      TileLoop::run(TILES, true, [&](int t) {
        std::shared_ptr<Tile> back;
        cache.getById(back, t);
        benchmark::DoNotOptimize(back.get());
      });
    }
    state.PauseTiming();
    FileUtils::removeDir(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * TILES);
}

void BM_PlainStreams(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const auto& all = tiles();
  for (auto _ : state) {
    const std::string dir = FileUtils::createUniqueTempDir();
    TileLoop::run(TILES, true, [&](int t) {
      std::ofstream out = Saveable::openBinaryOfstream(dir + "/tile" +
                                                       std::to_string(t));
      all[t]->save(out);
    });
    TileLoop::run(TILES, true, [&](int t) {
      std::ifstream in =
        Saveable::openBinaryIfstream(dir + "/tile" + std::to_string(t));
      std::shared_ptr<Saveable> back = Saveable::load(seal(), in);
      benchmark::DoNotOptimize(back.get());
    });
    state.PauseTiming();
    FileUtils::removeDir(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * TILES);
}

} // namespace

BENCHMARK(BM_DiskCache)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainStreams)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
