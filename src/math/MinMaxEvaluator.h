#ifndef SRC_MATH_MINMAXEVALUATOR_H
#define SRC_MATH_MINMAXEVALUATOR_H

#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class CTileTensor;
class FunctionEvaluator;
class HeContext;
class Indicator;

/// Approximate maxima, minima and argmax indicators of encrypted values,
/// with the sign approximation of FunctionEvaluator as the only non-linear
/// step: max(a, b) = (a + b + |a - b|) / 2, min(a, b) = (a + b - |a - b|) / 2
/// with |a - b| = (a - b) * sign(a - b), and the indicator of the larger
/// value (1 + sign) / 2.
///
/// gRep and fRep are the numbers of g- and f-steps of the sign
/// approximation, maxAbsVal a bound on the absolute value of its input (for
/// two values: of their difference).
///
/// Tile grids are the tiles of a CTileTensor, addressed by flat index. The
/// evaluator keeps no state beyond its references; the loops over tiles run
/// in OpenMP parallel regions, and a failure inside one is rethrown after
/// it.
class MinMaxEvaluator
{
public:
  MinMaxEvaluator(const HeContext& he,
                  const FunctionEvaluator& fe,
                  Verbosity verbosity);

  /// res = max(a, b) (twice that with skipHalving); ind = indicator of
  /// a > b. res and ind may be a or b.
  void max(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = min(a, b) (twice that with skipHalving); ind = indicator of
  /// a < b.
  void min(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// As above, the indicator stored in ind's tile.
  void min(CTile& res,
           Indicator& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = slot-wise minimum of cs by a knockout tournament; indicators[k]
  /// is the one-hot indicator that cs[k] is the minimum.
  void min(CTile& res,
           std::vector<CTile>& indicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxAbsVal) const;

  /// ctt becomes its maximum over dim (dim collapsed to size 1 and
  /// duplicated); res the argmax indicators in ctt's original shape.
  void maxOverDim(CTileTensor& ctt,
                  CTileTensor& res,
                  int dim,
                  int gRep,
                  int fRep,
                  double maxAbsVal) const;
  /// Maximum across the tiles along dim; res receives the indicators of the
  /// winning tiles (empty tiles when dim spans one tile).
  void maxTilesOverDim(CTileTensor& ctt,
                       CTileTensor& res,
                       int dim,
                       int gRep,
                       int fRep,
                       double maxAbsVal) const;
  /// Maximum inside the tiles along dim, which must span one tile; the
  /// in-tile indicators are multiplied into res.
  void maxInTilesOverDim(CTileTensor& ctt,
                         CTileTensor& res,
                         int dim,
                         int gRep,
                         int fRep,
                         double maxAbsVal) const;
  /// res = all-ones indicators of a fully duplicated dim.
  void maxOverDuplicatedDim(const CTileTensor& ctt,
                            CTileTensor& res,
                            int dim) const;
  /// out = maximum of the listed source tiles; their indicators are written
  /// into indicatorGrid at the listed positions.
  void maxOnListOfTiles(CTile& out,
                        CTileTensor& indicatorGrid,
                        const CTileTensor& sourceGrid,
                        const std::vector<int>& list,
                        int gRep,
                        int fRep,
                        double maxAbsVal) const;
  /// One round of the knockout tournament over n positions.
  void maxTreeRound(std::vector<CTile>& work,
                    std::vector<CTile>& inds,
                    const CTileTensor& sourceGrid,
                    const std::vector<int>& list,
                    int n,
                    int gRep,
                    int fRep,
                    double maxAbsVal) const;
  /// Multiplies the match indicators along the path of every listed tile.
  void computeMaxIndicators(CTileTensor& indicatorGrid,
                            const std::vector<int>& list,
                            const std::vector<CTile>& inds) const;
  /// Tournament among the slots of src in blocks of endRot slots, pairing
  /// slots startRot, 2 startRot, ... apart (both powers of two): src gets
  /// the block maxima, inds about 1 at each block's maximal slot.
  void tournamentMax(CTile& src,
                     CTile& inds,
                     int startRot,
                     int endRot,
                     int gRep,
                     int fRep,
                     double maxAbsVal) const;
  /// src becomes the one-hot indicator of its maximal slot.
  void tournamentArgmax(CTile& src,
                        int gRep,
                        int fRep,
                        double maxAbsVal) const;
  /// src becomes about 1 at the slots at its maximum, 0 elsewhere, by a
  /// threshold search over values in [0, maxAbsVal]. numIterations must not
  /// be negative.
  void approxArgmax(CTile& src,
                    int numIterations,
                    int gRep,
                    int fRep,
                    double maxAbsVal) const;
  /// src becomes a soft one-hot of its maximum, by repeated normalising and
  /// squaring, for values in [0, maxAbsVal].
  void argmax(CTile& src,
              int bitResolution,
              int numIterations,
              double maxAbsVal) const;

private:
  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;

  /// A fresh encryption of value in every slot at chainIndex.
  CTile encryptConstant(double value, int chainIndex) const;
  void print(const CTile& tile, const std::string& title) const;
};

} // namespace tilecrypt

#endif
