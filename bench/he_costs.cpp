// Cost model of any registered backend, measured through the abstract
// context, encoder and tiles: the operations the operation statistics
// count, at each slot count and chain index of the chain a 128-bit context
// of the given precisions allows (at least 2; the same depth at security
// level 0 where no 128-bit chain fits), medians on one OpenMP thread unless
// OMP_NUM_THREADS says more. Prints one line "key value" per cost-model
// leaf: times in microseconds; sizes in bytes of a saved ciphertext and
// plaintext tile, one rotation key, and the context with its public keys but
// no rotation keys (the optimizer adds one rotation key per key asked for).
//
//   bench_he_costs --context=CODE [--slots=512,1024,...] [--reps=N]
//                  [--fractional=BITS] [--integer=BITS]
//
// CODE is a registered context code such as "SEAL_CKKS". tools/cost_model.py
// turns the lines into resources/optimizer/<library>.json.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OpCostModel.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

using namespace tilecrypt;

namespace {

std::string contextCode;
int fractionalBits = 30;
int integerBits = 10;

std::shared_ptr<HeContext> contextFor(const HeConfigRequirement& req)
{
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(contextCode);
  he->init(req);
  return he;
}

void measure(int slots, int reps)
{
  std::shared_ptr<HeContext> probe = HeContext::getRegisteredHeContext(contextCode);
  HeConfigRequirement secure(slots, 1, fractionalBits, integerBits, 128);
  int depth = 2;
  try {
    depth = std::max(2, probe->getBestFeasibleMulDepth(secure));
  } catch (const std::exception&) {
    // No 128-bit chain of these precisions at this slot count.
  }
  secure.multiplicationDepth = depth;
  HeConfigRequirement req = probe->isConfigRequirementFeasible(secure)
                              ? secure
                              : HeConfigRequirement::insecure(slots, depth, fractionalBits, integerBits);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  std::shared_ptr<HeContext> he = contextFor(req);
  const bench::OpCostModel model(*he, reps);
  bench::printTimes(model, slots);

  // Tiles at every chain index of the measured context; the context and one
  // rotation key as a context of that depth holds them.
  const Encoder enc(*he);
  const std::vector<double> vals(slots, 0.5);
  for (int ci = 0; ci <= he->getTopChainIndex(); ++ci) {
    CTile c(*he);
    enc.encodeEncrypt(c, vals, ci);
    PTile p(*he);
    enc.encode(p, vals, ci);
    HeConfigRequirement atDepth = req;
    atDepth.multiplicationDepth = ci;
    const size_t withKey = bench::savedSize(*contextFor(atDepth));
    atDepth.publicFunctions.rotate = NO_ROTATIONS;
    atDepth.publicFunctions.rotationSteps.clear();
    const size_t withoutKey = bench::savedSize(*contextFor(atDepth));
    auto print = [&](RunStats::ObjectType type, size_t bytes) {
      std::printf("%s %zu\n", RunStats::getSizeKey(type, ci, slots).c_str(), bytes);
    };
    print(RunStats::CTILE, bench::savedSize(c));
    print(RunStats::PTILE, bench::savedSize(p));
    print(RunStats::ROTATION_KEY, withKey - std::min(withKey, withoutKey));
    print(RunStats::CONTEXT, withoutKey);
  }
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--context=", 10) == 0)
      contextCode = argv[i] + 10;
    else if (std::strncmp(argv[i], "--fractional=", 13) == 0)
      fractionalBits = std::atoi(argv[i] + 13);
    else if (std::strncmp(argv[i], "--integer=", 10) == 0)
      integerBits = std::atoi(argv[i] + 10);
  }
  if (!HeContext::isRegisteredHeContext(contextCode)) {
    std::fprintf(stderr, "bench_he_costs: --context=CODE must name a registered context (got \"%s\")\n",
                 contextCode.c_str());
    return 2;
  }
  return bench::costModelMain(argc, argv, measure);
}
