// Cost of the Lattigo backend's operations for its cost model: the
// operations the operation statistics count, at each slot count and chain
// index of an insecure context of 30 fractional and 10 integer bits, depth
// 2 (the stand-in's chains grow by one 30-bit prime per level, so a level
// costs alike on the secure presets), measured through the backend's own
// tiles (medians, one OpenMP thread unless OMP_NUM_THREADS says more).
// Prints one line "key value" per cost-model leaf: times in microseconds,
// sizes of saved ciphertexts, plaintexts, one rotation key and the context
// in bytes.
//
//   bench_lattigo_costs [--slots=512,1024,...] [--reps=N]

#include <sstream>

#include "OpCostModel.h"
#include "hebase/lattigo/LattigoContext.h"

using namespace tilecrypt;

namespace {

void measure(int slots, int reps)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 2, 30, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  LattigoContext he;
  he.init(req);
  const bench::OpCostModel model(he, reps);
  bench::printTimes(model, slots);
  // One rotation key: the context's saved form with and without it.
  HeConfigRequirement none = req;
  none.publicFunctions.rotate = NO_ROTATIONS;
  none.publicFunctions.rotationSteps.clear();
  LattigoContext bare;
  bare.init(none);
  std::ostringstream with, without;
  he.save(with);
  bare.save(without);
  bench::printSizes(he, with.str().size() - without.str().size());
}

} // namespace

int main(int argc, char** argv)
{
  return bench::costModelMain(argc, argv, measure);
}
