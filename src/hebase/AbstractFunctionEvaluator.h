#ifndef SRC_HEBASE_ABSTRACTFUNCTIONEVALUATOR_H
#define SRC_HEBASE_ABSTRACTFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace tilecrypt {

class HeContext;
class AbstractCiphertext;

/// Hook through which a backend computes powers and products of ciphertexts
/// natively. The defaults throw.
class AbstractFunctionEvaluator
{
public:
  /// Keeps nothing of the context.
  explicit AbstractFunctionEvaluator(const HeContext& he);
  virtual ~AbstractFunctionEvaluator();

  /// Raises c to the given power in place.
  virtual void powerInPlace(AbstractCiphertext& c, int power) const;

  /// Sets result to the product of all the factors.
  virtual void totalProduct(
    AbstractCiphertext& result,
    const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const;
};

} // namespace tilecrypt

#endif
