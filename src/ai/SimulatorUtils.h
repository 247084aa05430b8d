#ifndef SRC_AI_SIMULATORUTILS_H
#define SRC_AI_SIMULATORUTILS_H

#include "hebase/HeConfigRequirement.h"

namespace tilecrypt {

class HeContext;

/// Requirements of the simulation contexts that stand for a real context.
class SimulatorUtils
{
public:
  SimulatorUtils() = delete;

  /// The insecure requirement with which an empty context follows the
  /// chain-index budget of `he` from baseChainIndex down. Bootstrappable:
  /// the context's depth, automatic bootstrapping to its target chain index
  /// from its minimal one (baseChainIndex must be the top chain index or the
  /// one after bootstrapping, and depthFromContext set). Otherwise the depth
  /// is the context's (depthFromContext) or the budget below baseChainIndex
  /// plus 100. A slot count of -1 takes the context's.
  static HeConfigRequirement createConfigRequirement(const HeContext& he,
                                                     int baseChainIndex,
                                                     bool bootstrappable,
                                                     bool depthFromContext,
                                                     int slots = -1);
};

} // namespace tilecrypt

#endif
