/*
 * Searches for the best tile layout and HE profile for a model mode. It builds candidate tile
 * shapes over a doubling range of slot counts and prices each one by simulation. Slot options come
 * from the context's supported range, narrowed by the mode's minimum, a fixed slot count or the
 * batch tile size. buildShape turns per-dimension size lists into shapes. The 1D, exhaustive and
 * local strategies all pass their candidates to evaluateLayouts, which records every layout key in
 * visitedLayouts so that the same layout is not simulated again by a later call. The transformer
 * search instead tries hand-chosen shapes, one thread at a time.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "ai/HeProfileOptimizer.h"
#include "ai/OmpThreadsGuard.h"
#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Rounds up to a power of two through MathUtils and narrows back to int; for example, 6 becomes 8.
int roundUp(int v)
{
  return static_cast<int>(
    MathUtils::roundUpToPowerOf2(static_cast<unsigned long>(v)));
}

} // namespace

// ---------------------------------------------------------------------------
// Numbers of slots

int HeProfileOptimizer::getMaxSupportedNumSlots() const
{
  // Upper bound of the slot-count range, taken directly from the HE context.
  return he->getMaxSupportedNumSlots();
}

int HeProfileOptimizer::getMinSupportedNumSlots(const ModelMode& mode) const
{
  // A minNumSlots of -1 means unset; otherwise the context minimum is raised to it, rounded up.
  // For example, a minimum of 1024 and a minNumSlots of 3000 give 4096.
  int res = he->getMinSupportedNumSlots();
  if (mode.minNumSlots != -1)
    res = std::max(res, roundUp(mode.minNumSlots));
  return res;
}

// Multiplies the tile sizes and then the batch size, unless the batch size is -1. For example,
// sizes {4,8} with batch 2 give 64.
int HeProfileOptimizer::getNumSlotsInTile(const std::vector<int>& sizes,
                                          int batchSize)
{
  int res = 1;
  for (int s : sizes)
    res *= s;
  return batchSize == -1 ? res : res * batchSize;
}

std::vector<int> HeProfileOptimizer::getNumSlotsOptions(
  const ModelMode& mode) const
{
  // A fixed slot count replaces the whole range.
  if (heRunReq.hasFixedNumSlots())
    return {heRunReq.getFixedNumSlots()};
  // When the batch dimension's tile size is pinned to the batch tile size, slot counts smaller
  // than that tile cannot hold it, so they are dropped.
  const bool pinned = mode.hasNonDegenerateInputsBatchDim() &&
                      !noFixedTileBatchSize;
  const int batchTile = pinned ? getBatchTileSize(mode) : 0;
  std::vector<int> res;
  // Uses int64_t so that the final doubling past the maximum cannot overflow int.
  for (int64_t s = getMinSupportedNumSlots(mode);
       s <= getMaxSupportedNumSlots(); s *= 2)
    if (!pinned || s >= batchTile)
      res.push_back(static_cast<int>(s));
  return res;
}

// Valid only for a non-degenerate batch dimension with a fixed tile batch size. Without a model
// batch size, the request's effective batch size is used. Otherwise the model batch size is
// rounded up and capped, for example 100 becomes 128, then 64 under a fixed slot count of 64.
int HeProfileOptimizer::getBatchTileSize(const ModelMode& mode) const
{
  always_assert(mode.hasNonDegenerateInputsBatchDim());
  always_assert(!noFixedTileBatchSize);
  if (!modelFixedBatchSize.has_value())
    return heRunReq.getEffectiveBatchSize();
  int res = std::min(roundUp(*modelFixedBatchSize), getMaxSupportedNumSlots());
  if (heRunReq.hasFixedNumSlots())
    res = std::min(res, heRunReq.getFixedNumSlots());
  return res;
}

// ---------------------------------------------------------------------------
// Building layouts

TTShape HeProfileOptimizer::buildShape(
  const ModelMode& mode,
  const std::vector<int>& unrestrictedDimSizes,
  int batchSize)
{
  // The size list must cover every non-degenerate dimension. It leaves out the batch dimension
  // only when an explicit batchSize is given; with -1 the batch dimension takes its size from the
  // list like any other.
  const int numDims = mode.tileDims;
  const int numDegenerateDims = static_cast<int>(mode.degenerateDims.size());
  if (mode.hasNonDegenerateInputsBatchDim()) {
    if (batchSize == -1)
      always_assert(unrestrictedDimSizes.size() ==
                    static_cast<size_t>(numDims - numDegenerateDims));
    else
      always_assert(unrestrictedDimSizes.size() ==
                    static_cast<size_t>(numDims - numDegenerateDims - 1));
  } else {
    always_assert(unrestrictedDimSizes.size() ==
                  static_cast<size_t>(numDims - numDegenerateDims));
    always_assert(batchSize == -1);
  }
  std::vector<int> tileSizes;
  size_t next = 0;
  // Walks dimensions in order, consuming sizes in order. For example, with 3 dims, batch dim 0,
  // dim 1 degenerate, batch 16 and sizes {32}, the result is {16,1,32}.
  for (int d = 0; d < numDims; ++d) {
    if (mode.isDimDegenerate(d))
      tileSizes.push_back(1);
    else if (mode.hasInputsBatchDim() && batchSize != -1 &&
             mode.isInputsBatchDim(d))
      tileSizes.push_back(batchSize);
    else
      tileSizes.push_back(unrestrictedDimSizes.at(next++));
  }
  return TTShape(tileSizes);
}

// Doubles the first numDimsToPopulate entries round-robin until the product reaches the slot
// count, then reverses so the populated dimensions come last. For example, (3, 2, 32) goes
// {2,1,1}, {2,2,1}, {4,2,1}, {4,4,1}, {8,4,1} and returns {1,4,8}.
std::vector<int> HeProfileOptimizer::getDimsSizes(int numDims,
                                                  int numDimsToPopulate,
                                                  int numSlotsToPopulate)
{
  always_assert(numDims >= 1);
  always_assert(numDims >= numDimsToPopulate);
  always_assert(numDimsToPopulate >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<int> res(numDims, 1);
  if (numSlotsToPopulate != 1) {
    int64_t product = 1;
    for (int k = 0; product < numSlotsToPopulate;
         k = (k + 1) % numDimsToPopulate) {
      res[k] *= 2;
      product *= 2;
    }
  }
  std::reverse(res.begin(), res.end());
  return res;
}

// Finds the first and last unrestricted dimension and how many lie after the batch dimension. With
// none, firstDim stays tileDims and lastDim stays 0.
UnrestrictedDimsLocations HeProfileOptimizer::getUnrestrictedDimsLocations(
  const ModelMode& mode)
{
  always_assert(mode.hasInputsBatchDim());
  const int b = *mode.getInputsBatchDim();
  int firstDim = mode.tileDims;
  int lastDim = 0;
  int after = 0;
  for (int d = 0; d < mode.tileDims; ++d) {
    if (mode.isDimDegenerate(d) || d == b)
      continue;
    firstDim = std::min(firstDim, d);
    lastDim = std::max(lastDim, d);
    if (d > b)
      ++after;
  }
  return UnrestrictedDimsLocations(firstDim, lastDim, after);
}

std::vector<int> HeProfileOptimizer::getUnrestrictedDimSizes(
  const ModelMode& mode,
  const TTShape& layout)
{
  // Lists tile sizes in dimension order, so that passing the result back to buildShape with the
  // batch tile size rebuilds the layout.
  std::vector<int> res;
  for (int d = 0; d < layout.getNumDims(); ++d)
    if (!mode.isDimDegenerate(d) && !mode.isInputsBatchDim(d))
      res.push_back(layout.getDim(d).getTileSize());
  return res;
}

// Builds a starting shape for one slot count. The balanced variant spreads slots over all
// unrestricted dimensions; the unbalanced one packs them into the last dimension, or into those
// after the batch dimension.
std::optional<TTShape> HeProfileOptimizer::getStartState(
  const ModelMode& mode,
  int numSlotsToPopulate,
  bool balanced) const
{
  const bool freeBatch = mode.hasNonDegenerateInputsBatchDim();
  const int numUnrestrictedDims = mode.tileDims -
                                  static_cast<int>(mode.degenerateDims.size()) -
                                  (freeBatch ? 1 : 0);
  always_assert(numUnrestrictedDims >= 1);
  int batchSize = -1;
  if (freeBatch) {
    // A free batch tile starts at 1. A fixed one takes its share of slots by integer division, and
    // the assert requires at least one slot to remain.
    batchSize = noFixedTileBatchSize ? 1 : getBatchTileSize(mode);
    numSlotsToPopulate /= batchSize;
  }
  always_assert(numSlotsToPopulate >= 1);
  const int n = numUnrestrictedDims;
  std::vector<int> sizes;
  if (balanced)
    sizes = getDimsSizes(n, n, numSlotsToPopulate);
  else if (!freeBatch || batchSize == 1)
    sizes = getDimsSizes(n, 1, numSlotsToPopulate);
  else {
    const UnrestrictedDimsLocations l = getUnrestrictedDimsLocations(mode);
    const int b = *mode.getInputsBatchDim();
    // No unbalanced start exists when the batch dimension precedes every unrestricted dimension;
    // callers skip the nullopt.
    if (b < l.firstDim)
      return std::nullopt;
    // Since getDimsSizes fills the last entries, populating numDimsAfterBatchDim of them puts the
    // slots exactly in the dimensions after the batch dimension.
    if (l.lastDim < b)
      sizes = getDimsSizes(n, 1, numSlotsToPopulate);
    else
      sizes = getDimsSizes(n, l.numDimsAfterBatchDim, numSlotsToPopulate);
  }
  return buildShape(mode, sizes, batchSize);
}

// Enumerates ordered power-of-two splits by choosing the last size b and recursing on numSlots /
// b. For example, (2, 4) yields {4,1}, {2,2} and {1,4}.
std::vector<std::vector<int>> HeProfileOptimizer::getDimSizesOptionsRecursive(
  int numDims,
  int numSlots) const
{
  if (numDims <= 1)
    return {{numSlots}};
  std::vector<std::vector<int>> res;
  for (int b = 1; b <= numSlots; b *= 2)
    for (std::vector<int> option :
         getDimSizesOptionsRecursive(numDims - 1, numSlots / b)) {
      option.push_back(b);
      res.push_back(std::move(option));
    }
  return res;
}

std::vector<TTShape> HeProfileOptimizer::getAllLayouts(
  const ModelMode& mode,
  int numSlotsToPopulate) const
{
  int n = mode.tileDims - static_cast<int>(mode.degenerateDims.size());
  int batchSize = -1;
  // Only a fixed batch tile removes the batch dimension from the split. With a free tile, the
  // batch dimension is split like the others and buildShape receives -1.
  if (mode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize) {
    batchSize = getBatchTileSize(mode);
    numSlotsToPopulate /= batchSize;
    --n;
  }
  const int numUnrestrictedDims = n;
  always_assert(numUnrestrictedDims >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<TTShape> res;
  for (const std::vector<int>& option :
       getDimSizesOptionsRecursive(n, numSlotsToPopulate))
    res.push_back(buildShape(mode, option, batchSize));
  return res;
}

// ---------------------------------------------------------------------------
// Parallel evaluation

std::optional<HeProfile> HeProfileOptimizer::evaluateLayouts(
  const std::vector<TTShape>& layouts,
  const ModelMode& mode) const
{
  // Each candidate's profile is kept at its index and the best is taken in
  // the order of the candidates, so that ties are settled alike whatever
  // the number of threads and the order in which they finish.
  const int n = static_cast<int>(layouts.size());
  // One slot per candidate; skipped or failed candidates stay empty.
  std::vector<std::optional<HeProfile>> profiles(n);
  std::exception_ptr error;
  // After the first exception, remaining iterations skip their work; only that first exception is
  // rethrown once the loop ends.
  std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < n; ++i) {
    if (failed.load())
      continue;
    try {
      const std::string key = layouts[i].tileLayoutToString();
      bool visited = false;
#pragma omp critical(checkVisited)
      {
        // emplace inserts false for a new key and leaves an existing entry alone. Only a key
        // already marked true suppresses evaluation.
        visited = visitedLayouts.emplace(key, false).first->second;
      }
      if (!visited) {
        profiles[i] = evaluateLayout(layouts[i], mode);
#pragma omp critical(checkVisited)
        visitedLayouts[key] = true;
      }
    } catch (...) {
#pragma omp critical(updateErrors)
      {
        if (!error)
          error = std::current_exception();
      }
      failed.store(true);
    }
  }
  if (error)
    std::rethrow_exception(error);
  std::optional<HeProfile> result;
  for (std::optional<HeProfile>& p : profiles)
    if (isBetter(p, result))
      result = std::move(p);
  return result;
}

// ---------------------------------------------------------------------------
// Strategies

std::optional<HeProfile> HeProfileOptimizer::run1DModeSearch(
  const ModelMode& mode,
  bool verbose,
  std::ostream& out) const
{
  // Single-dimension mode: one layout per slot count, with the whole tile in that dimension.
  std::vector<TTShape> layouts;
  for (int s : getNumSlotsOptions(mode))
    layouts.push_back(buildShape(mode, {s}, -1));
  if (mode.hasNonDegenerateInputsBatchDim() && heRunReq.userProvidedBatchSize())
    out << "Model defines mode that leaves no freedom to choose a batch size, "
           "ignoring the requested batch size."
        << std::endl;
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, mode);
}

// Evaluates every power-of-two split at every slot count in one parallel batch. The number of
// candidates grows quickly with the number of dimensions.
std::optional<HeProfile> HeProfileOptimizer::runExhaustiveSearch(
  const ModelMode& mode,
  bool verbose,
  std::ostream& out) const
{
  std::vector<TTShape> layouts;
  for (int s : getNumSlotsOptions(mode))
    for (TTShape& l : getAllLayouts(mode, s))
      layouts.push_back(std::move(l));
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, mode);
}

std::optional<HeProfile> HeProfileOptimizer::getStartProfile(
  const ModelMode& mode) const
{
  // Balanced starts always exist, as the assert checks. Unbalanced starts are tried only if no
  // balanced one yields a profile and no stored bestProfile already meets the limitations; in that
  // case nullopt is returned.
  std::vector<TTShape> balanced, unbalanced;
  for (int s : getNumSlotsOptions(mode)) {
    std::optional<TTShape> b = getStartState(mode, s, true);
    always_assert(b.has_value());
    balanced.push_back(*b);
    std::optional<TTShape> u = getStartState(mode, s, false);
    if (u.has_value())
      unbalanced.push_back(*u);
  }
  std::optional<HeProfile> r = evaluateLayouts(balanced, mode);
  if (r.has_value())
    return r;
  if (bestProfile.has_value() && doesProfileSatisfiesLimitations(*bestProfile))
    return std::nullopt;
  return evaluateLayouts(unbalanced, mode);
}

// Neighbours keep the slot count by moving a factor of two between two dimensions. When slots are
// not fixed, they may double the smallest or halve the largest dimension within the supported
// range. With a free batch tile, they may trade a factor of two with the batch dimension. For
// example, sizes {4,2} give {2,4} and {8,1}.
std::vector<TTShape> HeProfileOptimizer::getNeighbourStates(
  const ModelMode& mode,
  const TTShape& layout) const
{
  const std::vector<int> sizes = getUnrestrictedDimSizes(mode, layout);
  const int numUnrestrictedDims = static_cast<int>(sizes.size());
  always_assert(numUnrestrictedDims >= 1);
  const bool freeBatch = mode.hasNonDegenerateInputsBatchDim();
  // -1 makes getNumSlotsInTile ignore the batch and buildShape take every size from the list.
  const int t =
    freeBatch ? layout.getDim(*mode.getInputsBatchDim()).getTileSize() : -1;
  const int maxIdx = static_cast<int>(
    std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int minIdx = static_cast<int>(
    std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int maxVal = sizes[maxIdx];

  std::vector<std::vector<int>> options;
  for (int i = 0; i < numUnrestrictedDims; ++i) {
    // Halving a size of 1 would give 0 under integer division.
    if (sizes[i] == 1)
      continue;
    for (int j = 0; j < numUnrestrictedDims; ++j) {
      if (j == i)
        continue;
      std::vector<int> v = sizes;
      v[i] /= 2;
      v[j] *= 2;
      options.push_back(v);
    }
  }
  if (!heRunReq.hasFixedNumSlots()) {
    std::vector<int> up = sizes;
    up[minIdx] *= 2;
    if (getNumSlotsInTile(up, t) <= getMaxSupportedNumSlots())
      options.push_back(up);
    if (maxVal > 1) {
      std::vector<int> down = sizes;
      down[maxIdx] /= 2;
      if (getNumSlotsInTile(down, t) >= getMinSupportedNumSlots(mode))
        options.push_back(down);
    }
  }
  std::vector<TTShape> res;
  for (const std::vector<int>& v : options)
    res.push_back(buildShape(mode, v, t));
  if (freeBatch && noFixedTileBatchSize) {
    if (t > 1) {
      std::vector<int> v = sizes;
      v[minIdx] *= 2;
      res.push_back(buildShape(mode, v, t / 2));
    }
    if (maxVal > 1) {
      std::vector<int> v = sizes;
      v[maxIdx] /= 2;
      res.push_back(buildShape(mode, v, 2 * t));
    }
  }
  return res;
}

// Hill-climbs from the start profile until the best neighbour no longer beats the current profile.
// Neighbours already visited yield no profile from evaluateLayouts.
std::optional<HeProfile> HeProfileOptimizer::runLocalSearch(
  const ModelMode& mode,
  bool verbose,
  std::ostream& out) const
{
  std::optional<HeProfile> current = getStartProfile(mode);
  if (!current.has_value())
    return std::nullopt;
  while (true) {
    if (verbose)
      out << "Current best layout: " << current->tileLayout.tileLayoutToString()
          << std::endl;
    std::optional<HeProfile> candidate =
      evaluateLayouts(getNeighbourStates(mode, current->tileLayout), mode);
    if (!isBetter(candidate, current))
      break;
    current = std::move(candidate);
  }
  return current;
}

std::optional<HeProfile> HeProfileOptimizer::runTransformerSearch(
  const ModelMode& mode,
  bool verbose,
  std::ostream& out) const
{
  if (verbose)
    out << "Starting transformer search for " << mode.name << std::endl;
  std::vector<TTShape> layouts;
  if (heRunReq.fixedTileLayout.has_value())
    layouts.push_back(*heRunReq.fixedTileLayout);
  else if (tilecryptInternalFlags().transformerUseSplitDims) {
    // A reference dynamic_cast throws std::bad_cast if the model is not a NeuralNetPlain.
    const auto& nn = dynamic_cast<const NeuralNetPlain&>(plainModel);
    const int heads = nn.getNumTransformerAttentionHeads();
    if (verbose)
      out << "Found " << heads << " attention heads" << std::endl;
    const int slots = 32768;
    always_assert(heads > 0 && slots % heads == 0);
    // For example, 8 heads give 32768 / 8 = 4096 and a rounded square root of 64, so the shape is
    // {64,64,8}. The asserts reject head counts whose quotient is not a perfect square.
    const int rt =
      static_cast<int>(std::lround(std::sqrt(static_cast<double>(slots / heads))));
    always_assert(rt * rt * heads == slots);
    layouts.push_back(TTShape({rt, rt, heads}));
  } else {
    layouts.push_back(TTShape({64, 64, 8}));
  }

  // Each transformer candidate is simulated with one OpenMP thread, and only its bootstrappable
  // variant is tried.
  OmpThreadsGuard threads(1);
  std::optional<HeProfile> result;
  for (const TTShape& layout : layouts) {
    if (verbose)
      out << "Trying shape: " << layout << std::endl;
    std::optional<HeProfile> p = evaluateLayoutHelper(layout, mode, true);
    if (verbose) {
      if (p.has_value())
        out << "Profile: " << *p << std::endl;
      else
        out << "No profile " << std::endl;
    }
    if (p.has_value() && (!result.has_value() || isBetter(p, result)))
      result = std::move(p);
  }
  return result;
}

} // namespace tilecrypt
