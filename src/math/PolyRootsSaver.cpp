/*
 * Stores a polynomial normalised to leading coefficient 1 beside its roots, and compares other
 * coefficient vectors to it after normalising them the same way.
 */
#include "math/PolyRootsSaver.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tilecrypt {

PolyRootsSaver::PolyRootsSaver() = default;

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefs,
                               const std::vector<std::complex<double>>& roots)
    : coefs(coefs), roots(roots)
{
  if (roots.size() + 1 != coefs.size())
    throw std::invalid_argument(
      "Can not create PolyRootsSaver: The number of coefficients should be "
      "greater by one than the number of roots. " +
      std::to_string(coefs.size()) + " coefficients are given, while " +
      std::to_string(roots.size()) + " roots are given.");
  double lead = this->coefs.back();
  // NaN is refused too, since dividing by it would turn every stored coefficient into NaN.
  if (lead == 0 || std::isnan(lead))
    throw std::invalid_argument(
      "Can not create PolyRootsSaver: the leading coefficient must be a "
      "non-zero number.");
  for (double& c : this->coefs)
    c /= lead;
}

bool PolyRootsSaver::isEqual(const std::vector<double>& other, double eps) const
{
  if (other.size() != coefs.size())
    return false;
  if (other.empty())
    return true;
  double lead = other.back();
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!(std::abs(coefs[i] - other[i] / lead) <= eps))
      return false;
  return true;
}

} // namespace tilecrypt
