#ifndef SRC_MATH_IMPL_TTSORTOPS_H
#define SRC_MATH_IMPL_TTSORTOPS_H

namespace tilecrypt {

class CTileTensor;
class SortNetwork;
class TTFunctionEvaluator;

/// Operations of the tile tensor function evaluator that rearrange encrypted
/// data by comparisons and counting: one-hot indicators of window sums of a
/// 0/1 vector (partial-sum layers), turning a vector into one tile per
/// element, and sorting along a dimension by a sorting network.
///
/// Partial-sum layers: the source is a packed two-dimensional tensor whose
/// dimension 0 is interleaved and holds the indicators x_0 .. x_{n-1}
/// (n >= 2), dimension 1 one tile. Layer L is a tensor [dimension 0 of the
/// source, n/1] whose tile (e, i) holds, at element j, whether
/// x_j + ... + x_{j+L-1} equals i. Layer 0 and layer 1 come from the
/// source; layer L >= 2 from layer 1 and layer L - 1.
///
/// out arguments are replaced completely. The tile loops run in OpenMP
/// parallel regions; a failure inside is rethrown after the region.
class TTSortOps
{
public:
  TTSortOps() = delete;

  static void partialSumsIndicatorsGetLayerZero(const TTFunctionEvaluator& fe,
                                                CTileTensor& out,
                                                const CTileTensor& src);
  static void partialSumsIndicatorsGetLayerOne(const TTFunctionEvaluator& fe,
                                               CTileTensor& out,
                                               const CTileTensor& src);
  /// Layer `layer` from layer 1 and layer `layer` - 1 (of equal shapes).
  static void partialSumsIndicatorsGetLayer(const TTFunctionEvaluator& fe,
                                            CTileTensor& out,
                                            const CTileTensor& layerOne,
                                            const CTileTensor& prevLayer,
                                            int layer);
  /// out tile k holds element k of the two-dimensional src in slot 0.
  static void reshapeVectorHorizontalToVertical(const TTFunctionEvaluator& fe,
                                                CTileTensor& out,
                                                const CTileTensor& src);
  /// Sorts src along dim in decreasing order with encrypted
  /// compare-and-exchange steps; values within [-maxAbsVal/2, maxAbsVal/2]
  /// keep their pairwise differences within the comparison's range.
  static void sortAlongDim(const TTFunctionEvaluator& fe,
                           CTileTensor& src,
                           const SortNetwork& network,
                           int dim,
                           int gRep,
                           int fRep,
                           double maxAbsVal);
};

} // namespace tilecrypt

#endif
