/*
 * Default bodies for the backend hook that raises a ciphertext to a power or multiplies a list of
 * ciphertexts. Neither has a generic fallback here, so both throw std::runtime_error unless a
 * backend overrides them.
 */
#include "hebase/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace tilecrypt {

AbstractFunctionEvaluator::AbstractFunctionEvaluator(const HeContext& he) {}

AbstractFunctionEvaluator::~AbstractFunctionEvaluator() = default;

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext& c,
                                             int power) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(
  AbstractCiphertext& result,
  const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const
{
  throw std::runtime_error("not implemented");
}

} // namespace tilecrypt
