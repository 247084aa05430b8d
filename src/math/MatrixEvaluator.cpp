/*
 * Multiplies and transposes d x d matrix blocks packed one per ciphertext tile, with the d*d
 * entries in slot order and each repeated duplicateFactor times, by the diagonal method: rotate,
 * multiply by a plaintext mask, add. The constructor builds the mask lists once from d. The sigma
 * and tau lists reorder the two operands, and the phi-power masks and rotations of tau then pair
 * them for the d products that mult sums. The optional transpose list serves transpose. Masks are
 * encoded to plaintexts only when needed and kept in member caches per transform, each tied to one
 * chain index and emptied when a tile at another chain index arrives, so mult and transpose change
 * evaluator state. Independent rotations, encodings and products are spread over the cores through
 * TileLoop; while a circuit is being recorded they are grouped in IndependentBlocks, and rotations
 * are derived from one another.
 */
#include "math/MatrixEvaluator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/impl/TileLoop.h"
#include "math/impl/TileRecordingHook.h"

namespace tilecrypt {

namespace {

/// Whether loops over independent products should spread over the cores:
/// not inside a parallel region already (no nested teams), and only when
/// there is more than one item.
bool spread(int n) { return n > 1 && !omp_in_parallel(); }

/// The sum of term(i) over i < n, computed over the cores: each thread adds
/// its terms into its own partial sum and the partial sums are added at the
/// end, so that at most one term per thread is alive. Inside the loop every
/// operation runs on one thread; outside a parallel region a single item
/// keeps the operations' own parallelism. A term left empty is skipped.
/// The sum of terms, added in pairs (a tree of additions); empty terms are
/// skipped.
CTile addUp(const HeContext& he, std::vector<CTile>& terms)
{
  // Pairwise tree: at step s, term i absorbs term i + s for every i that is a multiple of 2s. E.g.
  // with 5 terms, step 1 adds 1 into 0 and 3 into 2, step 2 adds 2 into 0, and step 4 adds 4 into
  // 0.
  for (size_t step = 1; step < terms.size(); step *= 2)
    for (size_t i = 0; i + step < terms.size(); i += 2 * step) {
      CTile& b = terms[i + step];
      if (b.isEmpty())
        continue;
      // An empty left term takes the right one by move, so an empty tile never enters an addition.
      if (terms[i].isEmpty())
        terms[i] = std::move(b);
      else
        terms[i].add(b);
    }
  // With no terms the result is an empty tile of the context.
  return terms.empty() ? CTile(he) : std::move(terms[0]);
}

// term(i, out) receives an empty tile of he to fill and may leave it empty. The result is empty
// when n <= 0 or every term is empty. On the threaded path, the grouping of additions depends on
// which thread TileLoop gives each i.
template <typename F>
CTile sumOfTerms(const HeContext& he, int n, F&& term)
{
  // Recording a circuit: the terms are a block of independent computations
  // (for a scheduler to spread over its workers), added up after the block.
  if (TileRecordingHook::find(he) != nullptr && !omp_in_parallel()) {
    // std::max keeps a negative n from converting to a huge vector size.
    std::vector<CTile> terms(std::max(n, 0), CTile(he));
    {
      IndependentBlock block(he);
      TileLoop::run(n, spread(n), [&](int i) { term(i, terms[i]); });
    }
    return addUp(he, terms);
  }
  const bool parallel = spread(n);
  // One partial per thread, capped at n; the serial path uses one. E.g. n = 10 with 4 threads
  // gives 4 partials.
  std::vector<CTile> partial(
    parallel ? std::min(n, std::max(1, omp_get_max_threads())) : 1, CTile(he));
  TileLoop::run(n, parallel, [&](int i) {
    CTile t(he);
    term(i, t);
    if (t.isEmpty())
      return;
    // Indexed by the thread's number, so that threads write to different partials.
    CTile& acc = partial.at(parallel ? omp_get_thread_num() : 0);
    if (acc.isEmpty())
      acc = std::move(t);
    else
      acc.add(t);
  });
  // The partials are combined serially after the loop.
  CTile res(he);
  for (CTile& p : partial) {
    if (p.isEmpty())
      continue;
    if (res.isEmpty())
      res = std::move(p);
    else
      res.add(p);
  }
  return res;
}

} // namespace

// Prints the rotation index, then each mask value followed by a comma.
void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he,
                                 const std::vector<int>& shape,
                                 bool buildTranspose)
    : he(he), tileShape(shape)
{
  TimerSectionGuard section("MatrixEvaluator::init");
  always_assert(tileShape.size() == 3);
  always_assert(tileShape.at(0) == tileShape.at(1));
  d = tileShape[0];
  // A single diagonal leaves the baby-step giant-step spacing undefined.
  if (d < 2)
    throw std::invalid_argument(
      "MatrixEvaluator needs matrix blocks of at least 2x2, got block size " +
      std::to_string(d));
  // duplicateFactor is the product of the tile sizes after the first two; the size-3 assert leaves
  // exactly one such size. E.g. shape {4, 4, 8}: d = 4, duplicateFactor 8, encoding shape [16, 8]
  // with original sizes [16, 1].
  duplicateFactor = 1;
  std::vector<int> tiles = {d * d};
  for (size_t i = 2; i < tileShape.size(); ++i) {
    duplicateFactor *= tileShape[i];
    tiles.push_back(tileShape[i]);
  }
  encodingShape = TTShape(tiles);
  std::vector<int> sizes(tiles.size(), 1);
  sizes[0] = d * d;
  encodingShape.setOriginalSizes(sizes);
  for (int i = 1; i < encodingShape.getNumDims(); ++i)
    encodingShape.getDim(i).setFullyDuplicated();
  // The lists depend only on d. The transpose list stays empty unless requested, and transpose
  // asserts that it is not empty.
  phiPowerDiags = buildPhiPowerDiags();
  sigmaDiags = buildSigmaDiags();
  tauDiags = buildTauDiags();
  if (buildTranspose)
    transposeDiags = buildTransposeDiags();
}

// Single-copy layout [d, d, 1], with the transpose diagonals built.
MatrixEvaluator::MatrixEvaluator(const HeContext& he, int d)
    : MatrixEvaluator(he, {d, d, 1}, true)
{}

// ---- Diagonal lists -------------------------------------------------------------

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildSigmaDiags() const
{
  // 2d - 1 diagonals with consecutive indices 1-d..d-1, so linearTransformBsgs finds step 1. For k
  // >= 0 the mask covers slots k*d to k*d + d - k - 1; for k < 0 it covers (d+k)*d - k to (d+k)*d
  // + d - 1. E.g. d = 3: k = 1 covers slots 3..4, and k = -1 covers slots 7..8.
  std::vector<Diagonal> res;
  for (int k = 1 - d; k <= d - 1; ++k) {
    Diagonal diag{k, std::vector<double>(d * d, 0.0)};
    const int from = k >= 0 ? k * d : (d + k) * d - k;
    const int to = k >= 0 ? k * d + d - k - 1 : (d + k) * d + d - 1;
    for (int l = from; l <= to; ++l)
      diag.values[l] = 1;
    res.push_back(diag);
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTauDiags() const
{
  std::vector<Diagonal> res;
  // d diagonals with indices 0, d, ..., (d-1)*d, so the step is d; diagonal k*d sets slots k, k +
  // d, ..., k + (d-1)*d. E.g. d = 3, k = 1: index 3, slots 1, 4, 7.
  for (int k = 0; k < d; ++k) {
    Diagonal diag{k * d, std::vector<double>(d * d, 0.0)};
    for (int i = 0; i < d; ++i)
      diag.values[k + i * d] = 1;
    res.push_back(diag);
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTransposeDiags()
  const
{
  std::vector<Diagonal> res;
  // Indices delta*(d-1) for delta from 1-d to d-1, so the step is d - 1, which needs d >= 2. The
  // mask sets slot c*d + r for every r whose c = r - delta is in range. E.g. d = 3, delta = 1:
  // index 2, with slots 1 (r 1, c 0) and 5 (r 2, c 1).
  for (int delta = 1 - d; delta <= d - 1; ++delta) {
    Diagonal diag{delta * (d - 1), std::vector<double>(d * d, 0.0)};
    for (int r = 0; r < d; ++r) {
      const int c = r - delta;
      if (c >= 0 && c < d)
        diag.values[c * d + r] = 1;
    }
    res.push_back(diag);
  }
  return res;
}

std::vector<std::vector<MatrixEvaluator::Diagonal>>
MatrixEvaluator::buildPhiPowerDiags() const
{
  // res[0] stays empty. For m >= 1, low (index m) masks the slots whose position within each run
  // of d is below d - m, and high (index d*d - d + m) masks the rest. E.g. d = 3, m = 1: low is
  // slots 0, 1, 3, 4, 6, 7 and high is slots 2, 5, 8.
  std::vector<std::vector<Diagonal>> res(d);
  for (int m = 1; m < d; ++m) {
    Diagonal low{m, std::vector<double>(d * d, 0.0)};
    Diagonal high{d * d - d + m, std::vector<double>(d * d, 0.0)};
    for (int l = 0; l < d * d; ++l) {
      if (l % d < d - m)
        low.values[l] = 1;
      else
        high.values[l] = 1;
    }
    res[m] = {low, high};
  }
  return res;
}

// ---- Transforms ---------------------------------------------------------------

std::shared_ptr<PTile> MatrixEvaluator::encodeDiagonal(
  const std::vector<double>& values,
  int chainIndex) const
{
  // The layout of the encoding shape [d*d, *t]: value l fills the t
  // consecutive slots from l * t. One tile, encoded on the calling thread.
  const int slots = encodingShape.getNumSlotsInTile();
  // The encoding shape must fill exactly one tile of the context, so each diagonal becomes one
  // plaintext.
  always_assert(slots == he.slotCount());
  std::vector<double> slotValues(slots, 0.0);
  for (int l = 0; l < d * d; ++l)
    for (int b = 0; b < duplicateFactor; ++b)
      slotValues[l * duplicateFactor + b] = values[l];
  auto res = std::make_shared<PTile>(he);
  // Encoded at the caller's chain index, to match the ciphertext it will multiply.
  Encoder(he).encode(*res, slotValues, chainIndex);
  return res;
}

// Each iteration writes only its own element of res; block.end() closes the independent block
// before the results are returned.
std::vector<std::shared_ptr<PTile>> MatrixEvaluator::encodeDiagonals(
  const std::vector<std::vector<double>>& values,
  int chainIndex) const
{
  const int n = static_cast<int>(values.size());
  std::vector<std::shared_ptr<PTile>> res(values.size());
  IndependentBlock block(he);
  TileLoop::run(n, spread(n),
                [&](int i) { res[i] = encodeDiagonal(values[i], chainIndex); });
  block.end();
  return res;
}

// Plain diagonal method, with one rotation and one fresh encoding per diagonal. result is left
// untouched when diagonals is empty.
void MatrixEvaluator::linearTransform(const CTile& input,
                                      const std::vector<Diagonal>& diagonals,
                                      CTile& result) const
{
  bool first = true;
  for (const Diagonal& diag : diagonals) {
    CTile rotated = input;
    // Indices count entries, so rotations are scaled by duplicateFactor to slots.
    rotated.rotate(diag.index * duplicateFactor);
    rotated.multiplyPlain(*encodeDiagonal(diag.values, input.getChainIndex()));
    if (first)
      result = std::move(rotated);
    else
      result.add(rotated);
    first = false;
  }
}

// Keyed by diagonal index within the cache's chain index; the rotation is not part of the key, so
// each cache must pair each index with one rotation, as linearTransformBsgs does.
std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(
  int diagonalIndex,
  int rotation,
  const std::vector<Diagonal>& diagonals,
  int chainIndex,
  DiagonalCache& cache) const
{
  // A new chain index drops every plaintext encoded at the old one.
  if (cache.chainIndex == chainIndex) {
    auto found = cache.tiles.find(diagonalIndex);
    if (found != cache.tiles.end())
      return found->second;
  } else {
    cache.tiles.clear();
    cache.chainIndex = chainIndex;
  }
  std::shared_ptr<PTile> res = encodeDiagonal(
    rotatedDiagonalValues(diagonalIndex, rotation, diagonals), chainIndex);
  cache.tiles[diagonalIndex] = res;
  return res;
}

// Linear search in which the last match wins. Value l goes to slot (l + rotation) mod d*d; e.g.
// with d*d = 4 and rotation 1, {a, b, c, e} becomes {e, a, b, c}.
std::vector<double> MatrixEvaluator::rotatedDiagonalValues(
  int diagonalIndex,
  int rotation,
  const std::vector<Diagonal>& diagonals) const
{
  const Diagonal* diag = nullptr;
  for (const Diagonal& x : diagonals)
    if (x.index == diagonalIndex)
      diag = &x;
  always_assert_msg(diag != nullptr,
                    "no diagonal of index " + std::to_string(diagonalIndex));
  const int n = d * d;
  std::vector<double> rotated(n);
  for (int l = 0; l < n; ++l)
    rotated[MathUtils::mod(l + rotation, n)] = diag->values[l];
  return rotated;
}

void MatrixEvaluator::linearTransformBsgs(
  const CTile& input,
  const std::vector<Diagonal>& diags,
  DiagonalCache& cache,
  CTile& result) const
{
  // The indices must form an arithmetic progression with a positive step rangeScale: 1 for sigma,
  // d for tau and d - 1 for transpose.
  always_assert(diags.size() >= 2);
  const int rangeScale = diags[1].index - diags[0].index;
  always_assert(rangeScale > 0);
  for (size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  // Indices are counted in steps, from first to last: n of them, split into g baby steps and giant
  // = ceil(n / g) groups. E.g. sigma with d = 4: indices -3..3, n = 7, g = 3, giant = 3; term (i,
  // j) uses diagonal (first + i*g + j) * rangeScale, so the last group holds only index 3.
  const int first = diags.front().index / rangeScale;
  const int last = diags.back().index / rangeScale;
  const int n = last - first + 1;
  const int g = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int giant = static_cast<int>(
    std::ceil(static_cast<float>(n) / static_cast<float>(g)));

  // The baby steps, the missing plaintexts and the giant steps are each
  // independent of one another and run over the cores. Recording a circuit,
  // the baby steps are made from one another level by level (the circuit's
  // rotation optimiser would otherwise chain them into one part).
  const int unit = rangeScale * duplicateFactor;
  // Baby step j is the input rotated by first + j steps, where unit is one step in slots.
  std::vector<CTile> babySteps;
  if (TileRecordingHook::find(he) != nullptr && !omp_in_parallel()) {
    babySteps = rotationsByBits(input, g, unit, first * unit);
  } else {
    babySteps.assign(g, input);
    TileLoop::run(g, spread(g),
                  [&](int j) { babySteps[j].rotate((first + j) * unit); });
  }

  const int ci = input.getChainIndex();
  // The cache is reset on a new chain index, as in rotateDiagonal.
  if (cache.chainIndex != ci) {
    cache.tiles.clear();
    cache.chainIndex = ci;
  }
  std::vector<int> missing;
  std::vector<std::vector<double>> missingValues;
  // Collects each uncached diagonal, pre-rotated by its group's shift i*g*rangeScale mod d*d, so
  // that all missing plaintexts are encoded in one parallel batch before any product.
  for (int i = 0; i < giant; ++i)
    for (int j = 0; j < g && first + i * g + j <= last; ++j) {
      const int index = (first + i * g + j) * rangeScale;
      if (cache.tiles.count(index) != 0)
        continue;
      missing.push_back(index);
      missingValues.push_back(rotatedDiagonalValues(
        index, MathUtils::mod(i * g * rangeScale, d * d), diags));
    }
  const std::vector<std::shared_ptr<PTile>> encoded =
    encodeDiagonals(missingValues, ci);
  for (size_t m = 0; m < missing.size(); ++m)
    cache.tiles[missing[m]] = encoded[m];

  // Only reads of the cache from here on.
  const DiagonalCache& plaintexts = cache;
  // Group i sums its baby steps times their plaintexts, then rotates the sum once by the group's
  // shift. This costs about g + giant rotations instead of one per diagonal: 6 rather than 7 in
  // the example above, and fewer as d grows.
  result = sumOfTerms(he, giant, [&](int i, CTile& acc) {
    const int shift = i * g * rangeScale;
    for (int j = 0; j < g && first + i * g + j <= last; ++j) {
      const int index = (first + i * g + j) * rangeScale;
      CTile term = babySteps[j];
      term.multiplyPlain(*plaintexts.tiles.at(index));
      if (acc.isEmpty())
        acc = std::move(term);
      else
        acc.add(term);
    }
    if (!acc.isEmpty())
      acc.rotate(shift * duplicateFactor);
  });
}

// For each k in [fromK, toK), encodes the low phi^k mask pre-rotated by k, skipping any already
// cached at chainIndex. phiCache[k] maps the low index to its plaintext. fromK must be at least 1,
// since phiPowerDiags[0] is empty and .at(0) would throw.
void MatrixEvaluator::fillPhiCache(int chainIndex, int fromK, int toK)
{
  if (phiCacheChainIndex != chainIndex) {
    phiCache.clear();
    phiCacheChainIndex = chainIndex;
  }
  const int n = d * d;
  std::vector<int> missing;
  std::vector<std::vector<double>> values;
  for (int k = fromK; k < toK; ++k) {
    const Diagonal& first = phiPowerDiags.at(k).at(0);
    auto power = phiCache.find(k);
    if (power != phiCache.end() && power->second.count(first.index) != 0)
      continue;
    std::vector<double> rotated(n);
    // l + k is non-negative, so % here gives the same result as MathUtils::mod.
    for (int l = 0; l < n; ++l)
      rotated[(l + k) % n] = first.values[l];
    missing.push_back(k);
    values.push_back(std::move(rotated));
  }
  const std::vector<std::shared_ptr<PTile>> encoded =
    encodeDiagonals(values, chainIndex);
  for (size_t m = 0; m < missing.size(); ++m)
    phiCache[missing[m]][phiPowerDiags.at(missing[m]).at(0).index] =
      encoded[m];
}

void MatrixEvaluator::linearTransformPhi(const CTile& a,
                                         const CTile& aLow,
                                         int k,
                                         CTile& result)
{
  // Encodes the one plaintext for k if it is missing; applyPhi is const and only reads the cache.
  fillPhiCache(a.getChainIndex(), k, k + 1);
  applyPhi(a, aLow, k, result);
}

// phi^k(A) from the low mask alone. h is g = A times the pre-rotated mask, rotated by k entries.
// The complement aLow - g, rotated by k - d entries (written as d*d + k - d so that it stays
// non-negative), covers the slots the mask leaves out, and their sum is the result. E.g. d = 3, k
// = 1: the complement rotates by 7 entries.
void MatrixEvaluator::applyPhi(const CTile& a,
                               const CTile& aLow,
                               int k,
                               CTile& result) const
{
  const std::shared_ptr<PTile>& p =
    phiCache.at(k).at(phiPowerDiags.at(k).at(0).index);
  CTile g = a;
  g.multiplyPlain(*p);
  CTile h = g;
  h.rotate(k * duplicateFactor);
  CTile res = aLow;
  res.sub(g);
  res.rotate((d * d + k - d) * duplicateFactor);
  res.add(h);
  result = std::move(res);
}

// ---- Products and transposition --------------------------------------------------

void MatrixEvaluator::mult(const CTile& sigmaA, const CTile& tauB, CTile& result)
{
  // Product of one pair of blocks already transformed by sigma and tau: the sum over k < d of
  // phi^k(sigmaA) times tauB rotated by k*d entries. Term 0 needs no phi and multiplies sigmaA and
  // tauB directly.
  TimerSectionGuard section("MatrixEvaluator::multOneTile");
  CTile aLow = sigmaA;
  // aLow is sigmaA one chain index lower, for applyPhi's subtraction of the masked product g.
  aLow.setChainIndex(sigmaA.getChainIndex() - 1);
  TimerSectionGuard steps("MatrixEvaluator::mult-steps 2-3");
  // The d products phi^k(sigma A) * psi^k(tau B) are independent: their
  // plaintexts are encoded first, then the products run over the cores.
  fillPhiCache(sigmaA.getChainIndex(), 1, d);
  auto product = [&](int k, const CTile& psiB, CTile& term) {
    if (k == 0) {
      term = sigmaA;
      term.multiply(tauB);
      return;
    }
    applyPhi(sigmaA, aLow, k, term);
    term.multiply(psiB);
  };
  if (TileRecordingHook::find(he) != nullptr && !omp_in_parallel()) {
    // Recording a circuit: every psi^k(tau B) first, so that each product
    // depends on its own rotation only (a rotation made within the product
    // would be chained to the others' by the circuit's rotation optimiser,
    // joining all products into one part).
    const std::vector<CTile> psi =
      rotationsByBits(tauB, d, d * duplicateFactor, 0);
    result = sumOfTerms(he, d, [&](int k, CTile& term) {
      product(k, psi[k], term);
    });
    return;
  }
  // Outside recording, each term rotates its own copy of tauB, so the rotations run in parallel
  // with the products.
  result = sumOfTerms(he, d, [&](int k, CTile& term) {
    CTile c = tauB;
    if (k != 0)
      c.rotate(k * d * duplicateFactor);
    product(k, c, term);
  });
}

// res[k] is input rotated by base + k*unit slots. Each res[k] comes from res[k - top] by one
// rotation of top*unit, where top is the highest power of two in k, and grouping k by their count
// of set bits puts every source in an earlier level. E.g. count 6: level 1 builds {1, 2, 4} from
// res[0], and level 2 builds 3 and 5 both from res[1].
std::vector<CTile> MatrixEvaluator::rotationsByBits(const CTile& input,
                                                    int count,
                                                    int unit,
                                                    int base) const
{
  std::vector<CTile> res(count, CTile(he));
  res[0] = input;
  if (base != 0) {
    IndependentBlock block(he);
    res[0].rotate(base);
  }
  std::vector<std::vector<int>> levels;
  for (int k = 1; k < count; ++k) {
    const int bits = __builtin_popcount(static_cast<unsigned>(k));
    if (static_cast<int>(levels.size()) < bits)
      levels.resize(bits);
    levels[bits - 1].push_back(k);
  }
  for (const std::vector<int>& level : levels) {
    const int n = static_cast<int>(level.size());
    IndependentBlock block(he);
    TileLoop::run(n, spread(n), [&](int i) {
      const int k = level[i];
      const int top = static_cast<int>(MathUtils::roundDownToPowerOf2(k));
      res[k] = res[k - top];
      res[k].rotate(top * unit);
    });
    // Each level's block is closed before the next level, which reads its results.
    block.end();
  }
  return res;
}

// Both operands must have the evaluator's tile sizes (compared on copies after clearUnknowns), and
// a's dimension 1 must equal b's dimension 0.
void MatrixEvaluator::validateMatrices(const CTileTensor& a,
                                       const CTileTensor& b) const
{
  TTShape shape1 = a.getShape();
  TTShape shape2 = b.getShape();
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
  // The result takes dimension 2 from b: a may only broadcast along it.
  const int na2 = shape1.getDim(2).getExternalSize();
  const int nb2 = shape2.getDim(2).getExternalSize();
  if (na2 != 1 && na2 != nb2)
    throw std::invalid_argument(
      "MatrixEvaluator::mult: the first matrix has " + std::to_string(na2) +
      " tiles along dimension 2 and the second " + std::to_string(nb2) +
      "; the first must have one tile or as many as the second");
}

// Block matrix product. Step 1 transforms every tile of a by sigma and of b by tau once. Output
// tile (j, k, i) then sums over l the block products of a's (j, l) and b's (l, k). Tile (x, y, z)
// has flat index x + n0*(y + n1*z).
void MatrixEvaluator::mult(const CTileTensor& a,
                           const CTileTensor& b,
                           CTileTensor& result)
{
  TimerSectionGuard section("MatrixEvaluator::mult");
  validateMatrices(a, b);
  TTShape resShape;
  resShape.addDim(a.getShape().getDim(0));
  resShape.addDim(b.getShape().getDim(1));
  resShape.addDim(b.getShape().getDim(2));
  CTileTensor res(he, resShape);

  CTileTensor sigma(he, a.getShape());
  CTileTensor tau(he, b.getShape());
  {
    TimerSectionGuard step("MatrixEvaluator::mult-step 1");
    for (int i = 0; i < a.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(a.getTileByFlatIndex(i), sigmaDiags, sigmaCache,
                          sigma.getTileByFlatIndexImpl(i));
    for (int i = 0; i < b.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(b.getTileByFlatIndex(i), tauDiags, tauCache,
                          tau.getTileByFlatIndexImpl(i));
  }
  const std::vector<int> ea = a.getShape().getExternalSizes();
  const std::vector<int> eb = b.getShape().getExternalSizes();
  const int na0 = ea[0], na1 = ea[1], na2 = ea[2];
  const int nb1 = eb[1], nb2 = eb[2];
  // A single layer along dimension 2 is broadcast: e.g. na2 = 1 and nb2 = 4 give four output
  // layers, all reading a's layer 0.
  const int n2 = std::max(na2, nb2);
  for (int i = 0; i < n2; ++i) {
    const int ia = na2 < 2 ? 0 : i;
    const int ib = nb2 < 2 ? 0 : i;
    for (int j = 0; j < na0; ++j)
      for (int k = 0; k < nb1; ++k) {
        CTile& out = res.getTileByFlatIndexImpl(j + na0 * (k + nb1 * i));
        for (int l = 0; l < na1; ++l) {
          CTile product(he);
          mult(sigma.getTileByFlatIndex(j + na0 * (l + na1 * ia)),
               tau.getTileByFlatIndex(l + na1 * (k + nb1 * ib)), product);
          if (l == 0)
            out = std::move(product);
          else
            out.add(product);
        }
      }
  }
  // Marks the assembled tiles as packed before result takes them.
  res.internalSetPacked();
  result = std::move(res);
}

// Needs the evaluator built with buildTranspose; runs the baby-step giant-step path with step d -
// 1.
void MatrixEvaluator::transpose(const CTile& input, CTile& result)
{
  TimerSectionGuard section("MatrixEvaluator::transposeOneTile");
  always_assert(transposeDiags.size() != 0);
  linearTransformBsgs(input, transposeDiags, transposeCache, result);
}

// Input tile (j, l, i), transposed, becomes output tile (l, j, i), and dimensions 0 and 1 of the
// shape swap.
void MatrixEvaluator::transpose(const CTileTensor& input, CTileTensor& result)
{
  const TTShape& shape = input.getShape();
  always_assert(shape.getNumDims() == 3);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  CTileTensor res(he, resShape);
  const std::vector<int> e = shape.getExternalSizes();
  for (int i = 0; i < e[2]; ++i)
    for (int j = 0; j < e[0]; ++j)
      for (int l = 0; l < e[1]; ++l)
        transpose(input.getTileByFlatIndex(j + e[0] * (l + e[1] * i)),
                  res.getTileByFlatIndexImpl(l + e[1] * (j + e[0] * i)));
  res.internalSetPacked();
  result = std::move(res);
}

} // namespace tilecrypt
