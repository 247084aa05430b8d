// HELIB_BGV backend against the engine's BGV underneath it, on the preset
// HELIB_NOT_SECURE_BGV_24 (m = 32109, p = 4999, 24 slots), in the same run:
// HelibBgvCiphertext::multiply and rotate(1) against BgvEvaluator::multiply
// and rotate on the same ciphertexts and keys.
//
//   bench_helib_bgv [--threads=T] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "BackendEngineTable.h"
#include "hebase/helib/HelibBgv.h"
#include "hebase/helib/HelibContext.h"

using namespace tilecrypt;

namespace {

struct Setup {
  std::shared_ptr<HelibBgvContext> he;
  std::shared_ptr<AbstractCiphertext> a, b;
};

Setup& setup() {
  static std::unique_ptr<Setup> s;
  if (s) return *s;
  s = std::make_unique<Setup>();
  s->he = std::make_shared<HelibBgvContext>();
  s->he->initPreset(HELIB_NOT_SECURE_BGV_24);
  std::vector<long> v(24);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<long>(i * 37 % 4999);
  auto p = s->he->createAbstractPlain();
  auto e = s->he->getEncoder();
  e->encode(*p, v, -1);
  s->a = s->he->createAbstractCipher();
  s->b = s->he->createAbstractCipher();
  e->encrypt(*s->a, *p);
  e->encrypt(*s->b, *p);
  return *s;
}

const engine::bgv::BgvEvaluator& engineEval() { return setup().he->getPublicKey().evaluator(); }

const engine::bgv::BgvCiphertext& engineOf(const AbstractCiphertext& c) {
  return dynamic_cast<const HelibBgvCiphertext&>(c).getCiphertext().engineCiphertext();
}

void BM_BackendMultiply(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    auto c = s.a->doClone();
    st.ResumeTiming();
    c->multiply(*s.b);
  }
}
void BM_EngineMultiply(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    engine::bgv::BgvCiphertext c = engineOf(*s.a);
    st.ResumeTiming();
    engineEval().multiply(c, engineOf(*s.b));
  }
}
void BM_BackendRotate(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    auto c = s.a->doClone();
    st.ResumeTiming();
    c->rotate(1);
  }
}
void BM_EngineRotate(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    engine::bgv::BgvCiphertext c = engineOf(*s.a);
    st.ResumeTiming();
    // rotate(1) on the backend moves slot i + 1 to slot i.
    engineEval().rotate(c, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return tilecrypt::bench::runBackendEngineTable(argc, argv, "HELIB_BGV preset 4", {
      {"Multiply", {BM_BackendMultiply, BM_EngineMultiply}},
      {"Rotate", {BM_BackendRotate, BM_EngineRotate}},
  });
}
