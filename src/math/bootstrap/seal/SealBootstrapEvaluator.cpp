#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he,
                                               const BootstrapConfig& config)
  : AbstractBootstrapEvaluator(he, config)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
}

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

void SealBootstrapEvaluator::bootstrap(CTile& c) const
{
  (void)c;
  throw std::runtime_error(
    "Bootstrapping is not available over the SEAL backend");
}

} // namespace tilecrypt
