/*
 * Keeps, per operation type and chain index, the median wall time in seconds of one backend
 * operation on one context, measured lazily and cached. The estimate step walks every counted
 * operation type and chain index of a RunStats and asks the cache for each nonzero count, so only
 * operations a run actually used get timed. Each timing builds its own plaintext and ciphertexts
 * at the requested chain index. runWithSlots pulls --slots=N out of argv before handing the rest
 * to Google Benchmark, so numSlots is set before any benchmark body reads it.
 */
#ifndef BENCH_OPERATIONCOSTS_H
#define BENCH_OPERATIONCOSTS_H

// Cost estimates for benchmarks: the operation counts of a run on the
// tracking (mockup) context, each times the median time of that operation
// at its chain index on a given context, summed. Also the main of the
// benchmarks that take --slots=N.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "hebase/mockup/RunStats.h"

namespace tilecrypt::bench {

/// Median wall times (seconds) of single backend operations of one context,
/// measured on one thread when first asked for and kept.
class OperationCosts
{
public:
  // Only a reference is kept, so the context must outlive this object and every later call to of
  // or estimate.
  explicit OperationCosts(const HeContext& he) : he(he) {}

  // On a cache miss the OpenMP thread count is forced to 1 for the measurement and then restored,
  // so a model asked from a multi-threaded benchmark still stores one-thread times. For example, a
  // first of(ROTATE, 3) times rotations, and any later call with the same pair returns the stored
  // value.
  double of(RunStats::OperationType op, int c)
  {
    auto key = std::make_pair(static_cast<int>(op), c);
    auto it = cache.find(key);
    if (it != cache.end())
      return it->second;
    const int prev = omp_get_max_threads();
    omp_set_num_threads(1);
    const double t = measure(op, c);
    omp_set_num_threads(prev);
    cache[key] = t;
    return t;
  }

  /// Sum over the counted operations (decryption and decoding left out) of
  /// count times median time. Bootstraps are added to bootstraps when given
  /// and priced only when priceBootstraps is set (the context must bootstrap).
  double estimate(const RunStats& rs,
                  int topChainIndex,
                  int* bootstraps = nullptr,
                  bool priceBootstraps = false)
  {
    double sum = 0;
    for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
      const auto type = static_cast<RunStats::OperationType>(op);
      if (type == RunStats::DECODE_DOUBLE || type == RunStats::DECRYPT)
        continue;
      // Bootstraps are priced at key 0, because measure prepares its own ciphertext at the
      // context's bootstrapping chain index whatever c is. The count used is the total over all
      // chain indexes.
      if (type == RunStats::BOOTSTRAP || type == RunStats::BOOTSTRAP_REAL) {
        if (bootstraps != nullptr)
          *bootstraps += rs.getOperationCount(type);
        if (priceBootstraps && rs.getOperationCount(type) > 0)
          sum += rs.getOperationCount(type) * of(type, 0);
        continue;
      }
      // Counts at chain indexes above topChainIndex are not added.
      for (int c = 0; c <= topChainIndex; ++c) {
        const int n = rs.getOperationCount(type, c);
        if (n > 0)
          sum += n * of(type, c);
      }
    }
    return sum;
  }

private:
  // With an even sample count this picks the upper middle value, e.g. 4 samples give t[2].
  static double median(std::vector<double> t)
  {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  double measure(RunStats::OperationType op, int c)
  {
    auto enc = he.getEncoder();
    std::vector<double> values(he.slotCount());
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = (i % 3) * 0.25;
    auto p = he.createAbstractPlain();
    enc->encode(*p, values, c);
    auto a = he.createAbstractCipher();
    auto b = he.createAbstractCipher();
    enc->encrypt(*a, *p);
    enc->encrypt(*b, *p);
    std::shared_ptr<AbstractCiphertext> prod = a->doClone();
    // At c == 0 prod stays an unmultiplied copy of a, so RELINEARIZE at index 0 times
    // relinearizing a fresh ciphertext.
    if (c > 0)
      prod->multiplyRaw(*b);
    std::ostringstream saved;
    a->save(saved);
    std::function<void()> body;
    std::shared_ptr<AbstractCiphertext> x;
    // fresh runs untimed before every body, so in-place operations start each round from a new
    // copy of a instead of the previous round's result.
    std::function<void()> fresh = [&] { x = a->doClone(); };
    switch (op) {
    case RunStats::ENCODE: body = [&] { enc->encode(*p, values, c); }; break;
    case RunStats::ENCRYPT: body = [&] { enc->encrypt(*x, *p); }; break;
    case RunStats::C_COPY: body = [&] { benchmark::DoNotOptimize(a->doClone()); }; break;
    case RunStats::ADD_RAW: body = [&] { x->addRaw(*b); }; break;
    case RunStats::SUB_RAW: body = [&] { x->subRaw(*b); }; break;
    case RunStats::ADD_PLAIN_RAW: body = [&] { x->addPlainRaw(*p); }; break;
    case RunStats::SUB_PLAIN_RAW: body = [&] { x->subPlainRaw(*p); }; break;
    case RunStats::NEGATE: body = [&] { x->negate(); }; break;
    case RunStats::ROTATE: body = [&] { x->rotate(1); }; break;
    case RunStats::MULTIPLY_RAW: body = [&] { x->multiplyRaw(*b); }; break;
    case RunStats::MULTIPLY_PLAIN_RAW: body = [&] { x->multiplyPlainRaw(*p); }; break;
    case RunStats::SQUARE_RAW: body = [&] { x->squareRaw(); }; break;
    case RunStats::RELINEARIZE:
      // Relinearization needs the raw product as input, so each round clones prod instead of a.
      fresh = [&] { x = prod->doClone(); };
      body = [&] { x->relinearize(); };
      break;
    case RunStats::RESCALE_RAW: body = [&] { x->rescaleRaw(); }; break;
    case RunStats::C_SAVE:
      body = [&] {
        std::ostringstream out;
        a->save(out);
      };
      break;
    case RunStats::C_LOAD:
      body = [&] {
        std::istringstream in(saved.str());
        x->load(in);
      };
      break;
    case RunStats::BOOTSTRAP:
    case RunStats::BOOTSTRAP_REAL: {
      CTile t(he);
      Encoder(he).encodeEncrypt(t, values, he.getMinChainIndexForBootstrapping());
      CTile u(t);
      auto y = std::make_shared<CTile>(t);
      // Both y and u are reset from t before each round, so every bootstrap starts from the same
      // input.
      fresh = [&, y] { *y = t; u = t; };
      body = [&, y] {
        if (op == RunStats::BOOTSTRAP)
          y->bootstrap();
        else
          he.getBootstrapEvaluator().bootstrapReal(*y, u);
      };
      // Timed inside the case because t and u, which the lambdas reference, go out of scope when
      // the block ends.
      return timed(fresh, body);
    }
    default:
      // Operation types not listed here cost 0, so they add nothing to any estimate.
      std::cerr << "no time for operation " << op << "\n";
      return 0;
    }
    return timed(fresh, body);
  }

  static double timed(const std::function<void()>& fresh,
                      const std::function<void()>& body)
  {
    std::vector<double> t;
    // Seven rounds give the median t[3], in seconds.
    for (int k = 0; k < 7; ++k) {
      fresh();
      const auto start = std::chrono::steady_clock::now();
      body();
      t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return median(t);
  }

  const HeContext& he;
  std::map<std::pair<int, int>, double> cache;
};

/// Runs the registered benchmarks; an argument --slots=N sets numSlots.
inline int runWithSlots(int argc, char** argv, int& numSlots)
{
  std::vector<char*> rest;
  // The loop starts at 0 so argv[0] stays first in rest. A later --slots overrides an earlier one.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--slots=", 8) == 0)
      numSlots = std::stoi(argv[i] + 8);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

} // namespace tilecrypt::bench

#endif
