// PALISADE CKKS backend against the engine: relinearize, rotate, multiply
// (with relinearization and rescaling) and rescale at N = 2^15 with 17 data
// primes (depth 16, 40-bit scales, a 60-bit first prime, 128-bit security),
// with one prime per key-switching digit and with 6 digits. Each backend
// operation runs through PalisadeCkksCiphertext; its engine twin runs the
// engine's evaluator on the same crypto context and keys in the same run.
//
//   bench_palisade_ops [--threads=T] [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ThreadsArg.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/palisade/PalisadeCkksCiphertext.h"
#include "hebase/palisade/PalisadeCkksContext.h"

using namespace tilecrypt;

namespace {

struct Setup
{
  std::shared_ptr<PalisadeCkksContext> he;
  std::shared_ptr<AbstractCiphertext> a, b, product;
  std::shared_ptr<const engine::RelinKeys> relin;
  std::shared_ptr<const engine::GaloisKeys> galois;
};

// digits 0: one prime per digit.
Setup& setupFor(int digits)
{
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& slot = cache[digits];
  if (slot)
    return *slot;
  auto s = std::make_unique<Setup>();
  PalisadeCkksConfig conf;
  conf.multiplicativeDepth = 16;
  conf.scalingFactorBits = 40;
  conf.batchSize = 16384;
  conf.ringDimension = 32768;
  conf.securityLevel = palisade::HEStd_128_classic;
  conf.keySwitchTechnique = digits ? palisade::HYBRID : palisade::BV;
  conf.numLargeDigits = static_cast<uint32_t>(digits);
  conf.firstModulusBits = 60;
  conf.rotations = {1};
  s->he = std::make_shared<PalisadeCkksContext>();
  s->he->init(conf);
  auto enc = s->he->getEncoder();
  std::vector<double> values(16384);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = std::sin(0.1 * static_cast<double>(i));
  auto p = s->he->createAbstractPlain();
  enc->encode(*p, values, 16);
  s->a = s->he->createAbstractCipher();
  s->b = s->he->createAbstractCipher();
  enc->encrypt(*s->a, *p);
  enc->encrypt(*s->b, *p);
  s->product = s->a->doClone();
  s->product->multiplyRaw(*s->b);
  const std::string tag = s->he->getKeyTag();
  s->relin = palisade::CryptoContextImpl::GetEvalMultKeyVector(tag).front()->relinKeys();
  s->galois = palisade::CryptoContextImpl::GetEvalAutomorphismKeyMap(tag).begin()->second->galoisKeys();
  slot = std::move(s);
  return *slot;
}

const engine::Ciphertext& engineOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const PalisadeCkksCiphertext&>(c).getCiphertext()->ciphertext();
}

// The backend operation on a clone (sharing, as the backend does: the
// operation replaces the clone's handle).
template <class F>
void backend(benchmark::State& st, const std::shared_ptr<AbstractCiphertext>& src, F op)
{
  for (auto _ : st) {
    std::shared_ptr<AbstractCiphertext> x = src->doClone();
    op(*x);
  }
}

// The engine operation on a copy; copying is not timed.
template <class F>
void engineOp(benchmark::State& st, const engine::Ciphertext& src, F op)
{
  for (auto _ : st) {
    st.PauseTiming();
    engine::Ciphertext x = src;
    st.ResumeTiming();
    op(x);
  }
}

void registerAll()
{
  for (int digits : {0, 6}) {
    const std::string d = digits ? "6digits" : "1prime";
    auto reg = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark((name + "/" + d).c_str(), [digits, fn](benchmark::State& st) {
        fn(st, setupFor(digits));
      })->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    reg("palisade.relinearize", [](benchmark::State& st, Setup& s) {
      backend(st, s.product, [](AbstractCiphertext& x) { x.relinearize(); });
    });
    reg("engine.relinearize", [](benchmark::State& st, Setup& s) {
      const engine::Evaluator& ev = s.he->getCryptoContext()->evaluator();
      engineOp(st, engineOf(*s.product), [&](engine::Ciphertext& x) { ev.relinearize(x, *s.relin); });
    });
    reg("palisade.rotate", [](benchmark::State& st, Setup& s) {
      backend(st, s.a, [](AbstractCiphertext& x) { x.rotate(1); });
    });
    reg("engine.rotate", [](benchmark::State& st, Setup& s) {
      const engine::Evaluator& ev = s.he->getCryptoContext()->evaluator();
      engineOp(st, engineOf(*s.a), [&](engine::Ciphertext& x) { ev.rotate(x, 1, *s.galois); });
    });
    reg("palisade.multiply", [](benchmark::State& st, Setup& s) {
      backend(st, s.a, [&](AbstractCiphertext& x) { x.multiply(*s.b); });
    });
    reg("engine.multiply", [](benchmark::State& st, Setup& s) {
      const engine::Evaluator& ev = s.he->getCryptoContext()->evaluator();
      const engine::Ciphertext& b = engineOf(*s.b);
      engineOp(st, engineOf(*s.a), [&](engine::Ciphertext& x) { ev.multiplyRelinRescale(x, b, *s.relin); });
    });
    reg("palisade.rescaleRaw", [](benchmark::State& st, Setup& s) {
      backend(st, s.product, [](AbstractCiphertext& x) { x.rescaleRaw(); });
    });
    reg("engine.rescale", [](benchmark::State& st, Setup& s) {
      const engine::Evaluator& ev = s.he->getCryptoContext()->evaluator();
      engineOp(st, engineOf(*s.product), [&](engine::Ciphertext& x) { ev.rescale(x); });
    });
  }
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<char*> rest;
  tilecrypt::bench::applyThreadsArg(argc, argv, rest);
  registerAll();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
