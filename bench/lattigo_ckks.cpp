// Lattigo_CKKS backend against the engine underneath the Lattigo stand-in,
// on the preset "PN15QP880" (N = 2^15, 16384 slots, Q = 50 + 17 x 40 bits,
// P = 3 x 50 bits), in the same run: multiply (product, relinearization,
// rescale), rotate(1), add, multiplyPlain (product with an encoded
// plaintext, rescale), encodeEncrypt and decryptDecode (the backend makes a
// library encoder, encryptor or decryptor on every call) against the
// engine's operations doing the same work on a context of the same primes.
// Then eight ciphertexts squared by one thread and by eight threads (one
// evaluator each).
//
//   bench_lattigo_ckks [--threads=T] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BackendEngineTable.h"
#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoEncoder.h"
#include "hebase/lattigo/LattigoPlaintext.h"

using namespace tilecrypt;

namespace {

// count copies of bits, e.g. runs(17, 40) gives seventeen 40s.
std::vector<int> runs(int count, int bits)
{
  return std::vector<int>(static_cast<size_t>(count), bits);
}

// The backend's objects and the engine's objects, holding the same values, side by side.
struct Setup
{
  std::shared_ptr<LattigoContext> he;
  std::unique_ptr<LattigoCiphertext> a, b;
  std::unique_ptr<LattigoPlaintext> p;
  std::vector<double> values;
  // The engine with the preset's primes.
  engine::ContextPtr ctx;
  std::unique_ptr<engine::KeyGenerator> keygen;
  engine::RelinKeys relin;
  engine::GaloisKeys galois;
  std::unique_ptr<engine::CkksEncoder> encoder;
  std::unique_ptr<engine::Evaluator> eval;
  engine::Ciphertext ea, eb;
  engine::Plaintext ep;
};

Setup& setup()
{
  // Built on the first call; every later call returns the same Setup.
  static std::unique_ptr<Setup> s;
  if (s)
    return *s;
  s = std::make_unique<Setup>();
  // Rotation keys for step 1 only, the rotation the benchmarks use.
  HeConfigRequirement req = HeConfigRequirement::insecure(16384, 17, 40, 50);
  req.securityLevel = 128;
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  s->he = std::make_shared<LattigoContext>();
  s->he->init(req);
  s->values.resize(16384);
  // Values sin(0.01 i) lie in [-1, 1], well inside the 50 integer bits.
  for (size_t i = 0; i < s->values.size(); ++i)
    s->values[i] = std::sin(0.01 * static_cast<double>(i));
  LattigoEncoder enc(*s->he);
  s->p = std::make_unique<LattigoPlaintext>(*s->he);
  enc.encode(*s->p, s->values, s->he->getTopChainIndex());
  s->a = std::make_unique<LattigoCiphertext>(*s->he);
  s->b = std::make_unique<LattigoCiphertext>(*s->he);
  enc.encrypt(*s->a, *s->p);
  enc.encrypt(*s->b, *s->p);

  // Q is 50 then seventeen 40-bit primes, 18 in all, and P three 50-bit primes; N = 32768 gives
  // the same 16384 slots as the backend.
  std::vector<int> q{50};
  const std::vector<int> scaled = runs(17, 40);
  q.insert(q.end(), scaled.begin(), scaled.end());
  s->ctx = engine::CkksContext::create(engine::CkksParams::create(32768, q, {50, 50, 50}));
  s->keygen = std::make_unique<engine::KeyGenerator>(s->ctx);
  s->relin = s->keygen->createRelinKeys();
  s->galois = s->keygen->createGaloisKeysForSteps({1});
  s->encoder = std::make_unique<engine::CkksEncoder>(s->ctx);
  s->eval = std::make_unique<engine::Evaluator>(s->ctx);
  // A scale of 2^40 matches the 40-bit primes, so a rescale after a product brings the scale back
  // near 2^40.
  const double scale = std::ldexp(1.0, 40);
  s->encoder->encode(s->values, scale, s->ctx->topLevel(), s->ep);
  // The encryptor is needed only for ea and eb, so it stays local.
  engine::Encryptor encryptor(s->ctx, s->keygen->createPublicKey());
  encryptor.encrypt(s->ep, s->ea);
  encryptor.encrypt(s->ep, s->eb);
  return *s;
}

// The copy of a is made with timing paused, so each op starts from a fresh top-level ciphertext
// and repeated multiplications cannot exhaust the levels.
template <class F>
void backend(benchmark::State& st, F op)
{
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    LattigoCiphertext c(*s.a);
    st.ResumeTiming();
    op(c);
  }
}

// The engine counterpart of backend(): an untimed copy of ea per iteration.
template <class F>
void engineOp(benchmark::State& st, F op)
{
  Setup& s = setup();
  for (auto _ : st) {
    st.PauseTiming();
    engine::Ciphertext c = s.ea;
    st.ResumeTiming();
    op(c);
  }
}

void BM_BackendMultiply(benchmark::State& st)
{
  backend(st, [](LattigoCiphertext& c) { c.multiply(*setup().b); });
}
void BM_EngineMultiply(benchmark::State& st)
{
  engineOp(st, [](engine::Ciphertext& c) {
    Setup& s = setup();
    s.eval->multiply(c, s.eb);
    s.eval->relinearize(c, s.relin);
    s.eval->rescale(c);
  });
}
void BM_BackendRotate(benchmark::State& st)
{
  backend(st, [](LattigoCiphertext& c) { c.rotate(1); });
}
void BM_EngineRotate(benchmark::State& st)
{
  // setup() inside the lambda only returns the existing Setup after the first call.
  engineOp(st, [](engine::Ciphertext& c) { setup().eval->rotate(c, 1, setup().galois); });
}
void BM_BackendAdd(benchmark::State& st)
{
  backend(st, [](LattigoCiphertext& c) { c.add(*setup().b); });
}
void BM_EngineAdd(benchmark::State& st)
{
  engineOp(st, [](engine::Ciphertext& c) { setup().eval->add(c, setup().eb); });
}
void BM_BackendMultiplyPlain(benchmark::State& st)
{
  backend(st, [](LattigoCiphertext& c) { c.multiplyPlain(*setup().p); });
}
void BM_EngineMultiplyPlain(benchmark::State& st)
{
  engineOp(st, [](engine::Ciphertext& c) {
    setup().eval->multiplyPlain(c, setup().ep);
    setup().eval->rescale(c);
  });
}
void BM_BackendEncodeEncrypt(benchmark::State& st)
{
  Setup& s = setup();
  for (auto _ : st) {
    // Both the ciphertext and the encoder are made inside the loop, so their construction is part
    // of each timing.
    LattigoCiphertext c(*s.he);
    LattigoEncoder(*s.he).encodeEncrypt(c, s.values, s.he->getTopChainIndex());
    benchmark::DoNotOptimize(c);
  }
}
void BM_EngineEncodeEncrypt(benchmark::State& st)
{
  Setup& s = setup();
  // The public key is made once, untimed; the Encryptor itself is built per iteration, like the
  // backend's.
  const engine::PublicKey pk = s.keygen->createPublicKey();
  for (auto _ : st) {
    engine::Plaintext pt;
    s.encoder->encode(s.values, std::ldexp(1.0, 40), s.ctx->topLevel(), pt);
    engine::Ciphertext c;
    engine::Encryptor(s.ctx, pk).encrypt(pt, c);
    benchmark::DoNotOptimize(c);
  }
}
void BM_BackendDecryptDecode(benchmark::State& st)
{
  Setup& s = setup();
  for (auto _ : st)
    benchmark::DoNotOptimize(LattigoEncoder(*s.he).decryptDecodeDouble(*s.a));
}
void BM_EngineDecryptDecode(benchmark::State& st)
{
  Setup& s = setup();
  for (auto _ : st) {
    engine::Plaintext pt;
    engine::Decryptor(s.ctx, s.keygen->secretKey()).decrypt(s.ea, pt);
    std::vector<double> out;
    s.encoder->decode(pt, out);
    benchmark::DoNotOptimize(out);
  }
}

// CPU time of the whole process, summed over all threads, unlike the wall clock.
double cpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds to square eight ciphertexts on `threads` threads (one evaluator
// each, no OpenMP inside); cpu receives the process CPU seconds spent.
double squareEight(int threads, double* cpu = nullptr)
{
  Setup& s = setup();
  // Thread t squares indices t, t + T, ...: with 3 threads, thread 0 gets 0, 3, 6, thread 1 gets
  // 1, 4, 7 and thread 2 gets 2, 5, so each ciphertext is touched by one thread.
  std::vector<LattigoCiphertext> cts(8, *s.a);
  const double c0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // One OpenMP thread inside each worker, so all parallelism comes from the std::threads.
      omp_set_num_threads(1);
      for (size_t i = static_cast<size_t>(t); i < cts.size(); i += static_cast<size_t>(threads))
        cts[i].square();
    });
  for (auto& th : pool)
    th.join();
  // cpu is optional; the wall time includes starting and joining the threads.
  if (cpu)
    *cpu = cpuSeconds() - c0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same with the engine's evaluator directly.
double engineSquareEight(int threads, double* cpu)
{
  Setup& s = setup();
  std::vector<engine::Ciphertext> cts(8, s.ea);
  const double c0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      omp_set_num_threads(1);
      for (size_t i = static_cast<size_t>(t); i < cts.size(); i += static_cast<size_t>(threads)) {
        // Squaring in place: the ciphertext times itself, then relinearized and rescaled.
        s.eval->multiply(cts[i], cts[i]);
        s.eval->relinearize(cts[i], s.relin);
        s.eval->rescale(cts[i]);
      }
    });
  for (auto& th : pool)
    th.join();
  *cpu = cpuSeconds() - c0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
  // The table's pairs run first; rc is kept and returned at the end, so the squaring results print
  // either way.
  const int rc = tilecrypt::bench::runBackendEngineTable(
    argc, argv, "Lattigo_CKKS PN15QP880 (N = 2^15)",
    {{"Multiply", {BM_BackendMultiply, BM_EngineMultiply}},
     {"Rotate", {BM_BackendRotate, BM_EngineRotate}},
     {"Add", {BM_BackendAdd, BM_EngineAdd}},
     {"MultiplyPlain", {BM_BackendMultiplyPlain, BM_EngineMultiplyPlain}},
     {"EncodeEncrypt", {BM_BackendEncodeEncrypt, BM_EngineEncodeEncrypt}},
     {"DecryptDecode", {BM_BackendDecryptDecode, BM_EngineDecryptDecode}}});
  omp_set_num_threads(1);
  // An untimed run whose results are discarded, so the timed runs do not pay for first use.
  squareEight(1);  // warm up: the threads' evaluators
  double cpuOne = 0, cpuEight = 0;
  // Speed-up is the one-thread time over the eight-thread time, e.g. 2.0 s and 0.5 s give 4.00.
  const double one = squareEight(1, &cpuOne), eight = squareEight(8, &cpuEight);
  // CPU over wall time is the parallelism the threads got from the machine.
  std::printf("\neight ciphertexts squared: 1 thread %.3f s (cpu %.3f s), 8 threads %.3f s (cpu %.3f s), "
              "speed-up %.2f\n",
              one, cpuOne, eight, cpuEight, one / eight);
  // cpuOne and cpuEight are reused and overwritten by the engine runs.
  const double eOne = engineSquareEight(1, &cpuOne), eEight = engineSquareEight(8, &cpuEight);
  std::printf("the engine alone: 1 thread %.3f s (cpu %.3f s), 8 threads %.3f s (cpu %.3f s), speed-up %.2f\n", eOne,
              cpuOne, eEight, cpuEight, eOne / eEight);
  return rc;
}
