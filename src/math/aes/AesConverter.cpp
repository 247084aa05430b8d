#include "math/aes/AesConverter.h"

namespace tilecrypt {

int AesConverter::getChainIndexAtAddRoundKey(int bootstrapGap,
                                             int minChainIndexForBootstrapping)
{
  // Gaps 5 to 13 follow the converter's own bootstrapping plan; any other
  // gap adds the round keys right after a bootstrap.
  switch (bootstrapGap) {
  case 5:
  case 6:
  case 7:
  case 9:
  case 10:
  case 11:
    return minChainIndexForBootstrapping + 4;
  case 8:
    return minChainIndexForBootstrapping + 8;
  case 12:
  case 13:
    return minChainIndexForBootstrapping + 10;
  default:
    return minChainIndexForBootstrapping + bootstrapGap;
  }
}

} // namespace tilecrypt
