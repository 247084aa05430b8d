#ifndef SRC_MATH_TTINTERLEAVEDTILEMASK_H
#define SRC_MATH_TTINTERLEAVEDTILEMASK_H

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/TTShape.h"

namespace tilecrypt {

class TTConvConfig;

/// For one output tile of an interleaved 2-D convolution and one filter
/// position, tells which slots of the output tile receive a contribution: a
/// slot contributes when its output position lies on the internal-stride
/// grid and inside the output, and the input position it reads (output
/// position times the stride plus the filter offset) lies inside the image.
///
/// init fills it for an output shape; afterwards genMask is const and may be
/// called by many threads at once. The configuration is borrowed and must
/// outlive the mask.
class TTInterleavedTileMask : public Printable
{
public:
  explicit TTInterleavedTileMask(const TTConvConfig& config);
  ~TTInterleavedTileMask() override;

  /// Records, for every slot of tile 0 and for slot 0 of every tile, the
  /// positions in the two image dimensions.
  void init(const TTShape& outputShape);

  /// Writes one 0 or 1 per slot of output tile outputTile for the filter
  /// offsets; returns true when some slot got 0.
  bool genMask(std::vector<int>& mask,
               int filterOffset0,
               int filterOffset1,
               int outputTile) const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  const TTConvConfig* config;
  TTShape shape;
  std::vector<std::pair<int, int>> firstTilePositions;
  std::vector<std::pair<int, int>> tileOffsets;
};

} // namespace tilecrypt

#endif
