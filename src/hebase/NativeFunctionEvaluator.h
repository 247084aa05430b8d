#ifndef SRC_HEBASE_NATIVEFUNCTIONEVALUATOR_H
#define SRC_HEBASE_NATIVEFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace tilecrypt {

class HeContext;
class CTile;
class AbstractFunctionEvaluator;

/// The functions a backend evaluates natively on its own ciphertexts,
/// forwarded to the function evaluator the context supplies. Copies share
/// that evaluator.
class NativeFunctionEvaluator
{
public:
  explicit NativeFunctionEvaluator(HeContext& he);
  ~NativeFunctionEvaluator();

  /// Raises c to the given power in place.
  void powerInPlace(CTile& c, int power) const;

  /// Sets result to the product of the factors.
  void totalProduct(CTile& result, const std::vector<CTile>& factors) const;

private:
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace tilecrypt

#endif
