#ifndef SRC_MATH_FUNCTIONEVALUATOR_H
#define SRC_MATH_FUNCTIONEVALUATOR_H

#include <complex>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"
#include "math/PolyRootsSaver.h"

namespace tilecrypt {

class HeContext;
class Tile;
class CTileTensor;

/// Polynomial evaluation strategies.
enum EvalType
{
  /// Paterson-Stockmeyer evaluation (baby steps and giant steps).
  PATERSONSTOCKMAYER = 0,
  /// Every needed power computed once, then a sum of coefficient times power;
  /// fewer multiplications than MIN_DEPTH, at times one chain index more.
  EFFICIENT_POWERS = 1,
  /// Every monomial built so that the depth stays minimal; the recommended
  /// default.
  MIN_DEPTH = 2,
  /// Every monomial c x^e built as (c^(1/e) x)^e with lazy rescaling, and
  /// known polynomials evaluated by their roots; for high degrees or very
  /// small coefficients.
  NUMERICAL_STABILITY = 3
};

/// Degree of the polynomial approximation of the sigmoid.
enum SigmoidType
{
  /// For inputs in [-7, 7].
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  /// For inputs in [-7.7, 7.7].
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  /// For inputs in [-7.8, 7.8].
  SIGMOID_DEGREE_9_POLYNOMIAL = 2
};

/// Evaluates functions on one ciphertext tile: polynomials with plain or
/// encrypted coefficients by several strategies (with prediction of the
/// depth they consume and bootstrapping ahead when needed), powers, and
/// non-linear approximations built from fixed polynomials (sign, comparison,
/// absolute value, ReLU, sigmoid, GELU, inverse, square root, one-hot).
///
/// Polynomials are coefficient vectors in ascending order: coefs[i] is the
/// coefficient of x^i. A powers store is a vector of tiles indexed by
/// exponent (entry 1 holds x; an empty tile marks a power not computed yet).
///
/// The evaluator keeps no state between calls; one instance serves any
/// number of tiles of its context, also from several threads.
class FunctionEvaluator
{
public:
  /// Coefficients of magnitude at most this are left out by MIN_DEPTH and
  /// EFFICIENT_POWERS.
  static constexpr double POLY_EVAL_EPS = 1e-8;
  static constexpr double epsilonMax = 1e-8;
  /// Threshold of the numerically stable strategy.
  static constexpr double epsilonMin = 1e-30;
  static constexpr int MAX_NUM_COEFS = 1000;

  // Polynomial sigmoids: sigmoid(x) ~ p(factor * x).
  static const std::vector<double> sig3Coeffs;
  static const std::vector<double> sig7Coeffs;
  static const std::vector<double> sig9Coeffs;
  static const double sig3Factor;
  static const double sig7Factor;
  static const double sig9Factor;

  /// Input scale of the sigmoid built from the sign steps.
  static const double SIGMOID_FROM_SIGN_SCALE;

  /// Factors of two degree-15 odd polynomials A and B with B(A(x)) close to
  /// sign(x)/2 on [-1, 1]; each list holds a cubic and three monic quartics.
  static const std::vector<std::vector<double>> sign15Apolys;
  static const std::vector<std::vector<double>> sign15Bpolys;

  /// Polynomials whose roots are known; NUMERICAL_STABILITY evaluates them
  /// by their roots.
  static const std::vector<PolyRootsSaver> savedPolynomials;

  FunctionEvaluator(const HeContext& he, Verbosity verbosity);
  ~FunctionEvaluator();

  const HeContext& getHeContext() const { return he; }

  // ---------------------------------------------------------------------
  // Polynomials with plain coefficients

  /// src becomes p(src); bootstraps src first when needed.
  void polyEvalInPlace(CTile& src,
                       const std::vector<double>& coefs,
                       EvalType type) const;

  /// res becomes p(src); src is never changed.
  void polyEval(CTile& res,
                const CTile& src,
                const std::vector<double>& coefs,
                EvalType type) const;

  /// src becomes p_last(...p_2(p_1(src))).
  void compositePolynomialEvaluationInPlace(
    CTile& src,
    const std::vector<std::vector<double>>& polys,
    EvalType type) const;

  void compositePolynomialEvaluation(
    CTile& res,
    const CTile& src,
    const std::vector<std::vector<double>>& polys,
    EvalType type) const;

  /// The number of chain indexes the strategy consumes on the polynomial.
  static int getPolyEvalMulDepth(const std::vector<double>& coefs,
                                 EvalType type);

  /// The depth of the evaluation with encrypted coefficients.
  static int getPolyEvalMulDepth(int numCoefs, bool normalized);

  /// Whether src must be bootstrapped before the evaluation.
  bool polyEvalNeedBs(const CTile& src,
                      const std::vector<double>& coefs,
                      EvalType type) const;

  /// The same for encrypted coefficients.
  bool polyEvalNeedBs(const CTile& src, int numCoefs, bool normalized) const;

  /// The index of the last coefficient of magnitude above 1e-8; throws
  /// std::runtime_error when there is none.
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);

  /// Bootstraps src when its context is bootstrappable and fewer than depth
  /// chain indexes remain above the minimal one for bootstrapping.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src,
                                                                int depth);

  /// coef times x^exp, with the coefficient placed so that the depth stays
  /// minimal; powers of two and products with coefficient 1 are stored.
  CTile computeMonomial(int exp,
                        std::vector<CTile>& powersStore,
                        double coef) const;

  /// coef times x^exp with an encrypted coefficient.
  CTile computeMonomial(int exp,
                        std::vector<CTile>& powersStore,
                        const CTile& coef) const;

  /// Marks in deps the powers needed to build x^exp.
  static void polyEvalPowerDeps(int exp, std::vector<int>& deps);

  void minDepthPolyEvalInPlace(CTile& src,
                               const std::vector<double>& coefs) const;

  void efficientPowersPolyEvalInPlace(CTile& src,
                                      const std::vector<double>& coefs) const;

  CTile patersonStockmeyerPolyEval(const CTile& src,
                                   const std::vector<double>& coefs) const;

  /// src becomes src^degree. The flags shape the final operation only: lazy
  /// leaves it raw (after moving src to chainIndex when that is not 0);
  /// rescaleFirst rescales it before relinearizing.
  void powInPlace(CTile& src,
                  int degree,
                  bool rescaleFirst,
                  bool lazy,
                  int chainIndex) const;

  /// res becomes src^degree.
  void pow(CTile& res, const CTile& src, int degree) const;

  /// src becomes coefs[1] x + ... + coefs[n-1] x^(n-1), plus x^n when
  /// normalized, plus coefs[0] unless ignoreFreeCoef.
  void polyEvalInPlace(CTile& src,
                       const std::vector<CTile>& coefs,
                       bool normalized,
                       bool ignoreFreeCoef) const;

  /// coefs becomes the coefficients of p(s x).
  void scalePolyInput(std::vector<double>& coefs, double s) const;

  /// coefs becomes the coefficients of s p(x).
  void scalePolyRes(std::vector<double>& coefs, double s) const;

  // ---------------------------------------------------------------------
  // Products of tile tensors

  /// The product of all tensors of v, multiplied in a balanced tree so that
  /// m tensors cost ceil(log2 m) chain indexes. Throws std::invalid_argument
  /// for an empty vector.
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& v);

  /// res becomes the product of v[start] .. v[end - 1]; the left part of
  /// every split holds the largest power of two below the count. Throws
  /// std::invalid_argument unless 0 <= start < end <= v.size().
  static void multiplyMany(CTileTensor& res,
                           const std::vector<CTileTensor>& v,
                           int start,
                           int end);

  // ---------------------------------------------------------------------
  // Numerically stable evaluation and evaluation by roots

  void numericalStabilityPolyEvalInPlace(CTile& src,
                                         const std::vector<double>& coefs) const;

  /// res becomes coef times src^exp, computed as (coef^(1/exp) src)^exp;
  /// false when the scalar multiplication reported that it applied nothing.
  bool numericallyStableComputeMonomial(CTile& res,
                                        double coef,
                                        const CTile& src,
                                        int exp,
                                        bool rescaleFirst,
                                        bool lazy,
                                        int chainIndex) const;

  /// Multiplies src by the scalar (nothing for 1; through a plaintext for
  /// magnitudes below 1e-8); returns whether the product is to be kept.
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src,
                                                      double scalar,
                                                      bool raw) const;

  /// res becomes the polynomial with complex coefficients evaluated over
  /// the precomputed powers.
  static void polyEvalInPlace(CTile& res,
                              const std::vector<std::complex<double>>& coefs,
                              const std::vector<CTile>& powersStore);

  /// The ascending coefficients of the product of (x - r) over the roots.
  static std::vector<std::complex<double>> expandPoly(
    const std::vector<std::complex<double>>& roots);

  /// src becomes scale times the product of (src - r) over the roots,
  /// grouped in blocks of blockSize roots (a default size when below 1).
  void polyEvalByRootsInPlace(CTile& src,
                              const std::vector<std::complex<double>>& roots,
                              double scale,
                              int blockSize) const;

  void polyEvalByRoots(CTile& res,
                       const CTile& src,
                       const std::vector<std::complex<double>>& roots,
                       double scale,
                       int blockSize) const;

  /// Copies the first saved polynomial equal to coefs (up to its leading
  /// coefficient, within 0.01) into out.
  static bool findSavedPolynomial(PolyRootsSaver& out,
                                  const std::vector<double>& coefs);

  // ---------------------------------------------------------------------
  // Sign and comparison

  /// One giant step of the sign: g3 (index 3) or g1 (index 1); with
  /// binaryRes the 0/1 form.
  void signGiant(CTile& src, int index, bool binaryRes) const;

  /// One baby step of the sign: f3 (index 3 only).
  void signBaby(CTile& src, int index, bool binaryRes) const;

  /// The approximate sign signInPlace computes (in [-1, 1]), on a plain
  /// value: gRep g3 steps then fRep f3 steps.
  static double signPlain(double x, int gRep, int fRep);

  /// src becomes the approximate sign of src / maxAbsVal: gRep g3 steps then
  /// fRep f3 steps; in [0, 1] with binaryRes, else in [-1, 1].
  void signInPlace(CTile& src,
                   int gRep,
                   int fRep,
                   double maxAbsVal,
                   bool binaryRes) const;

  CTile sign(const CTile& src,
             int gRep,
             int fRep,
             double maxAbsVal,
             bool binaryRes) const;

  /// sign(src) times src.
  CTile abs(const CTile& src, int gRep, int fRep, double maxAbsVal) const;

  /// a becomes about 1 where a > b, 0 where a < b and 0.5 where equal.
  void compareInPlace(CTile& a,
                      const Tile& b,
                      int gRep,
                      int fRep,
                      double maxPossibleAbsOfDiff) const;

  CTile compare(const CTile& a,
                const Tile& b,
                int gRep,
                int fRep,
                double maxPossibleAbsOfDiff) const;

  /// The three stages of the depth-12 composite sign.
  static void compositeRemezDepth12Poly1(CTile& src);
  static void compositeRemezDepth12Poly2(CTile& src);
  static void compositeRemezDepth12Poly3(CTile& src, bool halfResult);

  /// src becomes about sign(src / maxAbsVal) (sign/2 with halfResult).
  void compositeRemezDepth12SignInPlace(CTile& src,
                                        double maxAbsVal,
                                        bool halfResult) const;

  CTile compositeRemezDepth12Sign(const CTile& src,
                                  double maxAbsVal,
                                  bool halfResult) const;

  /// c0 + c1 x + c2 x^2 + c3 x^3 at depth 2; needs |c3| > 1e-30.
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);

  /// src becomes the product of the factors evaluated at src; each factor is
  /// a cubic, or a quartic with leading coefficient 1, with |c3| > 1e-30.
  static void evalProductOfPolyDeg4Or3(
    CTile& src,
    const std::vector<std::vector<double>>& polys);

  // ---------------------------------------------------------------------
  // ReLU, sigmoid, GELU

  /// About max(src, 0) for src in [-range, range].
  void reluBySign15(CTile& src, double range) const;

  /// About sigmoid(scale * src) for src in [-30, 30]; range must be 30.
  void sigmoidBySignScaled(CTile& src, double range, double scale) const;

  /// About src * sigmoid(1.702 src) for src in [-30, 30].
  void geluBySigmoid(CTile& src, double range) const;

  void sigmoid3InPlace(CTile& src) const;
  void sigmoid7InPlace(CTile& src) const;
  void sigmoid9InPlace(CTile& src) const;
  void sigmoidInPlace(CTile& src, SigmoidType type) const;
  void sigmoid(CTile& res, const CTile& src, SigmoidType type) const;

  // ---------------------------------------------------------------------
  // Inverse, square root, one-hot

  /// Throws std::invalid_argument for bounds that inversePositive refuses.
  static void inverseValidateBounds(double lowerBound, double upperBound);

  /// src becomes about 1/src for src in [lowerBound, upperBound].
  void inversePositive(CTile& src,
                       double lowerBound,
                       double upperBound,
                       int bitResolution) const;

  /// src becomes about 1/src for src in (0, 2).
  void inversePositiveWithoutScaling(CTile& src, int bitResolution) const;

  /// src becomes about the square root of src, for src in [0, 1].
  void sqrt(CTile& src, int iterations) const;

  /// res[i] becomes about 1 in the slots where src equals possibleValues[i]
  /// and 0 where it equals another of the values, which must be distinct.
  /// res = min(a, b) (twice that with skipHalving); ind = indicator of
  /// a < b. Computed by a MinMaxEvaluator over this evaluator.
  void min(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = slot-wise minimum of cs; indicators[k] is the one-hot indicator
  /// that cs[k] is the minimum.
  void min(CTile& res,
           std::vector<CTile>& indicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxAbsVal) const;

  void oneHot(std::vector<CTile>& res,
              const CTile& src,
              const std::vector<double>& possibleValues) const;

private:
  const HeContext& he;
  Verbosity verbosity;
  bool lazyRescale;

  /// src becomes an encryption of value in every slot, at src's chain index.
  void encryptConstant(CTile& src, double value) const;

  /// Bootstrap check before each step of signInPlace.
  void signStepBootstrapCheck(CTile& src) const;

  /// Throws std::invalid_argument for arguments that signInPlace refuses.
  static void validateSignArgs(int gRep, int fRep, double maxAbsVal);
};

} // namespace tilecrypt

#endif
