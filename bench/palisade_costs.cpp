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
  bench::printTimes(model, slots);
  std::ostringstream rotation;
  palisade::CryptoContextImpl::SerializeEvalAutomorphismKey(rotation, palisade::SerType::BINARY,
                                                            he.getKeyTag());
  bench::printSizes(he, rotation.str().size());
}

} // namespace

int main(int argc, char** argv)
{
  return bench::costModelMain(argc, argv, measure);
}
