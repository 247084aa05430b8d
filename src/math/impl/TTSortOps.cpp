/*
 * Builds encrypted one-hot tables of window sums over a 0/1 vector, spreads a vector's elements
 * one per tile, and sorts along a dimension by a sorting network. The partial-sum functions share
 * layerShape and zeroLayer: each starts from a packed all-zero layer and writes only the tiles it
 * needs, so unwritten columns stay encrypted zeros. Layer L >= 2 needs layer one and layer L - 1,
 * so callers build layers in increasing order. Tiles are addressed by flat index e + t * i: tile e
 * of dimension 0 in column i, with t tiles along dimension 0. sortAlongDim runs one
 * compare-and-exchange per network stage, in place on src.
 */
#include "math/impl/TTSortOps.h"

#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/SortNetwork.h"
#include "math/SortNetworkStage.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Every slot holds value, so scalar arithmetic with this tile acts on all slots alike.
CTile encryptConstant(const HeContext& he, int value)
{
  CTile res(he);
  Encoder(he).encodeEncrypt(res, std::vector<int>(he.slotCount(), value), -1);
  return res;
}

/// Checks the indicator vector; returns the layer shape.
TTShape layerShape(const CTileTensor& src)
{
  src.validatePacked();
  const TTShape& s = src.getShape();
  if (s.getNumDims() != 2)
    throw std::runtime_error(
      "partialSumsIndicators: src must be of 2 dimension");
  if (!s.getDim(0).isInterleaved())
    throw std::runtime_error("partialSumsIndicators: src must be interleaved.");
  // One column per sum value i from 0 to n - 1; fewer than 2 entries are refused.
  const int n = s.getDim(0).getOriginalSize();
  if (n < 2)
    throw std::runtime_error(
      "partialSumsIndicators: src must contain at least 2 entries");
  TTShape res;
  res.addDim(s.getDim(0));
  // Tile size 1 along dimension 1 makes each of the n columns a tile of its own, hence the flat
  // index e + t * i.
  res.addDim(TTDim(n, 1, 1));
  return res;
}

/// A packed layer of the shape whose every tile is zero.
CTileTensor zeroLayer(const HeContext& he, const TTShape& shape)
{
  CTileTensor res(he, shape);
  // A single encryption: every used tile receives a copy of the same zero tile, so the loop
  // encrypts nothing.
  const CTile zero = encryptConstant(he, 0);
  TileLoop::run(shape.getNumUsedTiles(), true,
                [&](int i) { res.getTileByFlatIndexImpl(i) = zero; });
  // Every used tile has been written, so the layer can be marked packed; the validatePacked calls
  // on layers later rely on it.
  res.internalSetPacked();
  return res;
}

} // namespace

void TTSortOps::partialSumsIndicatorsGetLayerZero(const TTFunctionEvaluator& fe,
                                                  CTileTensor& out,
                                                  const CTileTensor& src)
{
  const HeContext& he = fe.getHeContext();
  CTileTensor res = zeroLayer(he, layerShape(src));
  // Only flat tile 0, dimension-0 tile 0 of column 0, becomes all ones; every other tile stays
  // zero.
  res.getTileByFlatIndexImpl(0) = encryptConstant(he, 1);
  out = std::move(res);
}

void TTSortOps::partialSumsIndicatorsGetLayerOne(const TTFunctionEvaluator& fe,
                                                 CTileTensor& out,
                                                 const CTileTensor& src)
{
  const HeContext& he = fe.getHeContext();
  CTileTensor res = zeroLayer(he, layerShape(src));
  const int t = src.getShape().getDim(0).getExternalSize();
  TileLoop::run(t, true, [&](int e) {
    const CTile& x = src.getTileByFlatIndex(e);
    // Column 1 (flat e + t) gets x and column 0 (flat e) gets 1 - x, computed as -(x - 1); for
    // example, x = 1 gives 1 in column 1 and 0 in column 0. Columns 2 and up stay zero.
    res.getTileByFlatIndexImpl(e + t) = x;
    CTile notX = x;
    notX.addScalar(-1);
    notX.multiplyScalar(-1);
    res.getTileByFlatIndexImpl(e) = std::move(notX);
  });
  out = std::move(res);
}

void TTSortOps::partialSumsIndicatorsGetLayer(const TTFunctionEvaluator& fe,
                                              CTileTensor& out,
                                              const CTileTensor& layerOne,
                                              const CTileTensor& prevLayer,
                                              int layer)
{
  layerOne.validatePacked();
  prevLayer.validatePacked();
  const HeContext& he = fe.getHeContext();
  const TTShape& shape = layerOne.getShape();
  const int n = shape.getDim(0).getOriginalSize();
  // The tiles along dimension 0 are those the layer tensors actually have.
  const int t = shape.getDim(0).getExternalSize();
  CTileTensor res = zeroLayer(he, shape);
  // A window of layer bits sums to at most layer, so the columns past layer stay zero; n caps the
  // count at the tensor's columns.
  const int columns = std::min(layer + 1, n);
  TileLoop::run(columns * t, true, [&](int pos) {
    const int e = pos % t;
    const int i = pos / t;
    // Element j = s * t + e of the interleaved dimension sits in tile e at slot s, and element j +
    // layer - 1 sits in tile r at slot s + q, so rotating tile r by q lines it up with j. For
    // example, t = 2, layer = 3, e = 1 give q = 1, r = 1: j = 2s + 1 pairs with 2s + 3, which is
    // in tile 1 at slot s + 1.
    const int q = (e + layer - 1) / t;
    const int r = (e + layer - 1) % t;
    CTile sum(he);
    // Sum i over the longer window comes either from sum i - 1 over the shorter window with the
    // new bit 1 (layer one, column 1, flat r + t)...
    if (i > 0) {
      CTile term = layerOne.getTileByFlatIndex(r + t);
      term.rotate(q);
      term.multiply(prevLayer.getTileByFlatIndex(e + t * (i - 1)));
      sum = std::move(term);
    }
    // ...or from sum i with the new bit 0 (layer one, column 0, flat r). A shorter window of layer
    // - 1 bits cannot reach sum layer, hence i < layer.
    if (i < layer) {
      CTile term = layerOne.getTileByFlatIndex(r);
      term.rotate(q);
      term.multiply(prevLayer.getTileByFlatIndex(e + t * i));
      // For column 0 the first term is absent, so sum is still empty here.
      if (sum.isEmpty())
        sum = std::move(term);
      else
        sum.add(term);
    }
    res.getTileByFlatIndexImpl(e + t * i) = std::move(sum);
  });
  out = std::move(res);
}

void TTSortOps::reshapeVectorHorizontalToVertical(const TTFunctionEvaluator& fe,
                                                  CTileTensor& out,
                                                  const CTileTensor& src)
{
  TimerSectionGuard section(
    "TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  src.validatePacked();
  const TTShape& s = src.getShape();
  if (s.getNumDims() != 2)
    throw std::runtime_error("reshapeVector: src must be of 2 dimension");
  const HeContext& he = fe.getHeContext();
  const int n = s.getDim(0).getOriginalSize();
  const int slots = he.slotCount();
  const bool interleaved = s.getDim(0).isInterleaved();
  // Dimension 0 becomes one element in a tile spanning all slots, with src's interleaving. Each
  // output tile holds its element at slot 0 and rotation leftovers elsewhere, hence the unused
  // slots are marked unknown.
  TTDim first(1, slots, 1);
  first.setInterleaved(interleaved, 1);
  first.setAreUnusedSlotsUnknown(true);
  TTShape shape;
  shape.addDim(first);
  shape.addDim(TTDim(n, 1, 1));
  CTileTensor res(he, shape);
  const int t = s.getDim(0).getExternalSize();
  TileLoop::run(n, true, [&](int k) {
    CTile tile =
      src.getTileByFlatIndex(interleaved ? k % t : k / slots);
    tile.rotate(interleaved ? k / t : k % slots);
    res.getTileByFlatIndexImpl(k) = std::move(tile);
  });
  res.internalSetPacked();
  out = std::move(res);
}

void TTSortOps::sortAlongDim(const TTFunctionEvaluator& fe,
                             CTileTensor& src,
                             const SortNetwork& network,
                             int dim,
                             int gRep,
                             int fRep,
                             double maxAbsVal)
{
  const HeContext& he = fe.getHeContext();
  // A copy rather than a reference, because src is replaced at the end of every stage.
  const TTShape shape = src.getShape();
  shape.validateDimExists(dim);
  const TTDim& sorted = shape.getDim(dim);
  if (!sorted.isInterleaved() && sorted.getExternalSize() > 1)
    shape.reportError("sortAlongDim is only supported on an interleaved "
                      "dimension or on a dimension whose external size is 1",
                      dim);
  const int n = sorted.getOriginalSize();
  std::vector<int> sizes(shape.getNumDims(), 1);
  sizes[dim] = n;

  // The masks have n entries along dim and 1 elsewhere; the other dimensions are fully duplicated
  // so that one mask covers all their positions.
  TTShape maskShape(shape.getTileSizes());
  maskShape.setOriginalSizes(sizes, false);
  for (int d = 0; d < maskShape.getNumDims(); ++d) {
    if (d == dim) {
      // The masks meet src slot by slot: same interleaving.
      maskShape.getDim(d).setInterleaved(sorted.isInterleaved(), 1);
      if (sorted.isInterleaved())
        maskShape.getDim(d).setInterleavedExternalSize(
          sorted.getExternalSize());
    } else {
      maskShape.getDim(d).setFullyDuplicated();
    }
  }

  // Scales into the comparison's range; the exact test for 1 skips both scalar multiplications.
  if (maxAbsVal != 1)
    src.multiplyScalar(1 / maxAbsVal);
  const TTEncoder encoder(he, NONE);
  auto encodeMask = [&](DoubleTensor mask) {
    mask.reshape(sizes, false, true);
    PTileTensor res(he);
    encoder.encode(res, maskShape, mask, -1);
    return res;
  };
  for (const SortNetworkStage& stage : network.getStages()) {
    const int d = stage.getDist();
    always_assert(stage.getDist() > 0);
    const CTileTensor h = src.getPseudoRotateAlongDim(dim, d, false);
    // m weights src against h: big = src * m + h * (1 - m), so m = 1 picks src and m = 0 picks h,
    // and small = src + h - big is the other value. For example, src 0.3, h 0.1 and m 1 give big
    // 0.3 and small 0.1.
    const CTileTensor m = fe.compare(src, h, gRep, fRep, 1.0);
    CTileTensor o = m;
    o.negate();
    o.addScalar(1, false);
    CTileTensor big = src.getMultiply(m);
    big.add(h.getMultiply(o));
    CTileTensor small = src.getAdd(h);
    small.sub(big);
    // h holds each position's partner at distance d. Rotating small back by -d moves the pair's
    // second value to the partner's position, so left entries take big and right entries take
    // small.
    small.pseudoRotateAlongDim(dim, -d, false);

    // Masks are encoded again at each stage because each stage has its own distance and entry
    // sets.
    const PTileTensor left = encodeMask(stage.getLeftEntriesMask(n));
    const PTileTensor right = encodeMask(stage.getRightEntriesMask(n));
    const PTileTensor untouched = encodeMask(stage.getNotTouchedMask(n));
    CTileTensor res = big.getMultiplyPlain(left);
    res.add(small.getMultiplyPlain(right));
    // Positions that no comparison of this stage touches keep their src value.
    res.add(src.getMultiplyPlain(untouched));
    src = std::move(res);
  }
  // Undoes the scaling applied before the stages.
  if (maxAbsVal != 1)
    src.multiplyScalar(maxAbsVal);
}

} // namespace tilecrypt
