#ifndef SRC_MATH_TTCONVOLUTION_H
#define SRC_MATH_TTCONVOLUTION_H

#include <vector>

#include "hebase/CTile.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

class TileTensor;

/// 2-D convolution of an encrypted image laid out one pixel per tile: the
/// input has shape [a/1,b/1,n/s] (rows, columns, and n independent values
/// per pixel inside the tile), the filters [c/1,d/1,e/1,*f/s] with f >= n,
/// the optional biases [1/1,1/1,e/1,*g/s] with g >= n.
///
/// Every slot is processed separately, so no rotation is needed: each output
/// tile is a sum of pixel tiles times filter tiles over the window,
/// relinearized and rescaled once, plus the bias tile of its filter. The
/// result has shape [1/1,N/1,n/s] with N = outRows * outCols * e; the tile
/// for output row i, column j and filter m is (i * outCols + j) * e + m.
/// There is no padding.
///
/// The output tiles are computed as independent OpenMP tasks. A failure of
/// a tile operation inside a task is rethrown on the calling thread after
/// all tasks have ended.
class TTConvolution
{
public:
  TTConvolution() = delete;

  static CTileTensor getConvolution(const CTileTensor& input,
                                    const TileTensor& filters,
                                    const TileTensor* biases,
                                    int rowStride,
                                    int colStride);

  /// Throws on the first violated rule.
  static void validateConvolution(const CTileTensor& input,
                                  const TileTensor& filters,
                                  const TileTensor* biases,
                                  int rowStride,
                                  int colStride);

  /// Wraps the output tiles, in output tile order, into the result tensor.
  static CTileTensor buildConvolutionOutput(
    const CTileTensor& input,
    const std::vector<CTile>& outputTiles,
    const TileTensor& filters);
};

} // namespace tilecrypt

#endif
