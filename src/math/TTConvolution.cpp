/*
 * Computes a 2-D convolution of a ciphertext tile tensor of shape [a/1,b/1,n/s], one pixel per
 * tile with n values in its slots, by filter tiles [c/1,d/1,e/1,*f/s] and optional bias tiles.
 * getConvolution validates shapes, strides and chain indices, then creates one OpenMP task per
 * output row, column and filter; each task sums the window products in computeOutputTile. The
 * tiles are collected in a flat vector and buildConvolutionOutput packs them into the result
 * tensor. The first exception raised by any task is kept and rethrown once the parallel region
 * ends.
 */
#include "math/TTConvolution.h"

#include <exception>
#include <stdexcept>

#include <omp.h>

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/TileTensor.h"

namespace tilecrypt {

namespace {

/// One output tile: the window sum of pixel tiles times filter tiles.
void computeOutputTile(const CTileTensor& input,
                       const TileTensor& filters,
                       const TileTensor* biases,
                       int rowStride,
                       int colStride,
                       int i,
                       int j,
                       int m,
                       CTile& out)
{
  const int numRows = input.getShape().getDim(0).getOriginalSize();
  const int numCols = input.getShape().getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  // Dimension 2 selects filter m and dimensions 0 and 1 walk the window; the iterator's position
  // is the flat index of filter tile (u, v, m).
  TensorIterator filterIt = filters.getExternalIterator();
  filterIt.set(2, m);
  for (int u = 0; u < c; ++u) {
    for (int v = 0; v < d; ++v) {
      filterIt.set(0, u);
      filterIt.set(1, v);
      // The window of output (i, j) starts at (i * rowStride, j * colStride); with rowStride 2, i
      // 3 and u 1 the row is 7.
      const int xPos = i * rowStride + u;
      const int yPos = j * colStride + v;
      always_assert(xPos < numRows);
      always_assert(yPos < numCols);
      // product is an object separate from the input, so the multiplication leaves the input tile
      // unchanged.
      CTile product = input.getTileAt({xPos, yPos, 0});
      product.multiplyTileRaw(filters.getTileByFlatIndex(filterIt.getPos()));
      // The first product replaces the empty tile; later ones are added to it.
      if (u == 0 && v == 0)
        out = std::move(product);
      else
        out.add(product);
    }
  }
  // Relinearizing and rescaling once after the sum, not per product, costs one of each per output
  // tile.
  out.relinearize();
  out.rescale();
  // The bias of filter m sits at [0, 0, m]; validateConvolution requires it one chain index below
  // the input, the level after the rescale.
  if (biases != nullptr) {
    TensorIterator biasIt = biases->getExternalIterator();
    biasIt.set(2, m);
    out.addTile(biases->getTileByFlatIndex(biasIt.getPos()));
  }
}

} // namespace

CTileTensor TTConvolution::getConvolution(const CTileTensor& input,
                                          const TileTensor& filters,
                                          const TileTensor* biases,
                                          int rowStride,
                                          int colStride)
{
  TimerSectionGuard section("TTConvolution::getConvolution");
  validateConvolution(input, filters, biases, rowStride, colStride);
  // An a by b image, a c by d window and e filters.
  const int a = input.getShape().getDim(0).getOriginalSize();
  const int b = input.getShape().getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  const int e = filters.getShape().getDim(2).getOriginalSize();
  // No padding on either side; a non-positive size means the window does not fit.
  const int outRows = MathUtils::getConvolutionOutputSize(a, c, rowStride, 0, 0);
  const int outCols = MathUtils::getConvolutionOutputSize(b, d, colStride, 0, 0);
  if (outRows <= 0 || outCols <= 0)
    throw std::invalid_argument("Filter window " + std::to_string(c) + "x" +
                                std::to_string(d) +
                                " is larger than the image " +
                                std::to_string(a) + "x" + std::to_string(b));

  CTile empty(input.getHeContext());
  // Each task writes only its own slot k, so the vector needs no lock.
  std::vector<CTile> outputTiles(
    static_cast<size_t>(outRows) * outCols * e, empty);
  std::exception_ptr error;
#pragma omp parallel
  {
#pragma omp single
    {
      // k follows the loop order, k = (i * outCols + j) * e + m; firstprivate copies i, j, m and k
      // as each task is created, since the loops keep changing them.
      int k = 0;
      for (int i = 0; i < outRows; ++i)
        for (int j = 0; j < outCols; ++j)
          for (int m = 0; m < e; ++m, ++k) {
#pragma omp task firstprivate(i, j, m, k) shared(outputTiles, error)
            {
              // An exception cannot leave an OpenMP task, so it is caught here and the named
              // critical section keeps only the first one.
              try {
                computeOutputTile(input, filters, biases, rowStride, colStride,
                                  i, j, m, outputTiles[k]);
              } catch (...) {
#pragma omp critical(tilecrypt_ttconvolution_error)
                {
                  if (!error)
                    error = std::current_exception();
                }
              }
            }
          }
    }
  }
  // The parallel region ends with a barrier, so all tasks are finished here.
  if (error)
    std::rethrow_exception(error);
  return buildConvolutionOutput(input, outputTiles, filters);
}

void TTConvolution::validateConvolution(const CTileTensor& input,
                                        const TileTensor& filters,
                                        const TileTensor* biases,
                                        int rowStride,
                                        int colStride)
{
  const TTShape& is = input.getShape();
  input.validatePacked();
  if (is.getNumDims() != 3 || is.getDim(0).getTileSize() != 1 ||
      is.getDim(1).getTileSize() != 1 || is.getDim(2).getExternalSize() > 1)
    throw std::runtime_error(
      "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  // s slots per tile, of which n hold values.
  const int s = is.getDim(2).getTileSize();
  const int n = is.getDim(2).getOriginalSize();

  const TTShape& fs = filters.getShape();
  filters.validatePacked();
  // The last filter dimension must be duplicated at least n times, so that each filter tile
  // carries one value per input slot.
  if (fs.getNumDims() != 4 || fs.getDim(0).getTileSize() != 1 ||
      fs.getDim(1).getTileSize() != 1 || fs.getDim(2).getTileSize() != 1 ||
      fs.getDim(3).getTileSize() != s || fs.getDim(3).getNumDuplicated() < n)
    throw std::invalid_argument("Filters for Tile Tensor of shape "
                                "[a/1,b/1,n/s] must be of shape "
                                "[c/1,d/1,e/1,*f/s], where f>=n");

  if (biases != nullptr) {
    const TTShape& bs = biases->getShape();
    biases->validatePacked();
    if (bs.getNumDims() != 4 || bs.getDim(0).getTileSize() != 1 ||
        bs.getDim(0).getOriginalSize() != 1 ||
        bs.getDim(1).getTileSize() != 1 ||
        bs.getDim(1).getOriginalSize() != 1 ||
        bs.getDim(2).getTileSize() != 1 ||
        bs.getDim(2).getOriginalSize() != fs.getDim(2).getOriginalSize() ||
        bs.getDim(3).getTileSize() != s || bs.getDim(3).getNumDuplicated() < n)
      throw std::invalid_argument(
        "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape "
        "[c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], where g>=n");
  }

  if (rowStride < 1 || colStride < 1)
    throw std::invalid_argument("Strides must be positive numbers");

  // When the context manages chain indices itself, the chain index checks are skipped.
  if (input.getHeContext().getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (filters.getChainIndex() != input.getChainIndex())
    throw std::invalid_argument(
      "Filters must have the same chain index as this");
  if (biases != nullptr && biases->getChainIndex() != input.getChainIndex() - 1)
    throw std::invalid_argument(
      "Biases must have chain index lower than this by 1");
}

CTileTensor TTConvolution::buildConvolutionOutput(
  const CTileTensor& input,
  const std::vector<CTile>& outputTiles,
  const TileTensor& filters)
{
  TimerSectionGuard section("TTConvolution::buildConvolutionOutput");
  const TTDim& in2 = input.getShape().getDim(2);
  // unknown is true when the filters' duplication count f exceeds n (for example n 3, f 4), and is
  // passed into the output's third dimension.
  const bool unknown =
    in2.getOriginalSize() < filters.getShape().getDim(3).getNumDuplicated();
  TTShape shape;
  // Output shape [1/1, outRows*outCols*e/1, n/s]: all output tiles lie along dimension 1 in the
  // flat order of k.
  shape.addDim(TTDim(1, 1, 1));
  shape.addDim(TTDim(static_cast<int>(outputTiles.size()), 1, 1));
  shape.addDim(
    TTDim(in2.getOriginalSize(), in2.getTileSize(), 1, unknown, false, false));
  CTileTensor res(input.getHeContext(), shape);
  for (size_t k = 0; k < outputTiles.size(); ++k)
    res.getTileByFlatIndexImpl(static_cast<int>(k)) = outputTiles[k];
  // The tiles were placed one per flat index, so the tensor is marked packed directly.
  res.internalSetPacked();
  return res;
}

} // namespace tilecrypt
