/*
 * Forwards both min overloads of FunctionEvaluator to a MinMaxEvaluator built from the same
 * context and this evaluator with no verbosity. The comparison itself lives in MinMaxEvaluator,
 * and no state is kept here between calls.
 */
#include "math/FunctionEvaluator.h"

#include "math/MinMaxEvaluator.h"

namespace tilecrypt {

void FunctionEvaluator::min(CTile& res,
                            CTile& ind,
                            const CTile& a,
                            const CTile& b,
                            int gRep,
                            int fRep,
                            double maxAbsVal,
                            bool skipHalving) const
{
  // A fresh evaluator is made for each call and dropped after it. res and ind are both filled by
  // MinMaxEvaluator::min.
  MinMaxEvaluator(he, *this, VERBOSITY_NONE)
    .min(res, ind, a, b, gRep, fRep, maxAbsVal, skipHalving);
}

void FunctionEvaluator::min(CTile& res,
                            std::vector<CTile>& indicators,
                            const std::vector<CTile>& cs,
                            int gRep,
                            int fRep,
                            double maxAbsVal) const
{
  // The many-input overload takes a vector of inputs and fills one output tile plus a vector of
  // indicator tiles.
  MinMaxEvaluator(he, *this, VERBOSITY_NONE)
    .min(res, indicators, cs, gRep, fRep, maxAbsVal);
}

} // namespace tilecrypt
