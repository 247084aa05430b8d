#ifndef SRC_MATH_TTFUNCTIONEVALUATOR_H
#define SRC_MATH_TTFUNCTIONEVALUATOR_H

#include <vector>

#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

class HeContext;
class CTileTensor;
class TileTensor;

/// Applies non-linear functions to encrypted tile tensors.
///
/// Most operations lift a per-tile routine of FunctionEvaluator to a whole
/// tile tensor: they check the tensor, bootstrap all its tiles first when the
/// computation would not fit above the minimal chain index for
/// bootstrapping (so that all tiles stay at one chain index), run the routine
/// on every tile in one parallel loop, and then fix up what a per-tile
/// routine cannot know of a packed tensor: free coefficients are added
/// through a mask of the used slots, and unused slots whose values the
/// computation changed are marked unknown. A few operations are composed at
/// the tile-tensor level: sign-based ReLU, GELU and sigmoid, the degree-3
/// sigmoid, products of many tensors, the Goldschmidt inverse square root and
/// Lagrange basis polynomials.
///
/// Tensors are changed in place unless a result parameter is named. An
/// exception thrown by a tile routine inside a parallel loop is rethrown on
/// the calling thread after the loop; the tensor may then be partly
/// processed. The evaluator holds no state beyond its context and must not
/// outlive it.
class SortNetwork;

class TTFunctionEvaluator
{
public:
  explicit TTFunctionEvaluator(const HeContext& he);
  ~TTFunctionEvaluator();

  TTFunctionEvaluator(const TTFunctionEvaluator&) = delete;
  TTFunctionEvaluator& operator=(const TTFunctionEvaluator&) = delete;

  const HeContext& getHeContext() const { return he; }

  /// src becomes p(src), coefs[0] being the free coefficient. The free
  /// coefficient is added to the used slots only. A constant polynomial
  /// gives coefs[0] in the used slots and 0 in the others.
  void polyEvalInPlace(CTileTensor& src,
                       const std::vector<double>& coefs,
                       EvalType type = MIN_DEPTH) const;

  /// src becomes p(src) with encrypted coefficients (each a tile holding the
  /// coefficient in every slot), coefs[0] being the free coefficient;
  /// normalized adds the term x^coefs.size() with coefficient 1. A single
  /// coefficient that is not normalized gives that constant in the used
  /// slots. An empty vector is refused with std::invalid_argument.
  void polyEvalInPlace(CTileTensor& src,
                       const std::vector<CTile>& coefs,
                       bool normalized = false) const;

  /// src becomes src^degree; degree 0 gives 1 in the used slots and 0 in
  /// the others.
  void powInPlace(CTileTensor& src, int degree) const;

  /// src becomes about the square root of src, for values in [0, 1].
  void sqrt(CTileTensor& src, int iterations) const;

  /// src becomes about 1/src for values in [lowerBound, upperBound].
  void inversePositive(CTileTensor& src,
                       double lowerBound,
                       double upperBound,
                       int bitResolution = 5) const;

  /// Polynomial sigmoid of the given degree.
  void sigmoidInPlace(CTileTensor& src, SigmoidType type) const;
  void sigmoid3InPlace(CTileTensor& src) const;
  void sigmoid7InPlace(CTileTensor& src) const;
  void sigmoid9InPlace(CTileTensor& src) const;

  /// src becomes the approximate sign of src / maxAbsVal: gRep g-steps then
  /// fRep f-steps; in [-1, 1], or in [0, 1] with binaryRes.
  void signInPlace(CTileTensor& src,
                   int gRep,
                   int fRep,
                   double maxAbsVal = 1,
                   bool binaryRes = false) const;

  /// About 1 where a > b, 0 where a < b and 0.5 where they are equal, for
  /// |a - b| <= maxDiff; b is broadcast as in other binary operations.
  CTileTensor compare(const CTileTensor& a,
                      const TileTensor& b,
                      int gRep,
                      int fRep,
                      double maxDiff) const;

  /// src becomes about sigmoid(scale * src) for src in [-30, 30]; range must
  /// be 30.
  void sigmoidBySignScaled(CTileTensor& src, double range, double scale) const;

  /// src becomes about src * sigmoid(1.702 src) for src in [-30, 30].
  void geluBySigmoid(CTileTensor& src, double range) const;

  /// src becomes about max(src, 0) for src within the larger magnitude of
  /// the two bounds.
  void relu(CTileTensor& src, double bound1, double bound2) const;

  /// src becomes src * other. When automatic bootstrapping is on and the
  /// product would reach chainIndexForBootstrapping, the higher operand is
  /// scaled down by 3000 before the product, the product is bootstrapped and
  /// then scaled back up, keeping the values small around the bootstrap.
  void multiplyAndBootstrapIfNeeded(CTileTensor& src,
                                    const CTileTensor& other,
                                    int chainIndexForBootstrapping) const;

  /// res becomes the product of all factors; factors at equal chain indexes
  /// are multiplied first.
  void multiplyMany(CTileTensor& res,
                    const std::vector<CTileTensor>& factors) const;

  /// src becomes about outputScale * sqrt(inputScale / src), for values of
  /// src in (0, maxAbsVal / inputScale], by Goldschmidt iterations.
  void goldschmitInverseSqrt(CTileTensor& src,
                             int iterations,
                             double maxAbsVal,
                             double inputScale,
                             double outputScale) const;

  /// res becomes the Lagrange basis polynomial of points[index] over the
  /// distinct points, evaluated at x; the number of points must be one more
  /// than a power of two.
  void computeLagrangeBasis(CTileTensor& res,
                            const CTileTensor& x,
                            const std::vector<double>& points,
                            int index) const;

  /// Partial-sum indicator layers of a 0/1 vector, a vector turned into one
  /// tile per element, and sorting along a dimension (see TTSortOps).
  void partialSumsIndicatorsGetLayerZero(CTileTensor& out,
                                         const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayerOne(CTileTensor& out,
                                        const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayer(CTileTensor& out,
                                     const CTileTensor& layerOne,
                                     const CTileTensor& prevLayer,
                                     int layer) const;
  void reshapeVectorHorizontalToVertical(CTileTensor& out,
                                         const CTileTensor& src) const;
  void sortAlongDim(CTileTensor& src,
                    const SortNetwork& network,
                    int dim,
                    int gRep,
                    int fRep,
                    double maxAbsVal) const;

  /// Bootstraps every tile of src when its context is bootstrappable and
  /// fewer than depth chain indexes remain above the minimal one for
  /// bootstrapping.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(
    CTileTensor& src,
    int depth);

private:
  const HeContext& he;
  FunctionEvaluator fe;
};

} // namespace tilecrypt

#endif
