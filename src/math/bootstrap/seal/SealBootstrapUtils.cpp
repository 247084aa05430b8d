#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>

namespace tilecrypt {

namespace {
// Range parameter of the modular reduction.
constexpr int R_VALUE = 72;
} // namespace

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config,
                                          int numSlots)
{
  (void)numSlots;
  int logR = static_cast<int>(std::ceil(std::log2(static_cast<double>(R_VALUE))));
  return logR + (config.coef2slotViaFFT ? 7 : 6) + 1 +
         (config.slot2coefViaFFT ? 1 : 0);
}

} // namespace tilecrypt
