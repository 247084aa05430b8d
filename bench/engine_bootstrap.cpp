// The engine's own CKKS bootstrapping at full slots, end to end: key
// generation (relinearization, the plan's rotations with conjugation, the
// encapsulation keys), the boot constants, and bootstrapping of a ciphertext
// whose slots are uniform in [-1, 1] (median of --runs) on one thread and on
// all threads, and with --seeded on one thread with keys that keep their
// uniform halves as seeds (expanded on every use). Prints times, the largest error, key bytes (full
// and seeded), constant bytes and the peak resident memory.
//
//   bench_engine_bootstrap [--logn=16] [--order=raise|stc] [--packing=complex|real] [--runs=1] [--seeded]
//
// Parameters (128-bit security by the standard's bound) are given below;
// messages are encoded at the user levels' scale.

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/Bootstrapper.h"
#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/KeyGenerator.h"
#include "engine/ModulusRaiser.h"

using namespace tilecrypt::engine;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double keyBytes(const KeySwitchKey& k) { return 8.0 * static_cast<double>(k.wordCount()); }

double peakGiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int logn = 16, runs = 1;
  bool raiseFirst = true, real = false, seeded = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--logn=", 7) == 0) logn = std::atoi(argv[i] + 7);
    if (std::strcmp(argv[i], "--order=stc") == 0) raiseFirst = false;
    if (std::strcmp(argv[i], "--packing=real") == 0) real = true;
    if (std::strcmp(argv[i], "--seeded") == 0) seeded = true;
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  if (logn != 15 && logn != 16) {
    std::printf("--logn must be 15 or 16\n");
    return 1;
  }
  if (logn == 15 && !raiseFirst) {
    std::printf("N = 2^15 runs ModRaise first only\n");
    return 1;
  }
  const size_t n = size_t{1} << logn;
  // N = 2^16: q_0 60 bits, 5 user levels of 50 bits, 58-bit stage primes
  // (CoeffToSlot 4, EvalMod 10, SlotToCoeff 4), seven 59-bit special primes
  // (log QP about 1767). N = 2^15 (h = 32 as Lattigo's row 8): q_0 52 bits,
  // one user level of 42 bits, 50-bit stage primes (2, 9, 2), two 60-bit
  // special primes (log QP about 864). SlotToCoeff first runs SlotToCoeff on
  // the user levels, so its chain is shorter by those stage primes.
  const bool big = logn == 16;
  const size_t out = big ? 5 : 1;
  const int firstBits = big ? 60 : 52, scaleBits = big ? 50 : 42, bootBits = big ? 58 : 50;
  const size_t cts = big ? 4 : 2, evalMod = big ? 10 : 9, stc = raiseFirst ? (big ? 4 : 2) : 0;
  const std::vector<int> specialBits = big ? std::vector<int>(7, 59) : std::vector<int>(2, 60);
  const size_t special = specialBits.size();
  const size_t bootLevels = cts + evalMod + stc;
  const int threads = omp_get_max_threads();
  const CkksParams params =
      createBootstrapParams(n, firstBits, scaleBits, out, bootLevels, bootBits, specialBits, 0, 128);
  ContextPtr ctx = CkksContext::create(params);
  BootstrapOptions o;
  o.order = raiseFirst ? BootstrapOrder::ModRaiseFirst : BootstrapOrder::SlotToCoeffFirst;
  o.outputLevel = out;
  o.coeffToSlotLevels = cts;
  if (!big) o.hammingWeight = 32;
  if (raiseFirst) o.slotToCoeffLevels = stc;
  const BootstrapPlan plan(*ctx, o);
  std::printf("N = 2^%d, %zu slots, log QP = %.0f, %zu data + %zu special primes, dnum %zu, order %s, %s input\n", logn,
              ctx->slotCount(), params.totalModulusBits(), params.dataModuli.size(), special, ctx->dnum(),
              raiseFirst ? "ModRaise first" : "SlotToCoeff first", real ? "real" : "complex");
  std::printf("plan: CoeffToSlot %zu, EvalMod %zu (degree %zu, %zu double angles, K %zu, h %zu), SlotToCoeff %zu; "
              "output level %zu, %zu rotation keys\n",
              plan.coeffToSlotLevels(), plan.evalModLevels(), plan.polynomialDegree(), plan.doubleAngles(),
              plan.rangeBound(), plan.hammingWeight(), plan.slotToCoeffLevels(), plan.outputLevel(),
              plan.rotationSteps().size());

  auto t0 = std::chrono::steady_clock::now();
  KeyGenerator keygen(ctx);
  const RelinKeys relin = keygen.createRelinKeys();
  const GaloisKeys galois = keygen.createGaloisKeysForSteps(plan.rotationSteps(), true);
  Seed seed{};
  seed[0] = 1;
  const EncapsulationKeys encapsulation = ModulusRaiser(ctx).createKeys(keygen.secretKey(), seed, plan.hammingWeight());
  const double keygenSeconds = secondsSince(t0);
  double keys = keyBytes(relin.key()) + keyBytes(encapsulation.toSparse()) + keyBytes(encapsulation.fromSparse());
  for (uint32_t g : galois.elements()) keys += keyBytes(galois.key(g));

  t0 = std::chrono::steady_clock::now();
  const Bootstrapper boot(ctx, plan);
  const double constantsSeconds = secondsSince(t0);

  CkksEncoder encoder(ctx);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(-1, 1);
  std::vector<std::complex<double>> v(ctx->slotCount());
  for (auto& x : v) x = real ? std::complex<double>(uni(rng), 0) : std::complex<double>(uni(rng), uni(rng));
  const double scale = std::ldexp(1.0, scaleBits);
  Plaintext pt;
  encoder.encode(v, scale, plan.minInputLevel(false), pt);
  Ciphertext input;
  Encryptor(ctx, keygen.secretKey()).encryptSymmetric(pt, input);
  const BootstrapKeys bk{&relin, &galois, &encapsulation};
  const BootstrapPacking packing = real ? BootstrapPacking::Real : BootstrapPacking::Complex;

  // Keys holding their uniform halves as seeds (half of every key).
  const double fullKeys = keys;
  const double compactKeys = keys / 2;
  RelinKeys relinCompact;
  GaloisKeys galoisCompact;
  EncapsulationKeys encCompact;
  if (seeded) {
    relinCompact = relin;
    relinCompact.key().dropUniform(*ctx);
    galoisCompact = galois;
    galoisCompact.dropUniform(*ctx);
    encCompact = encapsulation;
    encCompact.fromSparse().dropUniform(*ctx);
  }
  const BootstrapKeys compact{&relinCompact, &galoisCompact, &encCompact};
  double seconds[3] = {0, 0, 0};
  double maxErr = 0;
  for (int pass = 0; pass < (seeded ? 3 : 2); ++pass) {
    omp_set_num_threads(pass == 1 ? threads : 1);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      Ciphertext ct = input;
      t0 = std::chrono::steady_clock::now();
      boot.bootstrap(ct, pass < 2 ? bk : compact, packing);
      times.push_back(secondsSince(t0));
      Plaintext dec;
      Decryptor(ctx, keygen.secretKey()).decrypt(ct, dec);
      std::vector<std::complex<double>> got;
      encoder.decode(dec, got);
      for (size_t i = 0; i < v.size(); ++i) maxErr = std::max(maxErr, std::abs(got[i] - v[i]));
    }
    std::sort(times.begin(), times.end());
    seconds[pass] = times[times.size() / 2];
  }
  std::printf("| N | order | input | boot, 1 thread (s) | boot, %d threads (s) | boot, seeded keys, 1 thread (s) | "
              "max error | keygen (s) | keys (GiB) | seeded keys (GiB) | constants (GiB, %.1f s) | peak (GiB) |\n",
              threads, constantsSeconds);
  std::printf("| 2^%d | %s | %s | %.1f | %.1f | %s | 2^%.1f | %.1f | %.2f | %.2f | %.2f | %.2f |\n", logn,
              raiseFirst ? "ModRaise first" : "SlotToCoeff first", real ? "real" : "complex", seconds[0], seconds[1],
              seeded ? std::to_string(seconds[2]).c_str() : "-", std::log2(maxErr), keygenSeconds,
              fullKeys / std::ldexp(1.0, 30), compactKeys / std::ldexp(1.0, 30),
              static_cast<double>(boot.constantsBytes()) / std::ldexp(1.0, 30), peakGiB());
  return 0;
}
