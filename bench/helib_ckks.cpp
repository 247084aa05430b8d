// HELIB_CKKS backend against the engine's CKKS underneath it, on the preset
// HELIB_CKKS_8192 (m = 32768, 8192 slots), in the same run: the backend's
// multiply, rotate(1), add and multiplyPlain against the engine's operations
// that do the same work (product, relinearization and rescale; rotation by
// one slot; addition; encoding at the ciphertext's level, product and
// rescale) on the same ciphertexts and keys.
//
//   bench_helib_ckks [--threads=T] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "BackendEngineTable.h"
#include "hebase/helib/HelibCkks.h"
#include "hebase/helib/HelibContext.h"

using namespace tilecrypt;

namespace {

// The two ciphertexts encrypt the same plaintext. That plaintext is also kept as the operand of
// multiplyPlain.
struct Setup {
  std::shared_ptr<HelibCkksContext> he;
  std::shared_ptr<AbstractCiphertext> a, b;
  std::shared_ptr<AbstractPlaintext> p;
};

// Built lazily on the first call and reused after that; every helper below reaches the objects
// through this function.
Setup& setup() {
  static std::unique_ptr<Setup> s;
  if (s) return *s;
  s = std::make_unique<Setup>();
  s->he = std::dynamic_pointer_cast<HelibCkksContext>(HelibContext::create(HELIB_CKKS_8192));
  // One value per slot of the context.
  std::vector<double> v(static_cast<size_t>(s->he->slotCount()));
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.01 * static_cast<double>(i));
  s->p = s->he->createAbstractPlain();
  auto e = s->he->getEncoder();
  e->encode(*s->p, v, -1);
  s->a = s->he->createAbstractCipher();
  s->b = s->he->createAbstractCipher();
  e->encrypt(*s->a, *s->p);
  e->encrypt(*s->b, *s->p);
  return *s;
}

// These are the engine objects under the backend, so the engine twins use the same ring and keys
// as the backend operations.
const helib::CkksRing& ring() { return setup().he->getHelibContext().ckks(); }
const helib::CkksKeys& keys() { return setup().he->getPublicKey().ckksKeys(); }

// The reference dynamic_cast throws std::bad_cast if the ciphertext is not a HelibCkksCiphertext.
const engine::Ciphertext& engineOf(const AbstractCiphertext& c) {
  return dynamic_cast<const HelibCkksCiphertext&>(c).getCiphertext().ckksCiphertext();
}

// The operations work in place, so each iteration gets a fresh clone of a, made outside the
// timing. Without it, repeated multiplications would keep lowering the level.
template <class F>
void backend(benchmark::State& st, F op) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    auto c = s.a->doClone();
    st.ResumeTiming();
    op(*c);
  }
}

// Each iteration copies the engine ciphertext of a, untimed, for the same reason.
template <class F>
void engineOp(benchmark::State& st, F op) {
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    engine::Ciphertext c = engineOf(*s.a);
    st.ResumeTiming();
    op(c);
  }
}

void BM_BackendMultiply(benchmark::State& st) {
  backend(st, [](AbstractCiphertext& c) { c.multiply(*setup().b); });
}
// Product, relinearization and rescale in this order, which is the work of the backend's multiply.
void BM_EngineMultiply(benchmark::State& st) {
  engineOp(st, [](engine::Ciphertext& c) {
    ring().evaluator->multiply(c, engineOf(*setup().b));
    ring().evaluator->relinearize(c, keys().relin);
    ring().evaluator->rescale(c);
  });
}
void BM_BackendRotate(benchmark::State& st) {
  backend(st, [](AbstractCiphertext& c) { c.rotate(1); });
}
void BM_EngineRotate(benchmark::State& st) {
  engineOp(st, [](engine::Ciphertext& c) { ring().evaluator->rotate(c, 1, keys().galois); });
}
void BM_BackendAdd(benchmark::State& st) {
  backend(st, [](AbstractCiphertext& c) { c.add(*setup().b); });
}
void BM_EngineAdd(benchmark::State& st) {
  engineOp(st, [](engine::Ciphertext& c) { ring().evaluator->add(c, engineOf(*setup().b)); });
}
void BM_BackendMultiplyPlain(benchmark::State& st) {
  backend(st, [](AbstractCiphertext& c) { c.multiplyPlain(*setup().p); });
}
// The slot values are read once, outside the loop. Encoding happens inside the timed loop at c's
// own scale and level, so the plaintext matches the ciphertext it multiplies.
void BM_EngineMultiplyPlain(benchmark::State& st) {
  const std::vector<std::complex<double>>& v =
      dynamic_cast<const HelibCkksPlaintext&>(*setup().p).getPlaintext().getSlotRepr();
  engineOp(st, [&](engine::Ciphertext& c) {
    engine::Plaintext pt;
    ring().encoder->encode(v, c.scale(), c.level(), pt);
    ring().evaluator->multiplyPlain(c, pt);
    ring().evaluator->rescale(c);
  });
}

}  // namespace

// Each row pairs the backend benchmark with its engine twin, backend first.
int main(int argc, char** argv) {
  return tilecrypt::bench::runBackendEngineTable(argc, argv, "HELIB_CKKS preset 1", {
      {"Multiply", {BM_BackendMultiply, BM_EngineMultiply}},
      {"Rotate", {BM_BackendRotate, BM_EngineRotate}},
      {"Add", {BM_BackendAdd, BM_EngineAdd}},
      {"MultiplyPlain", {BM_BackendMultiplyPlain, BM_EngineMultiplyPlain}},
  });
}
