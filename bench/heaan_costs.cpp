// Cost of the HEaaN backend's operations for its cost model: the operations
// the operation statistics count, at each slot count and chain index of the
// chain a 128-bit custom context of 40 fractional and 10 integer bits allows
// (at least 2), measured through the backend's own tiles (medians, one
// OpenMP thread unless OMP_NUM_THREADS says more). Prints one line
// "key value" per cost-model leaf: times in microseconds, sizes of saved
// ciphertexts, plaintexts, one rotation key and the context in bytes.
//
//   bench_heaan_costs [--slots=512,1024,...] [--reps=N]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "OpCostModel.h"
#include "hebase/heaan/HeaanContext.h"

using namespace tilecrypt;

namespace {

constexpr int FRACTIONAL_BITS = 40;
constexpr int INTEGER_BITS = 10;

void measure(int slots, int reps)
{
  HeaanContext probe;
  HeConfigRequirement secure(slots, 1, FRACTIONAL_BITS, INTEGER_BITS, 128);
  const int depth = std::max(2, probe.getBestFeasibleMulDepth(secure));
  // The measured chain: the 128-bit parameters of that depth; where no
  // 128-bit chain of these precisions fits (the small slot counts), the same
  // depth at security level 0. The security level sets the temporary primes,
  // which key switching's time follows.
  secure.multiplicationDepth = depth;
  HeConfigRequirement req = probe.isConfigRequirementFeasible(secure)
                              ? secure
                              : HeConfigRequirement::insecure(slots, depth, FRACTIONAL_BITS, INTEGER_BITS);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  HeaanContext he;
  he.init(req);
  const bench::OpCostModel model(he, reps);
  bench::printTimes(model, slots);
  // One rotation key: the key pack of the one custom step, without the
  // keys every context holds.
  HeConfigRequirement bare = req;
  bare.publicFunctions.rotate = NO_ROTATIONS;
  bare.publicFunctions.rotationSteps.clear();
  HeaanContext noRotation;
  noRotation.init(bare);
  std::ostringstream withKey, withoutKey;
  he.getKeyPack().save(withKey);
  noRotation.getKeyPack().save(withoutKey);
  const size_t rotationKey = withKey.str().size() - std::min(withKey.str().size(), withoutKey.str().size());
  bench::printSizes(he, rotationKey);
}

} // namespace

int main(int argc, char** argv)
{
  return bench::costModelMain(argc, argv, measure);
}
