// Cost of the PALISADE backend's operations for its cost model: the
// operations the operation statistics count, at each slot count and chain
// index of the chain a 128-bit context of 30 fractional and 10 integer bits
// allows (at least 2), measured through the backend's
// own tiles (medians, one OpenMP thread unless OMP_NUM_THREADS says more).
// Prints one line "key value" per cost-model leaf: times in microseconds,
// sizes of saved ciphertexts, plaintexts, one rotation key and the context
// in bytes.
//
//   bench_palisade_costs [--slots=512,1024,...] [--reps=N]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "OpCostModel.h"
#include "hebase/palisade/PalisadeCkksContext.h"

using namespace tilecrypt;

namespace {

constexpr int FRACTIONAL_BITS = 30;
constexpr int INTEGER_BITS = 10;

template <class T>
size_t savedSize(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str().size();
}

void measure(int slots, int reps)
{
  PalisadeCkksContext probe;
  HeConfigRequirement secure(slots, 1, FRACTIONAL_BITS, INTEGER_BITS, 128);
  const int depth = std::max(2, probe.getBestFeasibleMulDepth(secure));
  // The measured chain: that depth, with a 60-bit first prime so that a
  // product fits at chain index 0 too (times hardly depend on the bits).
  HeConfigRequirement req =
    HeConfigRequirement::insecure(slots, depth, FRACTIONAL_BITS - 1, 61 - FRACTIONAL_BITS);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  PalisadeCkksContext he;
  he.init(req);
  const bench::OpCostModel model(he, reps);
  for (const auto& [key, ms] : model.table()) {
    const auto op = static_cast<RunStats::OperationType>(key.first);
    std::printf("%s %lld\n", RunStats::getTimeKey(op, key.second, slots, DEVICE_CPU).c_str(),
                std::max(1LL, static_cast<long long>(std::llround(ms * 1000))));
  }
  const Encoder enc(he);
  const std::vector<double> vals(slots, 0.5);
  std::ostringstream rotation;
  palisade::CryptoContextImpl::SerializeEvalAutomorphismKey(rotation, palisade::SerType::BINARY,
                                                            he.getKeyTag());
  std::ostringstream context;
  he.save(context);
  for (int ci = 0; ci <= he.getTopChainIndex(); ++ci) {
    CTile c(he);
    enc.encodeEncrypt(c, vals, ci);
    PTile p(he);
    enc.encode(p, vals, ci);
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::CTILE, ci, slots).c_str(), savedSize(c));
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::PTILE, ci, slots).c_str(), savedSize(p));
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::ROTATION_KEY, ci, slots).c_str(),
                rotation.str().size());
    std::printf("%s %zu\n", RunStats::getSizeKey(RunStats::CONTEXT, ci, slots).c_str(),
                context.str().size());
  }
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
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
