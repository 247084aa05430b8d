// HEaaN stand-in against the engine: mult (relinearized and rescaled),
// leftRotate, relinearize and rescale at N = 2^15 on the ST7 preset (eight
// levels, 51-bit scales, four temporary primes, two key-switching digits).
// Each stand-in operation runs through HomEvaluator, which writes a new
// output; its engine twin runs the engine's evaluator on a copy (copy not
// timed) with the same keys in the same run.
//
//   bench_heaan_ops [--threads=T] [google benchmark flags]
//
// --threads sets the OpenMP thread count (default 1).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ThreadsArg.h"
#include "platform/heaan/HEaaN.h"

using namespace tilecrypt;

namespace {

struct Setup
{
  heaan::Context ctx = heaan::makeContext(heaan::ParameterPreset::ST7);
  heaan::SecretKey sk{ctx};
  heaan::KeyPack pack{ctx};
  std::unique_ptr<heaan::HomEvaluator> ev;
  std::unique_ptr<heaan::Ciphertext> a, b, tensor, product;

  Setup()
  {
    heaan::KeyGenerator gen(ctx, sk, pack);
    gen.genEncKey();
    gen.genMultKey();
    gen.genLeftRotKey(1);
    ev = std::make_unique<heaan::HomEvaluator>(ctx, pack);
    heaan::Message m(heaan::getLogFullSlots(ctx));
    for (size_t i = 0; i < m.getSize(); ++i)
      m[i] = std::sin(0.1 * static_cast<double>(i));
    a = std::make_unique<heaan::Ciphertext>(ctx);
    b = std::make_unique<heaan::Ciphertext>(ctx);
    heaan::Encryptor(ctx).encrypt(m, pack, *a);
    heaan::Encryptor(ctx).encrypt(m, pack, *b);
    tensor = std::make_unique<heaan::Ciphertext>(ctx);
    ev->tensor(*a, *b, *tensor);
    product = std::make_unique<heaan::Ciphertext>(ctx);
    ev->multWithoutRescale(*a, *b, *product);
  }
};

Setup& setup()
{
  static Setup s;
  return s;
}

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
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& st) { fn(st, setup()); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  };
  reg("heaan.mult", [](benchmark::State& st, Setup& s) {
    heaan::Ciphertext out(s.ctx);
    for (auto _ : st)
      s.ev->mult(*s.a, *s.b, out);
  });
  reg("engine.multiplyRelinRescale", [](benchmark::State& st, Setup& s) {
    const engine::Evaluator& ev = s.ctx->evaluator();
    engineOp(st, s.a->inner(), [&](engine::Ciphertext& x) { ev.multiplyRelinRescale(x, s.b->inner(), s.pack.multKey); });
  });
  reg("heaan.leftRotate", [](benchmark::State& st, Setup& s) {
    heaan::Ciphertext out(s.ctx);
    for (auto _ : st)
      s.ev->leftRotate(*s.a, 1, out);
  });
  reg("engine.rotate", [](benchmark::State& st, Setup& s) {
    const engine::Evaluator& ev = s.ctx->evaluator();
    engineOp(st, s.a->inner(), [&](engine::Ciphertext& x) { ev.rotate(x, 1, s.pack.rotKeys); });
  });
  reg("heaan.relinearize", [](benchmark::State& st, Setup& s) {
    heaan::Ciphertext out(s.ctx);
    for (auto _ : st)
      s.ev->relinearize(*s.tensor, out);
  });
  reg("engine.relinearize", [](benchmark::State& st, Setup& s) {
    const engine::Evaluator& ev = s.ctx->evaluator();
    engineOp(st, s.tensor->inner(), [&](engine::Ciphertext& x) { ev.relinearize(x, s.pack.multKey); });
  });
  reg("heaan.rescale", [](benchmark::State& st, Setup& s) {
    for (auto _ : st) {
      st.PauseTiming();
      heaan::Ciphertext x = *s.product;
      st.ResumeTiming();
      s.ev->rescale(x);
    }
  });
  reg("engine.rescale", [](benchmark::State& st, Setup& s) {
    const engine::Evaluator& ev = s.ctx->evaluator();
    engineOp(st, s.product->inner(), [&](engine::Ciphertext& x) { ev.rescale(x); });
  });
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
