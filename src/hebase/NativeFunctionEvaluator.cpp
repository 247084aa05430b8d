/*
 * Forwards native power and product requests to the backend function evaluator fetched from the
 * context once, at construction. Each call first unwraps its CTile arguments into backend
 * ciphertexts; totalProduct gathers every factor's shared backend pointer before making one
 * backend call.
 */
#include "hebase/NativeFunctionEvaluator.h"

#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

namespace tilecrypt {

NativeFunctionEvaluator::NativeFunctionEvaluator(HeContext& he)
  : impl(he.getFunctionEvaluator())
{}

NativeFunctionEvaluator::~NativeFunctionEvaluator() = default;

void NativeFunctionEvaluator::powerInPlace(CTile& c, int power) const
{
  impl->powerInPlace(c.getImpl(), power);
}

void NativeFunctionEvaluator::totalProduct(
  CTile& result,
  const std::vector<CTile>& factors) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> impls;
  impls.reserve(factors.size());
  for (const CTile& f : factors)
    impls.push_back(f.getImplSharedPtr());
  impl->totalProduct(result.getImpl(), impls);
}

} // namespace tilecrypt
