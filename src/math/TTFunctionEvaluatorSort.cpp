/*
 * Forwards the sort-related members of TTFunctionEvaluator to the static helpers of TTSortOps,
 * passing the evaluator itself as the first argument so the helpers can call back into its other
 * operations; none of these members does any work of its own.
 */
#include "math/TTFunctionEvaluator.h"

#include "math/impl/TTSortOps.h"

namespace tilecrypt {

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(
  CTileTensor& out,
  const CTileTensor& src) const
{
  TTSortOps::partialSumsIndicatorsGetLayerZero(*this, out, src);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(
  CTileTensor& out,
  const CTileTensor& src) const
{
  TTSortOps::partialSumsIndicatorsGetLayerOne(*this, out, src);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(
  CTileTensor& out,
  const CTileTensor& layerOne,
  const CTileTensor& prevLayer,
  int layer) const
{
  // The layer-one tensor and the previous layer are both handed on with the layer index, so each
  // later layer is built from the first layer and the one before it.
  TTSortOps::partialSumsIndicatorsGetLayer(
    *this, out, layerOne, prevLayer, layer);
}

void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(
  CTileTensor& out,
  const CTileTensor& src) const
{
  TTSortOps::reshapeVectorHorizontalToVertical(*this, out, src);
}

void TTFunctionEvaluator::sortAlongDim(CTileTensor& src,
                                       const SortNetwork& network,
                                       int dim,
                                       int gRep,
                                       int fRep,
                                       double maxAbsVal) const
{
  // Unlike the members above, there is no separate output here: src is the only tensor and is
  // passed as a modifiable reference.
  TTSortOps::sortAlongDim(*this, src, network, dim, gRep, fRep, maxAbsVal);
}

} // namespace tilecrypt
