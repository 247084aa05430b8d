#ifndef SRC_MATH_PATERSONSTOCKMEYERHE_H
#define SRC_MATH_PATERSONSTOCKMEYERHE_H

#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

class HeContext;

/// Evaluates a polynomial with plain real coefficients on a ciphertext tile
/// by the Paterson-Stockmeyer method: baby-step powers x .. x^k and
/// giant-step powers x^k, x^(2k), x^(4k), ... are computed once, and the
/// polynomial is split recursively by division into sub-polynomials of
/// degree below k that need only scalar multiplications of baby-step powers.
///
/// An engine serves one evaluation at a time (sp0 rebuilds its powers).
class PatersonStockmeyerHe
{
public:
  explicit PatersonStockmeyerHe(const HeContext& he);
  ~PatersonStockmeyerHe();

  PatersonStockmeyerHe(const PatersonStockmeyerHe&) = delete;
  PatersonStockmeyerHe& operator=(const PatersonStockmeyerHe&) = delete;

  /// The polynomial evaluated at src. Throws std::invalid_argument, before
  /// any ciphertext operation, for a polynomial whose recursive split would
  /// divide by a vanishing leading coefficient.
  CTile sp(const CTile& src, const std::vector<double>& coefs);

  /// Chooses k and m for degree n, computes the powers of src, returns m.
  int sp0(const CTile& src, int n);

  /// The recursive evaluation over the powers computed by sp0.
  CTile sp1(const CTile& src, const std::vector<double>& coefs, int m) const;

  /// A polynomial of degree 0 or 1 at src.
  CTile evalLinearPoly(const CTile& src, const std::vector<double>& coefs) const;

  /// Whether no coefficient has magnitude above 1e-10.
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// Throws std::invalid_argument when the recursive split of a polynomial
  /// of this degree would divide by a vanishing leading coefficient.
  static void validateSplits(const std::vector<double>& coefs);

  /// Horner evaluation (depth: the number of coefficients).
  CTile horner(const CTile& src, const std::vector<double>& coefs) const;

  /// Decrypts a and checks b against it within 1e-6; a debugging aid.
  double psAssertEquals(const CTile& a,
                        const CTile& b,
                        const std::string& title) const;

  /// The number of baby steps chosen by the last sp0.
  int getK() const { return k; }

  /// k and m for a polynomial of degree n.
  static int chooseK(int n);
  static int chooseM(int n, int k);

private:
  const HeContext& he;
  Encoder encoder;
  FunctionEvaluator fe;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> giantProducts;
};

} // namespace tilecrypt

#endif
