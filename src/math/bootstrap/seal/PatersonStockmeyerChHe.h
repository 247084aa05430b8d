#ifndef SRC_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H
#define SRC_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H

#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"

namespace tilecrypt {

class HeContext;
class SealBootstrapUtils;

/// Evaluates, on one ciphertext, a real polynomial in the Chebyshev basis
/// (coefs[i] multiplies T_i(x)) by the Paterson-Stockmeyer method: baby
/// steps T_0 .. T_k, giant steps T_k, T_2k, T_4k, ... and a recursive split
/// by Chebyshev long division. precompute builds the steps once for an
/// input; eval then evaluates any number of polynomials with the declared
/// number of coefficients on them. Coefficient arithmetic is in long double.
///
/// One evaluator serves one thread at a time; level 3 of the recursion
/// evaluates its two halves in parallel.
class PatersonStockmeyerChHe
{
public:
  using Poly = std::vector<long double>;

  PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils);
  ~PatersonStockmeyerChHe();

  PatersonStockmeyerChHe(const PatersonStockmeyerChHe&) = delete;
  PatersonStockmeyerChHe& operator=(const PatersonStockmeyerChHe&) = delete;

  /// Builds the steps of x for polynomials of n coefficients; n below 2 is
  /// refused (std::invalid_argument) before any ciphertext work.
  void precompute(int n, const CTile& x);

  /// coefs on the precomputed steps; coefs must have the declared number of
  /// coefficients. A polynomial whose split would divide by a vanishing
  /// coefficient is refused (std::invalid_argument) before any ciphertext
  /// work; the evaluator stays as it was.
  CTile eval(const Poly& coefs) const;

  /// Builds the steps of x for coefs and evaluates it.
  CTile eval(const Poly& coefs, const CTile& x);

  /// Chooses k and m for the degree and builds the steps; returns m.
  int sp0(int degree, const CTile& x);

  void calculateBs(const CTile& x, int k, const CTile& t0);
  void calculateGs(int m, const CTile& x, const CTile& t0, const CTile& tk);

  /// coefs (degree at most (2^level - 1) k) at one recursion level.
  CTile sp1(const Poly& coefs, int level) const;

  /// A polynomial of degree below k from the baby steps: its nonzero terms
  /// in result, or its constant alone in constTerm (constAdded false).
  void sp1_eval(Poly& coefs,
                int level,
                CTile& result,
                PTile& constTerm,
                bool& constAdded) const;

  /// The one coefficient of coefs in every slot.
  PTile sp1_deg0(const Poly& coefs, int chainIndex, double scale) const;

  /// Chebyshev long division: (quotient, remainder).
  static std::pair<Poly, Poly> t_div(const Poly& a, Poly b);

  /// A copy of coefs with value added at index (extended with zeros).
  static Poly add_coef(const Poly& coefs, int index, long double value);

  /// The baby-step degree k and the giant-step count m for a degree.
  static int chooseK(int degree);
  static int chooseM(int degree, int k);

  /// Chain indexes between the input and the result of eval(coefs): the
  /// same splits, with the same coefficients left out. precompute also
  /// forms T_{2^m k}, which the result does not use and which may lie one
  /// chain index lower. Throws as eval for a polynomial it cannot split.
  static int getDepth(const Poly& coefs);

  int getBabyStepDegree() const { return babyStepDegree; }
  int getNumGiantSteps() const { return numGiantSteps; }

private:
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> topTerms;
  const HeContext& he;
  const SealBootstrapUtils& utils;
  int babyStepDegree = 0;
  int numGiantSteps = 0;
  int numCoefs = 0;
  int inputChainIndex = 0;
  double inputScale = 0;

  /// Throws std::invalid_argument when a split of coefs at level (k, m)
  /// divides by a vanishing leading coefficient.
  static void validateSplits(const Poly& coefs, int level, int k);
};

/// A reminder with no effect: the coefficients of the Chebyshev splits are
/// computed in long double and become double only when encoded, since the
/// divisions lose digits that double could not spare.
void IMPORTANT_NOTE_ABOUT_PRECISION1();

} // namespace tilecrypt

#endif
