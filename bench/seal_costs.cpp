// Cost of the SEAL backend's operations for its cost model: every operation
// the operation statistics count, at every supported slot count and chain
// index, measured through the backend's own ciphertexts, plaintexts and
// encoder. Benchmark names are the cost-model keys without the "time."
// prefix: <operation>/<slots>/<chain index>.
//
//   bench_seal_costs [--slots=512,1024,...] [--sizes-out=FILE]
//                    [--bootstrap-out=FILE] [google benchmark flags]
//
// --sizes-out writes the serialized sizes (ciphertext and plaintext tiles,
// one rotation key and a context with its public and relinearisation keys but
// no rotation keys, per slot count and chain index) as JSON lines "key value".
// --bootstrap-out writes, for every slot count and multiplication depth at
// which a bootstrappable 128-bit requirement of the same precision is
// feasible, the sizes of its context with the default rotations
// ("contextBsDefaultRot"), without rotation keys ("contextBs") and of one
// rotation key ("rotationKeyBs"), keyed by the depth, and the microseconds
// of one bootstrapping ("time.bootstrap", the faster of two), keyed by the
// chain index it returns to (its set-up computed first, not timed). The set-up files go
// under TILECRYPT_OUTPUT_DIR.
// The program runs on one OpenMP thread unless OMP_NUM_THREADS says more.

#include <benchmark/benchmark.h>

#include <chrono>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;

namespace {

constexpr int FRACTIONAL_BITS = 30;
constexpr int INTEGER_BITS = 10;

// The deepest chain measured for a slot count: what a 128-bit context of 30
// fractional and 10 integer bits allows, and at least 2.
int maxDepth(int slots)
{
  SealCkksContext probe;
  int bound = probe.getMaxPolyModulusLength(128, 2 * slots);
  int depth = (bound - 2 * INTEGER_BITS) / FRACTIONAL_BITS - 2;
  return std::max(depth, 2);
}

struct Setup
{
  std::shared_ptr<SealCkksContext> he;
  std::shared_ptr<AbstractEncoder> enc;
  std::vector<double> values;
  // By chain index.
  std::vector<std::shared_ptr<AbstractPlaintext>> plain;
  // An integer at scale 1 and chain index 0: how an integer multiplies a
  // ciphertext there, the default scale leaving no room for the product.
  std::shared_ptr<AbstractPlaintext> integerAtZero;
  std::vector<std::shared_ptr<AbstractCiphertext>> a, b, product;
  std::vector<std::string> savedCipher, savedPlain;
};

Setup& setupFor(int slots)
{
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& slot = cache[slots];
  if (slot)
    return *slot;
  auto s = std::make_unique<Setup>();
  int depth = maxDepth(slots);
  HeConfigRequirement req =
    HeConfigRequirement::insecure(slots, depth, FRACTIONAL_BITS, INTEGER_BITS);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_TRUE;
  s->he = std::make_shared<SealCkksContext>();
  s->he->init(req);
  s->enc = s->he->getEncoder();
  s->values.resize(slots);
  for (int i = 0; i < slots; ++i)
    s->values[i] = std::sin(0.1 * i);
  for (int c = 0; c <= depth; ++c) {
    auto p = s->he->createAbstractPlain();
    s->enc->encode(*p, s->values, c);
    auto a = s->he->createAbstractCipher();
    auto b = s->he->createAbstractCipher();
    s->enc->encrypt(*a, *p);
    s->enc->encrypt(*b, *p);
    std::shared_ptr<AbstractCiphertext> prod = a->doClone();
    if (c > 0) {
      prod->multiplyRaw(*b);
    } else {
      // The product scale does not fit at chain index 0; a three-polynomial
      // ciphertext for relinearisation comes from a scale-1 operand.
      auto one = s->he->createAbstractCipher();
      auto e1 = s->he->getEncoder();
      e1->setDefaultScale(1.0);
      e1->encodeEncrypt(*one, 1, 0);
      prod->multiplyRaw(*one);
      s->integerAtZero = s->he->createAbstractPlain();
      e1->encode(*s->integerAtZero, 7, 0);
    }
    std::ostringstream cs, ps;
    a->save(cs);
    p->save(ps);
    s->plain.push_back(p);
    s->a.push_back(a);
    s->b.push_back(b);
    s->product.push_back(prod);
    s->savedCipher.push_back(cs.str());
    s->savedPlain.push_back(ps.str());
  }
  slot = std::move(s);
  return *slot;
}

using Op = void (*)(benchmark::State&, Setup&, int);

// Runs body on a fresh copy of the chain index's first ciphertext; copying
// is not timed.
template <class F>
void onCopy(benchmark::State& st, Setup& s, int c, F body)
{
  for (auto _ : st) {
    st.PauseTiming();
    std::shared_ptr<AbstractCiphertext> x = s.a[c]->doClone();
    st.ResumeTiming();
    body(*x);
  }
}

const std::vector<std::pair<std::string, Op>>& operations()
{
  static const std::vector<std::pair<std::string, Op>> ops = {
    {"encode",
     [](benchmark::State& st, Setup& s, int c) {
       auto p = s.he->createAbstractPlain();
       for (auto _ : st)
         s.enc->encode(*p, s.values, c);
     }},
    {"encrypt",
     [](benchmark::State& st, Setup& s, int c) {
       auto x = s.he->createAbstractCipher();
       for (auto _ : st)
         s.enc->encrypt(*x, *s.plain[c]);
     }},
    {"decodeDouble",
     [](benchmark::State& st, Setup& s, int c) {
       for (auto _ : st)
         benchmark::DoNotOptimize(s.enc->decodeDouble(*s.plain[c]));
     }},
    {"decrypt",
     [](benchmark::State& st, Setup& s, int c) {
       auto p = s.he->createAbstractPlain();
       for (auto _ : st)
         s.enc->decrypt(*p, *s.a[c]);
     }},
    {"cCopy",
     [](benchmark::State& st, Setup& s, int c) {
       for (auto _ : st)
         benchmark::DoNotOptimize(s.a[c]->doClone());
     }},
    {"addRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.addRaw(*s.b[c]); });
     }},
    {"subRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.subRaw(*s.b[c]); });
     }},
    {"addPlainRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.addPlainRaw(*s.plain[c]); });
     }},
    {"subPlainRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.subPlainRaw(*s.plain[c]); });
     }},
    {"negate",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.negate(); });
     }},
    {"relinearize",
     [](benchmark::State& st, Setup& s, int c) {
       for (auto _ : st) {
         st.PauseTiming();
         std::shared_ptr<AbstractCiphertext> x = s.product[c]->doClone();
         st.ResumeTiming();
         x->relinearize();
       }
     }},
    {"rotate",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.rotate(1); });
     }},
    {"multiplyRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.multiplyRaw(*s.b[c]); });
     }},
    {"multiplyPlainRaw",
     [](benchmark::State& st, Setup& s, int c) {
       const AbstractPlaintext& p = c > 0 ? *s.plain[c] : *s.integerAtZero;
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.multiplyPlainRaw(p); });
     }},
    {"squareRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.squareRaw(); });
     }},
    {"rescaleRaw",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.rescaleRaw(); });
     }},
    {"conjugate",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.conjugate(); });
     }},
    {"multiplyImaginaryUnit",
     [](benchmark::State& st, Setup& s, int c) {
       onCopy(st, s, c, [&](AbstractCiphertext& x) { x.multiplyImaginaryUnit(); });
     }},
    {"cSave",
     [](benchmark::State& st, Setup& s, int c) {
       for (auto _ : st) {
         std::ostringstream out;
         s.a[c]->save(out);
       }
     }},
    {"cLoad",
     [](benchmark::State& st, Setup& s, int c) {
       auto x = s.he->createAbstractCipher();
       for (auto _ : st) {
         std::istringstream in(s.savedCipher[c]);
         x->load(in);
       }
     }},
    {"pSave",
     [](benchmark::State& st, Setup& s, int c) {
       for (auto _ : st) {
         std::ostringstream out;
         s.plain[c]->save(out);
       }
     }},
    {"pLoad",
     [](benchmark::State& st, Setup& s, int c) {
       auto p = s.he->createAbstractPlain();
       for (auto _ : st) {
         std::istringstream in(s.savedPlain[c]);
         p->load(in);
       }
     }},
  };
  return ops;
}

// Operations that drop a level or need a product scale above the scale.
// multiplyPlainRaw is measured at chain index 0 with the scale-1 integer
// plaintext; multiplying by the imaginary unit rescales, so it needs a level.
bool needsLevel(const std::string& op)
{
  return op == "rescaleRaw" || op == "multiplyRaw" || op == "squareRaw" ||
         op == "multiplyImaginaryUnit";
}

void writeSizes(const std::vector<int>& slotCounts, const std::string& path)
{
  std::ofstream out(path);
  for (int slots : slotCounts) {
    Setup& s = setupFor(slots);
    int depth = s.he->getTopChainIndex();
    // One rotation key of a context whose top chain index is c has c + 1
    // digits of c + 2 primes; scale the measured key of the deepest chain.
    std::ostringstream keys;
    s.he->getGalKeys().save(keys, seal::compr_mode_type::none);
    double oneKey = static_cast<double>(keys.str().size()) / s.he->getGalKeys().size();
    double full = static_cast<double>(depth + 1) * (depth + 2);
    for (int c = 0; c <= depth; ++c) {
      double ratio = static_cast<double>(c + 1) * (c + 2) / full;
      long long rotationKey = static_cast<long long>(std::llround(oneKey * ratio));
      out << "size.ctile." << slots << "." << c << " " << s.savedCipher[c].size() << "\n";
      out << "size.ptile." << slots << "." << c << " " << s.savedPlain[c].size() << "\n";
      out << "size.rotationKey." << slots << "." << c << " " << rotationKey << "\n";
      // The saved context of depth c without rotation keys (parameters,
      // public and relinearisation keys). The optimizer adds one rotation
      // key per key a requirement asks for.
      HeConfigRequirement bare = HeConfigRequirement::insecure(slots, c, FRACTIONAL_BITS, INTEGER_BITS);
      bare.publicFunctions.rotate = NO_ROTATIONS;
      SealCkksContext context;
      context.init(bare);
      std::ostringstream saved;
      context.save(saved);
      out << "size.context." << slots << "." << c << " " << saved.str().size() << "\n";
    }
  }
}

long long savedSize(const std::function<void(std::ostream&)>& save)
{
  std::ostringstream out(std::ios::binary);
  save(out);
  return static_cast<long long>(out.str().size());
}

void writeBootstrap(const std::vector<int>& slotCounts, const std::string& path)
{
  std::ofstream out(path);
  for (int slots : slotCounts) {
    SealCkksContext probe;
    for (int depth = 1; depth <= 64; ++depth) {
      HeConfigRequirement req(slots, depth, FRACTIONAL_BITS, INTEGER_BITS, 128);
      req.bootstrappable = true;
      req.bootstrapConfig = BootstrapConfig();
      req.publicFunctions.rotate = DEFAULT_ROTATIONS;
      if (!probe.isConfigRequirementFeasible(req))
        continue;
      SealCkksContext he;
      he.init(req);
      const long long galois = savedSize([&](std::ostream& o) {
        he.getGalKeys().save(o, seal::compr_mode_type::none);
      });
      const long long rotationKey = galois / static_cast<long long>(he.getGalKeys().size());
      const long long others =
        savedSize([&](std::ostream& o) { he.getRelinKeys().save(o, seal::compr_mode_type::none); }) +
        savedSize([&](std::ostream& o) {
          he.getEncapsulationKeys().save(o, seal::compr_mode_type::none);
        });
      Encoder enc(he);
      std::vector<double> values(static_cast<size_t>(slots));
      for (int i = 0; i < slots; ++i)
        values[static_cast<size_t>(i)] = std::sin(0.1 * i);
      CTile c(he);
      enc.encodeEncrypt(c, values, he.getTopChainIndex());
      // The public key: two polynomials at the top, as a ciphertext.
      const long long publicKey = savedSize([&](std::ostream& o) { c.save(o); });
      const std::string tail = "." + std::to_string(slots) + "." + std::to_string(depth);
      out << "size.contextBsDefaultRot" << tail << " " << others + publicKey + galois << "\n";
      out << "size.contextBs" << tail << " " << others + publicKey << "\n";
      out << "size.rotationKeyBs" << tail << " " << rotationKey << "\n";
      CTile warm(he);
      enc.encodeEncrypt(warm, values, 0);
      warm.bootstrap();  // computes or loads the set-up
      // The faster of two runs: a busy machine only slows runs down.
      double us = 0;
      CTile timed(he);
      for (int run = 0; run < 2; ++run) {
        enc.encodeEncrypt(timed, values, 0);
        const auto t0 = std::chrono::steady_clock::now();
        timed.bootstrap();
        const double t =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        us = run == 0 ? t : std::min(us, t);
      }
      out << "time.bootstrap." << slots << "." << timed.getChainIndex() << " "
          << std::max(1LL, std::llround(us)) << "\n";
      out.flush();
      std::cerr << "bootstrap " << slots << " slots, depth " << depth << ": "
                << us / 1e6 << " s" << std::endl;
    }
  }
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<int> slotCounts = {512, 1024, 2048, 4096, 8192, 16384};
  std::string sizesOut, bootstrapOut;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--slots=", 8) == 0) {
      slotCounts.clear();
      std::stringstream list(argv[i] + 8);
      std::string item;
      while (std::getline(list, item, ','))
        slotCounts.push_back(std::stoi(item));
    } else if (std::strncmp(argv[i], "--sizes-out=", 12) == 0) {
      sizesOut = argv[i] + 12;
    } else if (std::strncmp(argv[i], "--bootstrap-out=", 16) == 0) {
      bootstrapOut = argv[i] + 16;
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (int slots : slotCounts) {
    int depth = maxDepth(slots);
    for (const auto& [name, op] : operations()) {
      for (int c = needsLevel(name) ? 1 : 0; c <= depth; ++c) {
        std::string bm = name + "/" + std::to_string(slots) + "/" + std::to_string(c);
        Op f = op;
        benchmark::RegisterBenchmark(bm.c_str(), [f, slots, c](benchmark::State& st) {
          f(st, setupFor(slots), c);
        })->Unit(benchmark::kMicrosecond);
      }
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (!sizesOut.empty())
    writeSizes(slotCounts, sizesOut);
  if (!bootstrapOut.empty())
    writeBootstrap(slotCounts, bootstrapOut);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
