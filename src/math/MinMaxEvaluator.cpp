/*
 * Computes approximate maxima, minima and the 0/1 indicators of where they occur over encrypted
 * tiles and tile tensors, building each comparison from an approximated sign of a difference.
 * Two-tile max and min return the value and an indicator; lists of tiles are reduced by a
 * tournament tree, and each element's indicator is then the product of its match results along its
 * path to the final. maxOverDim reduces a tensor dimension first across tiles, then inside the
 * single remaining tile by rotations, and multiplies the two indicator sets into res. The argmax
 * variants turn a whole tile into indicator-like values by repeated normalization, by a threshold
 * search or by a rotation tournament.
 */
#include "math/MinMaxEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/Indicator.h"
#include "math/MathUtils.h"
#include "math/ProjectingTensorIteratorTarget.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Zero repetitions are accepted; only negative counts throw.
void checkReps(int gRep, int fRep)
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
}

/// n rounded up to a power of two.
int roundUp(size_t n)
{
  // Tournament widths: a list of 5 tiles is laid out in 8 positions, so positions 5 to 7 never
  // play.
  return static_cast<int>(MathUtils::roundUpToPowerOf2(n));
}

} // namespace

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he,
                                 const FunctionEvaluator& fe,
                                 Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{}

// Every slot holds value at chainIndex; used as the indicator of a list with a single element.
CTile MinMaxEvaluator::encryptConstant(double value, int chainIndex) const
{
  CTile res(he);
  Encoder(he).encodeEncrypt(
    res, std::vector<double>(he.slotCount(), value), chainIndex);
  return res;
}

void MinMaxEvaluator::print(const CTile& tile, const std::string& title) const
{
  tile.debugPrint(title, verbosity, std::cout);
}

// ---- Two tiles -----------------------------------------------------------------

void MinMaxEvaluator::max(CTile& res,
                          CTile& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  // Uses max(a, b) = (a + b + |a - b|) / 2 with |a - b| taken as (a - b) * sign(a - b); for a = 3,
  // b = 1 the slot gets (4 + 2) / 2 = 3 and the indicator (1 + 1) / 2 = 1, while it is 0 where b
  // is larger.
  TimerSectionGuard section("MinMaxEvaluator::max");
  checkReps(gRep, fRep);
  CTile d = a;
  d.sub(b);
  CTile s = fe.sign(d, gRep, fRep, maxAbsVal, false);
  d.multiply(s);
  CTile sum = a;
  sum.add(b);
  sum.add(d);
  // With skipHalving, res holds a + b + |a - b|, twice the maximum.
  if (!skipHalving)
    sum.multiplyScalar(0.5);
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  res = std::move(sum);
  ind = std::move(s);
}

void MinMaxEvaluator::min(CTile& res,
                          CTile& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  TimerSectionGuard section(
    "MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  checkReps(gRep, fRep);
  CTile d = a;
  d.sub(b);
  CTile s = fe.sign(d, gRep, fRep, maxAbsVal, false);
  d.multiply(s);
  CTile sum = a;
  sum.add(b);
  // Subtracting |a - b| gives twice the minimum.
  sum.sub(d);
  if (!skipHalving)
    sum.multiplyScalar(0.5);
  // The indicator (1 - sign) / 2 is 1 where a is the smaller.
  s.multiplyScalar(-0.5);
  s.addScalar(0.5);
  res = std::move(sum);
  ind = std::move(s);
}

void MinMaxEvaluator::min(CTile& res,
                          Indicator& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  // The tile now holds computed values, so the flags marking a constant one or zero indicator are
  // cleared.
  min(res, ind.tile, a, b, gRep, fRep, maxAbsVal, skipHalving);
  ind.isOne = false;
  ind.isZero = false;
}

void MinMaxEvaluator::min(CTile& res,
                          std::vector<CTile>& indicators,
                          const std::vector<CTile>& cs,
                          int gRep,
                          int fRep,
                          double maxAbsVal) const
{
  TimerSectionGuard section(
    "MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  if (cs.empty())
    throw std::invalid_argument("MinMaxEvaluator::min: no tiles given");
  const int size = static_cast<int>(cs.size());
  std::vector<CTile> inds(size, CTile(he));
  // A single tile is its own minimum, with an indicator of encrypted ones.
  if (size == 1) {
    res = cs[0];
    inds[0] = encryptConstant(1.0, res.getChainIndex());
    indicators = std::move(inds);
    return;
  }
  const int n = roundUp(cs.size());
  std::vector<CTile> work(size, CTile(he));
  std::vector<Indicator> i1(n, Indicator(he));
  std::vector<Indicator> i2(n, Indicator(he));
  // Rounds of width n, n/2, ..., 2: with 5 tiles, n = 8 pairs 0-4 and passes 1 to 3 on, then 0-2
  // and 1-3 meet, then 0-1.
  for (int u = n; u >= 2; u /= 2) {
    const int h = u / 2;
    // Only the first round reads the inputs; it always sets work[0], so later rounds read the
    // winners.
    const std::vector<CTile>& source = work[0].isEmpty() ? cs : work;
    // Position i - h plays i and the winner lands at i - h; i1[i] is 1 where the left one is
    // smaller. The ranges [h, 2h) of different rounds are disjoint, so each i1 entry is written
    // once.
    for (int i = h; i < 2 * h; ++i) {
      // Only in the first round can i pass the last input; the left entry then moves on unmatched.
      if (i < size)
        min(work[i - h], i1[i], source[i - h], source[i], gRep, fRep,
            maxAbsVal, false);
      else
        work[i - h] = source[i - h];
    }
  }
  res = work[0];
  for (int k = 0; k < size; ++k) {
    int idx = k;
    // Follows element k through the rounds in the order they ran, idx being its position in the
    // current round.
    for (int u = n; u >= 2; u /= 2) {
      const int v = u / 2;
      // On the left it won where i1[idx + v] is 1; on the right it won where i1[idx] is 0, so the
      // complement is multiplied and it follows the winner to idx - v.
      if (idx < v) {
        i2[k].multiply(i1[idx + v]);
      } else {
        i2[k].multiplyNeg(i1[idx]);
        idx -= v;
      }
    }
    inds[k] = i2[k].tile;
  }
  indicators = std::move(inds);
}

// ---- Lists of tiles -------------------------------------------------------------

void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& work,
                                   std::vector<CTile>& inds,
                                   const CTileTensor& sourceGrid,
                                   const std::vector<int>& list,
                                   int n,
                                   int gRep,
                                   int fRep,
                                   double maxAbsVal) const
{
  // Position j plays j + h; the result overwrites work[j] and inds[j + h] is 1 where the left tile
  // is larger.
  const int h = n / 2;
  for (int i = h; i < 2 * h; ++i) {
    const int j = i - h;
    // work[j] is empty only in the first round, where both players are read from sourceGrid
    // through the flat indices in list.
    const bool started = !work[j].isEmpty();
    const CTile& left =
      started ? work[j] : sourceGrid.getTileByFlatIndex(list.at(j));
    // Past the list end there is no opponent; in the first round the left tile is copied through
    // unchanged.
    if (i < static_cast<int>(work.size())) {
      const CTile& right =
        started ? work[i] : sourceGrid.getTileByFlatIndex(list.at(i));
      max(work[j], inds[i], left, right, gRep, fRep, maxAbsVal, false);
    } else if (!started) {
      work[j] = left;
    }
  }
}

void MinMaxEvaluator::maxOnListOfTiles(CTile& out,
                                       CTileTensor& indicatorGrid,
                                       const CTileTensor& sourceGrid,
                                       const std::vector<int>& list,
                                       int gRep,
                                       int fRep,
                                       double maxAbsVal) const
{
  // A single tile is the maximum, and its indicator tile in indicatorGrid is set to encrypted
  // ones.
  if (list.size() == 1) {
    out = sourceGrid.getTileByFlatIndex(list[0]);
    indicatorGrid.getTileByFlatIndexImpl(list[0]) =
      encryptConstant(1.0, out.getChainIndex());
    return;
  }
  // With 3 tiles, n = 4: tile 0 plays tile 2 while tile 1 has a bye, then the two winners meet.
  const int n = roundUp(list.size());
  std::vector<CTile> work(list.size(), CTile(he));
  std::vector<CTile> inds(n, CTile(he));
  for (int u = n; u >= 2; u /= 2)
    maxTreeRound(work, inds, sourceGrid, list, u, gRep, fRep, maxAbsVal);
  out = work[0];
  computeMaxIndicators(indicatorGrid, list, inds);
}

void MinMaxEvaluator::computeMaxIndicators(CTileTensor& indicatorGrid,
                                           const std::vector<int>& list,
                                           const std::vector<CTile>& inds) const
{
  const int n = roundUp(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    CTile& t = indicatorGrid.getTileByFlatIndexImpl(list[k]);
    t = CTile(he);
    int idx = static_cast<int>(k);
    for (int c = n; c > 1; c /= 2) {
      const int h = c / 2;
      CTile factor(he);
      // On the left it won where inds[idx + h] is 1; on the right it won where inds[idx] is 0, so
      // 1 - inds[idx] is used and the element moves to the winner's position idx - h.
      if (idx < h) {
        factor = inds[idx + h];
      } else {
        if (!inds[idx].isEmpty()) {
          factor = inds[idx];
          factor.negate();
          factor.addScalar(1);
        }
        idx -= h;
      }
      // A match that never took place gives no factor.
      if (factor.isEmpty())
        continue;
      if (t.isEmpty())
        t = std::move(factor);
      else
        t.multiply(factor);
    }
  }
}

// ---- Tile tensors ------------------------------------------------------------------

void MinMaxEvaluator::maxOverDuplicatedDim(const CTileTensor& ctt,
                                           CTileTensor& res,
                                           int dim) const
{
  // A fully duplicated dimension has one element per position, so ctt is left as the maximum and
  // res becomes an all-ones indicator in ctt's shape and chain index.
  always_assert(ctt.getShape().getDim(dim).isFullyDuplicated());
  TTShape shape = ctt.getShape();
  shape.clearUnknowns();
  DoubleTensor ones(shape.getOriginalSizes());
  ones.setVal(1.0);
  CTileTensor out(he, shape);
  TTEncoder(he, NONE).encodeEncrypt(out, shape, ones, ctt.getChainIndex());
  res = std::move(out);
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& ctt,
                                      CTileTensor& res,
                                      int dim,
                                      int gRep,
                                      int fRep,
                                      double maxAbsVal) const
{
  TimerSectionGuard section("MinMaxEvaluator::maxTilesOverDim");
  const TTShape shape = ctt.getShape();
  // res always gets ctt's layout, so that the in-tile step can fill it.
  res = CTileTensor(he, shape);
  // With one tile along dim nothing is compared across tiles; res keeps empty tiles, which the
  // in-tile step fills by assignment.
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  const std::vector<int> ext = shape.getExternalSizes();
  TTShape reduced = shape;
  // Original size equal to the tile size leaves one tile along dim.
  reduced.getDim(dim).setOriginalSize(reduced.getDim(dim).getTileSize(),
                                      false);
  const std::vector<int> reducedExt = reduced.getExternalSizes();

  TensorIterator reducedIt(reducedExt, true);
  std::vector<std::vector<int>> lists(reducedIt.getTotalSize());
  ProjectingTensorIteratorTarget projection(reducedIt);
  // The projection moves reducedIt to the reduced position of each tile it visits, so each list
  // collects the flat indices of the tiles along dim; external sizes [3, 2] reduced over dim 0
  // give 2 lists of 3.
  TensorIterator it(ext, true);
  it.setTarget(projection);
  do {
    lists.at(reducedIt.getPos()).push_back(it.getPos());
  } while (it.next());

  std::vector<CTile> reducedTiles(lists.size(), CTile(he));
  // The lists are disjoint, so each task writes its own reducedTiles entry and its own tiles of
  // res.
  TileLoop::run(static_cast<int>(lists.size()), true, [&](int i) {
    maxOnListOfTiles(reducedTiles[i], res, ctt, lists[i], gRep, fRep,
                     maxAbsVal);
  });
  CTileTensor out(he, reduced);
  for (size_t i = 0; i < reducedTiles.size(); ++i)
    out.getTileByFlatIndexImpl(static_cast<int>(i)) =
      std::move(reducedTiles[i]);
  out.internalSetPacked();
  // ctt now holds the tile maxima with one tile along dim, as maxInTilesOverDim requires.
  ctt = std::move(out);
}

void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& ctt,
                                        CTileTensor& res,
                                        int dim,
                                        int gRep,
                                        int fRep,
                                        double maxAbsVal) const
{
  TimerSectionGuard section("MinMaxEvaluator::maxInTilesOverDim");
  const TTShape& shape = ctt.getShape();
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("maxInTilesOverDim: Dimension has external size larger "
                      "than one. Perform maximum over tiles first.",
                      dim);
  // Rounds use rotations ro, 2 * ro, ... below ro * tileSize; tileSize 4 and ro 2 give rotations 2
  // and 4.
  const int ro = shape.getRotateOffsetOfDim(dim);
  const int tileSize = shape.getDim(dim).getTileSize();
  CTileTensor tmp(he, shape);
  const int numTiles = shape.getNumUsedTiles();
  TileLoop::run(numTiles, true, [&](int i) {
    tournamentMax(ctt.getTileByFlatIndexImpl(i), tmp.getTileByFlatIndexImpl(i),
                  ro, ro * tileSize, gRep, fRep, maxAbsVal);
  });
  // After the tournament every slot along dim holds the maximum, recorded as one element
  // duplicated tileSize times.
  TTShape collapsed = shape;
  collapsed.getDim(dim).setOriginalSize(1, false);
  collapsed.getDim(dim).setNumDuplicated(tileSize);
  ctt.internalChangeMetadata(collapsed);

  // Each res tile, in the original layout, is paired with the tmp tile at its projected position;
  // several res tiles may share one tmp tile.
  std::vector<std::pair<int, int>> pairs;
  TensorIterator tmpIt(tmp.getShape().getExternalSizes(), true);
  ProjectingTensorIteratorTarget projection(tmpIt);
  TensorIterator resIt(res.getShape().getExternalSizes(), true);
  resIt.setTarget(projection);
  do {
    pairs.emplace_back(resIt.getPos(), tmpIt.getPos());
  } while (resIt.next());
  TileLoop::run(static_cast<int>(pairs.size()), true, [&](int p) {
    CTile& r = res.getTileByFlatIndexImpl(pairs[p].first);
    const CTile& t = tmp.getTileByFlatIndex(pairs[p].second);
    // Without an across-tile step the res tile is empty and takes the in-tile indicator as is;
    // otherwise the two indicators multiply.
    if (r.isEmpty())
      r = t;
    else
      r.multiply(t);
  });
}

void MinMaxEvaluator::maxOverDim(CTileTensor& ctt,
                                 CTileTensor& res,
                                 int dim,
                                 int gRep,
                                 int fRep,
                                 double maxAbsVal) const
{
  TimerSectionGuard section("MinMaxEvaluator::maxOverDim");
  const TTShape& shape = ctt.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) +
                        " does not exist in this tile tensor",
                      -1);
  shape.validateDimExists(dim);
  ctt.validatePacked();
  if (shape.getDim(dim).getNumUnusedSlots() > 0)
    shape.reportError("MinMaxEvaluator::maxOverDim() does not support "
                      "computing maximum over a dimension with unused slots",
                      dim);
  checkReps(gRep, fRep);
  // No comparison is needed here, and the tile steps are skipped.
  if (shape.getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(ctt, res, dim);
    return;
  }
  // This order is required: maxInTilesOverDim rejects a dimension that still spans several tiles.
  maxTilesOverDim(ctt, res, dim, gRep, fRep, maxAbsVal);
  maxInTilesOverDim(ctt, res, dim, gRep, fRep, maxAbsVal);
  res.internalSetPacked();
}

// ---- Argmax inside one tile -----------------------------------------------------------

void MinMaxEvaluator::tournamentMax(CTile& src,
                                    CTile& inds,
                                    int startRot,
                                    int endRot,
                                    int gRep,
                                    int fRep,
                                    double maxAbsVal) const
{
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  const int slots = src.slotCount();
  inds = CTile(he);
  // startRot 1 and endRot 8 give rounds with r = 1, 2 and 4.
  for (int r = startRot; r < endRot; r *= 2) {
    CTile rot = src;
    rot.rotate(r);
    CTile m(he);
    CTile ind(he);
    max(m, ind, src, rot, gRep, fRep, maxAbsVal, false);
    // Mask is 1 on the first r slots of each block of 2 * r and 0 on the rest; for r = 2 it reads
    // 1, 1, 0, 0, 1, 1, ...
    std::vector<double> maskVals(slots, 1.0);
    for (int s = 0; s < slots; s += 2 * r)
      for (int l = s + r; l < s + 2 * r && l < slots; ++l)
        maskVals[l] = 0.0;
    PTile mask(he);
    Encoder(he).encode(mask, maskVals,
                       std::max(rot.getChainIndex(), m.getChainIndex()));
    // Only the first half of each block keeps its pairwise maximum; rotating by -r copies it into
    // the zeroed second half, so after the last round every slot of the range holds the maximum.
    m.multiplyPlain(mask);
    CTile back = m;
    back.rotate(-r);
    back.add(m);
    src = std::move(back);
    // The first half keeps ind and the second half gets 1 - ind from its partner, so the product
    // over rounds is 1 only along the winner's path.
    ind.multiplyPlain(mask);
    CTile t = ind;
    t.negate();
    t.addPlain(mask);
    t.rotate(-r);
    ind.add(t);
    if (inds.isEmpty())
      inds = std::move(ind);
    else
      inds.multiply(ind);
  }
}

void MinMaxEvaluator::tournamentArgmax(CTile& src,
                                       int gRep,
                                       int fRep,
                                       double maxAbsVal) const
{
  // Dividing by maxAbsVal lets the tournament run with bound 1; src is then replaced by the
  // indicators.
  if (maxAbsVal != 1)
    src.multiplyScalar(1 / maxAbsVal);
  CTile inds(he);
  tournamentMax(src, inds, 1, src.slotCount(), gRep, fRep, 1.0);
  src = std::move(inds);
}

void MinMaxEvaluator::approxArgmax(CTile& src,
                                   int numIterations,
                                   int gRep,
                                   int fRep,
                                   double maxAbsVal) const
{
  TimerSectionGuard section("MinMaxEvaluator::approxArgmax");
  if (numIterations < 0)
    throw std::invalid_argument(
      "approxArgmax: the number of iterations must not be negative, got " +
      std::to_string(numIterations));
  checkReps(gRep, fRep);
  const int m = src.slotCount();
  if (maxAbsVal != 1)
    src.multiplyScalar(1 / maxAbsVal);
  // The threshold starts at 0.5 and moves by 0.25, 0.125, ...: up when some slot exceeds it, down
  // otherwise.
  CTile threshold = encryptConstant(0.5, -1);
  CTile tmp = src;
  for (int it = 0;; ++it) {
    print(threshold, "threshold");
    tmp.sub(threshold);
    print(tmp, "tmp-threshold");
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    print(tmp, "sign(tmp-threshold)");
    // With c of the m slots above the threshold, the signs plus 1 - 1/m per slot sum to 2c - 1,
    // and dividing by 2m - 1 makes the value negative only when c = 0; for m = 4, c = 2 it is 3/7.
    tmp.addScalar(1 - 1.0 / m);
    print(tmp, "tmp after offsetting range");
    tmp.innerSum(1, m, false);
    print(tmp, "tmp inner sum");
    tmp.multiplyScalar(1.0 / (2.0 * m - 1));
    print(tmp, "c0 * (1/(2M-1))");
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    print(tmp, "sign(tmp * (1/(2M-1)))");
    // The last sign is kept for the final step below instead of updating here.
    if (it == numIterations)
      break;
    tmp.multiplyScalar(std::pow(0.5, it + 2));
    print(tmp, "sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(it) + "+2}");
    threshold.add(tmp);
    tmp = src;
    if (verbosity > 1) {
      std::cout << std::endl;
      std::cout.flush();
    }
  }
  // The threshold moves by (s - 1) * 0.5^(numIterations + 2): unchanged when some slot exceeds it,
  // lowered otherwise; with numIterations = 0 and no slot above 0.5 it drops to 0.
  tmp.addScalar(-1);
  tmp.multiplyScalar(std::pow(0.5, numIterations + 2));
  print(tmp, "(final tmp - 1) * 0.5^{" + std::to_string(numIterations) +
               "+2}");
  threshold.add(tmp);
  print(threshold, "threshold");
  src.sub(threshold);
  print(src, "src-threshold");
  fe.signInPlace(src, gRep, fRep, 1.0, true);
  print(src, "sign(src-threshold)");
}

void MinMaxEvaluator::argmax(CTile& src,
                             int bitResolution,
                             int numIterations,
                             double maxAbsVal) const
{
  TimerSectionGuard section("MinMaxEvaluator::argmax");
  if (verbosity > 1) {
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
    std::cout.flush();
  }
  print(src, "src at start");
  const int m = src.slotCount();
  // Maps x to x / (m * maxAbsVal) + 0.5 / m; with m = 8, maxAbsVal 1 and x = 1 this is 0.1875.
  src.multiplyScalar(1 / (m * maxAbsVal));
  src.addScalar(0.5 / m);
  CTile inv = src;
  // Each iteration divides by the sum of all slots and squares, so large entries gain on small
  // ones: 0.6 and 0.4 give 0.36 and 0.16, then about 0.48 and 0.09.
  for (int i = 0; i < numIterations; ++i) {
    const std::string n = std::to_string(i);
    print(src, "src at start of iteration #" + n);
    // innerSum over the m slots leaves the total in every slot, which is then inverted with
    // bitResolution.
    inv.innerSum(1, m, false);
    print(inv, "inv after inner sum iteration #" + n);
    fe.inversePositiveWithoutScaling(inv, bitResolution);
    print(inv, "inv after inverse iteration #" + n);
    src.multiply(inv);
    print(src, "src end of iteration #" + n);
    if (verbosity > 0) {
      std::cout << std::endl;
      std::cout.flush();
    }
    src.square();
    // The next sum is taken over the squared values, so the result ends squared rather than
    // normalized.
    inv = src;
  }
  print(src, "result");
}

} // namespace tilecrypt
