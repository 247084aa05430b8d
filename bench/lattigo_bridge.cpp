// Overhead of the Lattigo stand-in's C functions (object ids, lookups,
// recorded failures) against the same engine operation in the same run, at
// N = 2^15, the cost of an incref/decref pair, and a hierarchical rotation
// key derived in the large set against one made from the secret key. Run
// with OMP_NUM_THREADS=1 and with all threads.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/lattigo/Lattigo.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "platform/lattigo/Objects.h"

namespace {

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

// The C functions report failures through lattigo_lastError instead of throwing; a non-null
// message becomes a std::runtime_error, so a benchmark stops rather than timing failed calls.
void check() {
  if (const char* e = lattigo_lastError()) throw std::runtime_error(e);
}

// One set of keys and two fresh ciphertexts at N = 2^15, reached both as ids
// and as the engine objects behind them.
struct Fixture {
  // Each field is an object id, not a pointer; the objects behind them are reached through the
  // registry and released with lattigo_decref.
  uint64_t prm, kg, sk, pk, rlk, rtk, evk, ev, encoder, encryptor, a, b;
  Fixture() {
    // Q is one 50-bit prime followed by fourteen 40-bit primes, P one 55-bit prime.
    std::vector<uint8_t> q(15, 40), p = {55};
    q[0] = 50;
    prm = lattigo_newParametersFromLogModuli(15, q.data(), q.size(), p.data(), p.size(), 40);
    kg = lattigo_newKeyGenerator(prm);
    const lattigo_Pair pair = lattigo_genKeyPair(kg);
    sk = pair.first;
    pk = pair.second;
    rlk = lattigo_genRelinearizationKey(kg, sk);
    const std::vector<int64_t> rots = {1};
    // Rotation keys only for step 1, the single rotation the benchmarks perform.
    rtk = lattigo_genRotationKeysForRotations(kg, sk, rots.data(), rots.size(), 0);
    evk = lattigo_makeEvaluationKey(rlk, rtk);
    ev = lattigo_newEvaluator(prm, evk);
    encoder = lattigo_newEncoder(prm);
    encryptor = lattigo_newEncryptorFromPk(prm, pk);
    const uint64_t pt = lattigo_newPlaintext(prm, lattigo_maxLevel(prm));
    std::vector<double> v(lattigo_numSlots(prm), 0.5);
    // The third argument is log2 of the slot count: 16384 slots give 14.
    lattigo_encode(encoder, v.data(), static_cast<uint64_t>(std::log2(v.size())), pt);
    a = lattigo_encryptNew(encryptor, pt);
    b = lattigo_encryptNew(encryptor, pt);
    // Both ciphertexts are made, so the fixture drops its reference to the plaintext.
    lattigo_decref(pt);
    check();
  }
  // These look up the objects behind the ids, so the engine benchmarks run on the very keys and
  // ciphertexts the id benchmarks use; engineCt returns the ciphertext by value.
  const EvaluatorObj& engineEv() const { return *Registry::instance().get<const EvaluatorObj>(ev); }
  engine::Ciphertext engineCt(uint64_t id) const { return Registry::instance().get<const CiphertextObj>(id)->ct; }
};

Fixture& fixture() {
  // Built on first use and never deleted, so every benchmark shares one set of keys and no
  // destructor runs at exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_AddIds(benchmark::State& state) {
  Fixture& f = fixture();
  // The sum accumulates in a copy, leaving a unchanged for the other benchmarks; check runs only
  // after the loop, outside the timing.
  const uint64_t out = lattigo_copyNew(f.a);
  for (auto _ : state) lattigo_add(f.ev, out, f.b, out);
  check();
  lattigo_decref(out);
}
void BM_AddEngine(benchmark::State& state) {
  Fixture& f = fixture();
  engine::Ciphertext x = f.engineCt(f.a), y = f.engineCt(f.b);
  const auto& e = f.engineEv();
  for (auto _ : state) e.ev.add(x, y);
}

void BM_MulRelinIds(benchmark::State& state) {
  Fixture& f = fixture();
  // The output is allocated once, degree 1 at the top level, so the loop times the product and
  // relinearization without allocating.
  const uint64_t out = lattigo_newCiphertext(f.prm, 1, lattigo_maxLevel(f.prm));
  for (auto _ : state) lattigo_mulRelin(f.ev, f.a, f.b, out);
  check();
  lattigo_decref(out);
}
void BM_MulRelinEngine(benchmark::State& state) {
  Fixture& f = fixture();
  const engine::Ciphertext x = f.engineCt(f.a), y = f.engineCt(f.b);
  const auto& e = f.engineEv();
  engine::Ciphertext out;
  for (auto _ : state) {
    // Multiply and relinearize work in place, so each iteration starts from a copy of x; the copy
    // is inside the timed span.
    engine::Ciphertext t = x;
    e.ev.multiply(t, y);
    e.ev.relinearize(t, e.key->rlk->rlk);
    out = std::move(t);
  }
}

void BM_RescaleIds(benchmark::State& state) {
  Fixture& f = fixture();
  // The product is made once, untimed; every iteration rescales the same input into a level-0
  // output.
  const uint64_t prod = lattigo_mulRelinNew(f.ev, f.a, f.b);
  const uint64_t out = lattigo_newCiphertext(f.prm, 1, 0);
  for (auto _ : state) lattigo_rescale(f.ev, prod, out, lattigo_paramsScale(f.prm) / 2);
  check();
  lattigo_decref(out);
  lattigo_decref(prod);
}
void BM_RescaleEngine(benchmark::State& state) {
  Fixture& f = fixture();
  engine::Ciphertext prod = f.engineCt(f.a);
  const auto& e = f.engineEv();
  e.ev.multiply(prod, f.engineCt(f.b));
  e.ev.relinearize(prod, e.key->rlk->rlk);
  engine::Ciphertext out;
  for (auto _ : state) {
    // rescale drops a level in place, so rescaling one ciphertext repeatedly would run out of
    // levels; each iteration copies prod.
    engine::Ciphertext t = prod;
    e.ev.rescale(t);
    out = std::move(t);
  }
}

void BM_RotateIds(benchmark::State& state) {
  Fixture& f = fixture();
  const uint64_t out = lattigo_copyNew(f.a);
  for (auto _ : state) lattigo_rotate(f.ev, out, 1, out);
  check();
  lattigo_decref(out);
}
void BM_RotateEngine(benchmark::State& state) {
  Fixture& f = fixture();
  engine::Ciphertext x = f.engineCt(f.a);
  const auto& e = f.engineEv();
  for (auto _ : state) e.ev.rotate(x, 1, e.key->rtk->gk);
}

// The pair leaves a's reference count as it was, so the fixture stays valid.
void BM_IncrefDecref(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    lattigo_incref(f.a);
    lattigo_decref(f.a);
  }
}

// A rotation key of the N = 2^15 hierarchical pair's small set made from the
// secret key, against one derived from the key of rotation 1 with the
// large-set base key of rotation 2 (one composition step: numOfDecomp key
// switches in the large set).
struct Pair {
  LattigoUtils::Params small, large;
  uint64_t kg, sk, baseKeys;
  Pair() {
    LattigoUtils::genParamsN15(small, large);
    kg = lattigo_newKeyGenerator(small.getRawHandle());
    const lattigo_Pair keys = lattigo_genKeyPair(kg);
    sk = keys.first;
    // Only the secret key is needed, so the public key is released at once; the extra reference on
    // sk goes to the handle given to expandSecretKey, leaving sk usable by keysOf.
    lattigo_decref(keys.second);
    lattigo_incref(sk);
    auto big = LattigoUtils::expandSecretKey(gobridge::GoHandle<gobridge::GoType::SecretKey>(sk), small, large);
    const uint64_t kgL = lattigo_newKeyGenerator(large.getRawHandle());
    const std::vector<int64_t> two = {2};
    // The large set's key for rotation 2, made from the expanded secret key; its key generator is
    // released afterwards.
    baseKeys = lattigo_genRotationKeysForRotations(kgL, big.getRawHandle(), two.data(), two.size(), 0);
    lattigo_decref(kgL);
    check();
  }
  // Keys generated directly from the small set's secret key; the caller owns the returned id.
  uint64_t keysOf(const std::vector<int64_t>& rotations) const {
    const uint64_t r = lattigo_genRotationKeysForRotations(kg, sk, rotations.data(), rotations.size(), 0);
    check();
    return r;
  }
};

Pair& hierarchicalPair() {
  static Pair* p = new Pair();
  return *p;
}

void BM_RotationKeyFromSecretKey(benchmark::State& state) {
  Pair& p = hierarchicalPair();
  // Released each iteration, so keys do not pile up during the run.
  for (auto _ : state) lattigo_decref(p.keysOf({3}));
}

void BM_RotationKeyDerived(benchmark::State& state) {
  Pair& p = hierarchicalPair();
  uint64_t switches = 0;
  for (auto _ : state) {
    // Generating the rotation-1 keys and wrapping the base keys are untimed; the incref gives the
    // wrapper its own reference, so p.baseKeys outlives each iteration.
    state.PauseTiming();
    LattigoUtils::RotationKeys keys(p.keysOf({1}));
    lattigo_incref(p.baseKeys);
    LattigoUtils::RotationKeys base(p.baseKeys);
    state.ResumeTiming();
    LattigoUtils::genHierarchicalRotKeys(keys, p.small, p.large, base, {3});
    state.PauseTiming();
    // The lookup of the derived rotation-3 switching key and its decomposition count are also
    // untimed; the count becomes the key_switches counter.
    const uint64_t k = lattigo_getSwitchingKey(keys.getRawHandle(),
                                               lattigo_galoisElementForColumnRotationBy(p.small.getRawHandle(), 3));
    switches = lattigo_numOfDecomp(k);  // one composition step
    lattigo_decref(k);
    state.ResumeTiming();
  }
  state.counters["key_switches"] = static_cast<double>(switches);
}

}  // namespace

BENCHMARK(BM_AddIds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MulRelinIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulRelinEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescaleIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescaleEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrefDecref)->Unit(benchmark::kNanosecond);
// Wall time, since key generation may run on threads other than the one the CPU timer follows.
BENCHMARK(BM_RotationKeyFromSecretKey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RotationKeyDerived)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
