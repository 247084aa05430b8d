/*
 * Derives the fixed geometry of a diagonalized shape on dimensions 0 and 1, and prints it. The
 * constructor validates the copied shape, then computes the tile, block and baby-step sizes from
 * it. The getters and the matrix-vector code read those values without changing them.
 */
#include "math/impl/TTDiagUtils.h"

#include <cmath>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

TTDiagUtils::TTDiagUtils(const TTShape& s) : shape(s)
{
  // Validation runs before the tile sizes are read, so interleaved or duplicated dimensions 0 and
  // 1 are reported before any size is used.
  validateShape(shape);
  tileSize = {shape.getDim(0).getTileSize(), shape.getDim(1).getTileSize()};
  blockSize = {tileSize[0] * tileSize[1], tileSize[1]};
  tilesInBlock = tileSize[1];
  // Example: t1 = 8 gives ceil(2.83) = 3 baby steps, and t1 = 16 gives 4.
  numBabySteps = static_cast<int>(std::ceil(std::sqrt(double(tileSize[1]))));
  always_assert(numBabySteps >= 1);
}

TTDiagUtils::~TTDiagUtils() = default;

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError(
      "Internal error: TTDiagUtils::validate called on shape without diag", -1);
  if (shape.getDim(0).isInterleaved() || shape.getDim(1).isInterleaved())
    shape.reportError("Diagonal shapes must not have interleaved flags in "
                      "their first two dimensions",
                      -1);
  if (shape.getDim(0).getNumDuplicated() > 1 ||
      shape.getDim(1).getNumDuplicated() > 1)
    shape.reportError(
      "Diagonal shaped must not have duplications in the first two dimensions",
      -1);
}

void TTDiagUtils::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSize[0] << "," << tileSize[1] << "], "
      << " block size [" << blockSize[0] << "," << blockSize[1] << "], "
      << " tiles in block: " << tilesInBlock << std::endl;
}

} // namespace tilecrypt
