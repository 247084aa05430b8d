// What a workload should cost on one thread: its operation counts, taken on
// a mockup context of the same slot count and chain, times the median time
// of each operation on the real context at each chain index, measured in
// the same run.
//
//   OpCostModel model(seal, mockup);        // measures every operation
//   mockup.startOperationCountTrack();
//   workload(mockup);
//   mockup.stopOperationCountTrack();
//   double ms = model.predictMs(*mockup.getRunStats());

#ifndef BENCH_OPCOSTMODEL_H
#define BENCH_OPCOSTMODEL_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"

namespace tilecrypt {
namespace bench {

class OpCostModel
{
public:
  /// Measures on one thread whatever the caller's thread count (restored
  /// afterwards): the model predicts one-thread time.
  OpCostModel(const HeContext& real, int reps = 3) : he(real)
  {
    const int callerThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    try {
      measure(reps);
    } catch (...) {
      omp_set_num_threads(callerThreads);
      throw;
    }
    omp_set_num_threads(callerThreads);
  }

  /// The predicted time in milliseconds of the operations counted.
  double predictMs(const RunStats& stats) const
  {
    double res = 0;
    for (const auto& [key, ms] : msByOpAndChainIndex)
      res += stats.getOperationCount(RunStats::OperationType(key.first),
                                     key.second) *
             ms;
    return res;
  }

  /// Writes to stderr, per operation type, the count and predicted
  /// milliseconds of the operations counted (those above 1% of the total).
  void printBreakdown(const RunStats& stats) const
  {
    std::map<int, std::pair<long, double>> byOp;
    double total = 0;
    for (const auto& [key, ms] : msByOpAndChainIndex) {
      const int n =
        stats.getOperationCount(RunStats::OperationType(key.first), key.second);
      byOp[key.first].first += n;
      byOp[key.first].second += n * ms;
      total += n * ms;
    }
    std::fprintf(stderr, "predicted %.0f ms:", total);
    for (const auto& [op, v] : byOp)
      if (v.second > 0.01 * total)
        std::fprintf(stderr, " op%d x%ld = %.0f ms;", op, v.first, v.second);
    std::fprintf(stderr, "\n");
  }

  /// Milliseconds by (operation type, chain index).
  const std::map<std::pair<int, int>, double>& table() const
  {
    return msByOpAndChainIndex;
  }

private:
  const HeContext& he;

  void measure(int reps)
  {
    const Encoder enc(he);
    const std::vector<double> vals(he.slotCount(), 0.5);
    int rotation = 0;
    {
      CTile probe(he);
      enc.encodeEncrypt(probe, vals);
      for (int k = 1; k < he.slotCount() && rotation == 0; k *= 2) {
        try {
          CTile c(probe);
          c.rotate(k);
          rotation = k;
        } catch (const std::exception&) {
          // no key for k
        }
      }
    }
    for (int ci = he.getTopChainIndex(); ci >= 0; --ci) {
      CTile a(he), b(he);
      enc.encodeEncrypt(a, vals, ci);
      enc.encodeEncrypt(b, vals, ci);
      PTile p(he);
      enc.encode(p, vals, ci);
      auto onCopy = [&](const std::function<void(CTile&)>& op) {
        return [&a, op]() {
          CTile c(a);
          op(c);
        };
      };
      const double copy = median(reps, [&] { CTile c(a); });
      set(RunStats::C_COPY, ci, copy);
      set(RunStats::ENCODE, ci, median(reps, [&] {
            PTile q(he);
            enc.encode(q, vals, ci);
          }));
      set(RunStats::ENCRYPT, ci, median(reps, [&] {
            CTile c(he);
            enc.encrypt(c, p);
          }));
      set(RunStats::DECRYPT, ci, median(reps, [&] {
            PTile q(he);
            enc.decrypt(q, a);
          }));
      set(RunStats::DECODE_DOUBLE, ci, median(reps, [&] { enc.decodeDouble(p); }));
      setOnCopy(RunStats::ADD_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.addRaw(b); }));
      setOnCopy(RunStats::SUB_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.subRaw(b); }));
      setOnCopy(RunStats::ADD_PLAIN_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.addPlainRaw(p); }));
      setOnCopy(RunStats::SUB_PLAIN_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.subPlainRaw(p); }));
      setOnCopy(RunStats::NEGATE, ci, reps, copy,
                onCopy([&](CTile& c) { c.negate(); }));
      // One key switch: an offset with its own key (a context made for a
      // profile holds only the rotations that profile uses).
      if (rotation != 0)
        setOnCopy(RunStats::ROTATE, ci, reps, copy,
                  onCopy([&](CTile& c) { c.rotate(rotation); }));
      if (ci == 0)
        continue; // a product needs a level to rescale into
      setOnCopy(RunStats::MULTIPLY_PLAIN_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.multiplyPlainRaw(p); }));
      const double mult = median(reps, [&] {
        CTile c(a);
        c.multiplyRaw(b);
      });
      set(RunStats::MULTIPLY_RAW, ci, std::max(0.0, mult - copy));
      setOnCopy(RunStats::SQUARE_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.squareRaw(); }));
      CTile product(a);
      product.multiplyRaw(b);
      const double relin = median(reps, [&] {
        CTile c(product);
        c.relinearize();
      });
      set(RunStats::RELINEARIZE, ci, std::max(0.0, relin - copy));
      setOnCopy(RunStats::RESCALE_RAW, ci, reps, copy,
                onCopy([&](CTile& c) { c.rescaleRaw(); }));
    }
  }

  std::map<std::pair<int, int>, double> msByOpAndChainIndex;

  template <typename F>
  static double median(int reps, F&& f)
  {
    std::vector<double> t;
    for (int r = 0; r < std::max(reps, 1); ++r) {
      const auto start = std::chrono::steady_clock::now();
      f();
      t.push_back(std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - start)
                    .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  void set(RunStats::OperationType op, int ci, double ms)
  {
    msByOpAndChainIndex[{int(op), ci}] = ms;
  }

  template <typename F>
  void setOnCopy(RunStats::OperationType op,
                 int ci,
                 int reps,
                 double copy,
                 F&& f)
  {
    set(op, ci, std::max(0.0, median(reps, f) - copy));
  }
};

/// Bytes of obj's saved form.
template <class T>
size_t savedSize(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str().size();
}

/// Prints one line "key microseconds" per measured operation and chain
/// index (at least 1 microsecond).
inline void printTimes(const OpCostModel& model, int slots)
{
  for (const auto& [key, ms] : model.table()) {
    const auto op = static_cast<RunStats::OperationType>(key.first);
    std::printf("%s %lld\n", RunStats::getTimeKey(op, key.second, slots, DEVICE_CPU).c_str(),
                std::max(1LL, static_cast<long long>(std::llround(ms * 1000))));
  }
}

/// Prints, for every chain index, one line "key bytes" for a saved CTile,
/// a saved PTile, one rotation key (rotationKeyBytes) and the saved context.
inline void printSizes(const HeContext& he, size_t rotationKeyBytes)
{
  const int slots = he.slotCount();
  const Encoder enc(he);
  const std::vector<double> vals(slots, 0.5);
  std::ostringstream context;
  he.save(context);
  for (int ci = 0; ci <= he.getTopChainIndex(); ++ci) {
    CTile c(he);
    enc.encodeEncrypt(c, vals, ci);
    PTile p(he);
    enc.encode(p, vals, ci);
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::CTILE, ci, slots).c_str(), savedSize(c));
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::PTILE, ci, slots).c_str(), savedSize(p));
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::ROTATION_KEY, ci, slots).c_str(), rotationKeyBytes);
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::CONTEXT, ci, slots).c_str(), context.str().size());
  }
  std::fflush(stdout);
}

/// The main of a cost-model program: reads --slots=a,b,... (default 512 to
/// 16384) and --reps=N (default 5), then measures each slot count.
inline int costModelMain(int argc, char** argv, const std::function<void(int slots, int reps)>& measure)
{
  std::vector<int> slotCounts = {512, 1024, 2048, 4096, 8192, 16384};
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--slots=", 8) == 0) {
      slotCounts.clear();
      std::stringstream list(argv[i] + 8);
      std::string item;
      while (std::getline(list, item, ','))
        slotCounts.push_back(std::stoi(item));
    } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
      reps = std::max(1, std::atoi(argv[i] + 7));
    }
  }
  for (int slots : slotCounts)
    measure(slots, reps);
  return 0;
}

} // namespace bench
} // namespace tilecrypt

#endif
