/*
 * Builds the insecure configuration requirement for a simulation context that follows a real
 * context's chain-index budget, optionally with automatic bootstrapping taken from the real
 * context's bootstrapping chain indexes.
 */
#include "ai/SimulatorUtils.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

HeConfigRequirement SimulatorUtils::createConfigRequirement(
  const HeContext& he,
  int baseChainIndex,
  bool bootstrappable,
  bool depthFromContext,
  int slots)
{
  // A bootstrappable simulation must start where the real context starts or resumes after
  // bootstrapping, and it always takes the real depth.
  if (bootstrappable) {
    always_assert(baseChainIndex == he.getTopChainIndex() ||
                  baseChainIndex == he.getChainIndexAfterBootstrapping());
    always_assert(depthFromContext);
  }
  const int gap = he.getTopChainIndex() - baseChainIndex;
  always_assert(gap >= 0);
  // Example: top index 12 and base 9 give gap 3 and, without depthFromContext or bootstrapping,
  // depth 103.
  const int depth =
    bootstrappable || depthFromContext ? he.getTopChainIndex() : gap + 100;
  const int numSlots = slots == -1 ? he.slotCount() : slots;
  HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, depth, -1, -1);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig config;
    config.targetChainIndex = he.getChainIndexAfterBootstrapping();
    config.minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
    req.bootstrapConfig = config;
  }
  return req;
}

} // namespace tilecrypt
