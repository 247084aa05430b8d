#ifndef SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H
#define SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H

#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt {

/// Cost figures of bootstrapping under the SEAL backend.
class SealBootstrapUtils
{
public:
  /// The number of chain indexes one bootstrap consumes:
  /// ceil(log2 72) + (coef2slot by FFT ? 7 : 6) + 1 + (slot2coef by FFT ? 1 : 0).
  /// The slot count does not enter.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);
};

} // namespace tilecrypt

#endif
