#ifndef SRC_MATH_POLYROOTSSAVER_H
#define SRC_MATH_POLYROOTSSAVER_H

#include <complex>
#include <vector>

namespace tilecrypt {

/// A polynomial kept together with its precomputed roots. The coefficients
/// (ascending) are stored divided by the leading one, so the stored
/// polynomial is monic and equals the product of (x - root).
class PolyRootsSaver
{
public:
  /// An empty polynomial with no roots.
  PolyRootsSaver();

  /// Throws std::invalid_argument unless there is one root fewer than
  /// coefficients, or when the leading coefficient is 0.
  PolyRootsSaver(const std::vector<double>& coefs,
                 const std::vector<std::complex<double>>& roots);

  /// Whether coefs describe the stored polynomial up to their leading
  /// coefficient: equal sizes and |stored[i] - coefs[i] / lead| <= eps.
  bool isEqual(const std::vector<double>& coefs, double eps) const;

  const std::vector<double>& getCoefs() const { return coefs; }
  const std::vector<std::complex<double>>& getRoots() const { return roots; }

private:
  std::vector<double> coefs;
  std::vector<std::complex<double>> roots;
};

} // namespace tilecrypt

#endif
