/*
 * Computes a 2-D convolution, or a plain window sum when there are no filter weights, over an
 * encrypted tile tensor whose two image dimensions are interleaved. For each pair of input tile
 * and filter position, findOutputIndexAndInputRotation finds the output tile and the in-tile
 * rotation, which turns the pair into one rotate-multiply-add. getConvolution first runs
 * checkAndValidateChainIndexes, which may swap the input for a bootstrapped copy. It then lists
 * the contributions in waves, builds the needed rotations, and accumulates the products under one
 * mutex per output tile. It finishes with one relinearize-and-rescale and then the channel sums,
 * stride reshaping and biases.
 */
#include "math/TTConvolutionInterleaved.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <omp.h>

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/CTileRotationCache.h"
#include "math/MathUtils.h"
#include "math/TTConvFilters.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TTIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

// The output shape is fixed here from the input shape. A later bootstrap in
// checkAndValidateChainIndexes replaces only the tensor, so the shape stays valid.
TTConvolutionInterleaved::TTConvolutionInterleaved(
  std::shared_ptr<const CTileTensor> inputTensor,
  const TTConvFilters& filters)
    : he(inputTensor->getHeContext()), input(std::move(inputTensor)),
      filters(filters), config(filters.getConfig()),
      outputShape(config.computeOutputDimensions(input->getShape()))
{}

void TTConvolutionInterleaved::checkAndValidateChainIndexes()
{
  {
    // Bootstrapping is done only when automatic, when the input sits at the lowest chain index
    // that can still be bootstrapped, and when the filters multiply. A window sum with no
    // multiplication consumes no level and is left alone.
    TimerSectionGuard section("interconv:bootstrap");
    if (he.getAutomaticBootstrapping() &&
        input->getChainIndex() == he.getMinChainIndexForBootstrapping() &&
        filters.requiresMultiplication(input->getShape())) {
      // The input points to a const tensor, so the bootstrap runs on a copy. The caller's tensor
      // is unchanged, and only this object's pointer moves to the copy.
      auto copy = std::make_shared<CTileTensor>(*input);
      copy->bootstrap();
      input = copy;
    }
  }
  // When the context tracks chain indices itself, or when there are no filter weights, there is no
  // filter chain index to match.
  if (he.getTraits().getAutomaticallyManagesChainIndices() ||
      filters.getFilters() == nullptr)
    return;
  const int filtersCi = filters.getFilters()->getChainIndex();
  const int inputCi = input->getChainIndex();
  const std::string paddingText = config.padding.toString(VERBOSITY_REGULAR);
  // With masks, the filters must sit one chain index above the input. The only other accepted case
  // is automatic bootstrapping where input and filters are both at the top index and that index is
  // one above the bootstrapping minimum.
  if (config.needMasks(input->getShape())) {
    if (filtersCi == inputCi + 1)
      return;
    if (he.getAutomaticBootstrapping() && inputCi == filtersCi &&
        he.getTopChainIndex() == filtersCi &&
        he.getMinChainIndexForBootstrapping() + 1 == filtersCi)
      return;
    input->getShape().reportError(
      "Interleaved convolution: padding " + paddingText +
        " requires masks, but filter.chainIndex != input.chainIndex+1, where "
        "filter.chainIndex is " +
        std::to_string(filtersCi) + " and input.chainIndex+1 is " +
        std::to_string(inputCi + 1),
      -1);
  }
  // This check is also reached after a mask error report that returns. Without masks, the two
  // chain indices must be equal.
  if (filtersCi != inputCi)
    input->getShape().reportError(
      "Interleaved convolution: filter.chainIndex != input.chainIndex, where "
      "padding=" +
        paddingText + " does not require masks",
      -1);
}

bool TTConvolutionInterleaved::findOutputIndexAndInputRotation(
  int d,
  ImageDimRunInfo& info,
  const TensorIterator& filterIterator) const
{
  const TTConvConfig::ImageDimInfo& r = *info.imageDim;
  // Index d of the filter iterator is the filter position along image dimension d; subtracting the
  // padding before the image gives the offset o.
  const int o = filterIterator.getIndices().at(d) - config.padding.getPadding(d, 0);
  info.filterOffset = o;
  const int e = input->getShape().getDim(r.dim).getExternalSize();
  const int p = info.inputPos;
  // When the output is a single element wide, only offsets that keep the input tile in place (p -
  // o a multiple of e) can contribute. Otherwise the stride decides.
  const int step = r.outputSize == 1 ? e : r.stride;
  if (MathUtils::mod(p - o, step) != 0)
    return false;
  // Example with e = 4, stride 1, p = 1, filter index 3 and padding 1: o = 2 and p - o = -1. That
  // gives outputPos = mod(-1, 4) / 1 = 3, quotient = -1, and so rotation = 1.
  info.outputPos = MathUtils::mod(p - o, e) / r.stride;
  // Offsets that land past the last output tile, which can happen near the image edge, produce
  // nothing.
  if (info.outputPos >= outputShape.getDim(r.dim).getExternalSize())
    return false;
  // floor((p - o) / e), rounding towards minus infinity.
  const int diff = p - o;
  // Integer division truncates towards zero, so negative differences are rounded down by hand. For
  // diff = -5 and e = 4 this gives -2, not -1.
  const int quotient = diff >= 0 ? diff / e : -((-diff + e - 1) / e);
  info.rotation = -quotient;
  return true;
}

void TTConvolutionInterleaved::addContributionToOutputTile(
  CTile& output,
  std::mutex& outputMutex,
  CTileRotationCache& cache,
  const Tile* filterTile,
  int rotation) const
{
  {
    // The first contribution is written straight into the empty output tile while the lock is
    // held, so two threads cannot both see it empty. Later contributions are computed outside the
    // lock and only the addition is locked.
    std::lock_guard<std::mutex> lock(outputMutex);
    if (output.isEmpty()) {
      cache.rotate(output, rotation);
      if (filterTile != nullptr)
        output.multiplyTileRaw(*filterTile);
      return;
    }
  }
  CTile contribution(he);
  cache.rotate(contribution, rotation);
  if (filterTile != nullptr)
    contribution.multiplyTileRaw(*filterTile);
  std::lock_guard<std::mutex> lock(outputMutex);
  output.addRaw(contribution);
}

CTileTensor TTConvolutionInterleaved::getConvolution()
{
  TimerSectionGuard section("TTConvolutionInterleaved::getConvolution");
  checkAndValidateChainIndexes();

  CTileTensor result(he, outputShape);
  const bool needMasks = config.needMasks(input->getShape());
  // There is one mutex per used output tile, indexed by flat tile index, so adds into different
  // output tiles never wait on each other.
  std::vector<std::mutex> mutexes(outputShape.getNumUsedTiles());
  const CTileTensor& in = *input;
  const bool hasFilters = filters.getFilters() != nullptr;
  const int inputChainIndex = in.getChainIndex();
  {
    TimerSectionGuard loopSection("interconv:loop1-main");
    const TTIterator sharedIterator(in.getShape());
    // The mask and the filter cache must be initialised before getMaskedFilterTile is called in
    // the first parallel loop. The cache is cleared on both the normal and the exception path.
    TTInterleavedTileMask mask(config);
    mask.init(outputShape);
    filters.initCache();
    const std::vector<int> outputExternal = outputShape.getExternalSizes();
    const int numDims = config.inputShape.getNumDims();

    // One contribution: input tile `tile` rotated by `rotation`, times a
    // filter tile, added into output tile `output`.
    struct Contribution
    {
      // Flat index of the input tile.
      int tile;
      // Flat index of the output tile.
      int output;
      // Slot rotation, already reduced modulo the slot count.
      int rotation;
      int filterTileIndex;
      int offset0;
      int offset1;
      // Borrowed from the filter cache, unless getMaskedFilterTile reports that the caller must
      // delete it. In that case owned holds it, so it is freed when the wave ends.
      const Tile* filterTile = nullptr;
      std::unique_ptr<const Tile> owned;
      // Set by getMaskedFilterTile when the masked filter is all zero. Such a contribution is
      // skipped both in the rotation plan and in the products.
      bool isZero = false;
    };
    auto enumerate = [&](int i, std::vector<Contribution>& out) {
      // Each call gets its own copy of the iterator so that enumerations can run without sharing
      // state.
      TTIterator it(sharedIterator);
      it.setTile(i);
      const TensorIterator& inputTileIt = it.getExternalIterator();
      const std::vector<int> inputPos = inputTileIt.getIndices();

      // Dimensions other than the image and filter dimensions keep the input tile's position in
      // the output, unless the output collapses them to a single tile.
      TensorIterator outIt(outputExternal, true);
      for (int d = 0; d < numDims; ++d)
        if (!config.isImageDim(d) && d != config.filtersDim &&
            outputExternal.at(d) > 1)
          outIt.set(d, inputPos.at(d));

      ImageDimRunInfo infos[2];
      for (int k = 0; k < 2; ++k) {
        infos[k].imageDim = &config.imageDims[k];
        infos[k].inputPos = inputPos.at(config.imageDims[k].dim);
      }

      TensorIterator filterIt = filters.getFiltersExternalIterator(inputTileIt);
      // Every filter position is tried for this input tile. Positions that map outside the output,
      // or off the stride grid, are skipped by continue, which still advances the iterator.
      do {
        if (!findOutputIndexAndInputRotation(0, infos[0], filterIt) ||
            !findOutputIndexAndInputRotation(1, infos[1], filterIt))
          continue;
        for (int k = 0; k < 2; ++k)
          outIt.set(config.imageDims[k].dim, infos[k].outputPos);
        int filterTileIndex = -1;
        if (hasFilters) {
          if (config.filtersDim >= 0)
            outIt.set(config.filtersDim,
                      filterIt.getIndices().at(config.filtersDim + 2));
          filterTileIndex = filterIt.getPos();
        }
        Contribution c;
        c.tile = i;
        c.output = outIt.getPos();
        // The per-dimension rotations, counted in steps of each image dimension, are turned into
        // one slot rotation by the dimensions' rotate offsets. The mod keeps it in [0, slotCount).
        c.rotation = MathUtils::mod(
          config.imageDims[0].rotateOffset * infos[0].rotation +
            config.imageDims[1].rotateOffset * infos[1].rotation,
          he.slotCount());
        c.filterTileIndex = filterTileIndex;
        c.offset0 = infos[0].filterOffset;
        c.offset1 = infos[1].filterOffset;
        out.push_back(std::move(c));
      } while (filterIt.next());
    };

    // The input tiles go in waves of as many tiles as there are threads.
    // Within a wave, the filter tiles, the rotations of the input tiles and
    // the products are each spread over the cores, so that a convolution of
    // fewer input tiles than threads still uses them all. A rotation by k
    // is the rotation by k without its highest bit, rotated by that bit (as
    // the rotation keys are powers of two); the rotations are made level by
    // level (by the number of bits of k), each level in parallel. At most a
    // wave's rotations are held at once.
    const int numTiles = in.getNumUsedTiles();
    // Inside an enclosing parallel region the work runs serially, with waves of one tile.
    const bool parallel = in.shouldParallelize() && !omp_in_parallel();
    const int wave = parallel ? std::max(1, omp_get_max_threads()) : 1;
    try {
      for (int from = 0; from < numTiles; from += wave) {
        const int to = std::min(numTiles, from + wave);
        std::vector<Contribution> work;
        for (int i = from; i < to; ++i)
          enumerate(i, work);
        const int numWork = static_cast<int>(work.size());
        TileLoop::run(numWork, parallel, [&](int w) {
          Contribution& c = work[w];
          bool mustDelete = false;
          c.filterTile = filters.getMaskedFilterTile(
            c.isZero, mustDelete, inputChainIndex, c.filterTileIndex, mask,
            c.offset0, c.offset1, needMasks, c.output);
          if (mustDelete)
            c.owned.reset(c.filterTile);
        });

        // rotated[tile - from][k]: entries made before each level, filled in
        // parallel (each task writes its own entry).
        std::vector<std::map<int, CTile>> rotated(to - from);
        std::vector<std::vector<std::pair<int, int>>> levels;
        for (const Contribution& c : work) {
          if (c.isZero)
            continue;
          // The chain for k is built by removing the highest bit each time. Example k = 13 needs
          // entries 13, 5 and 1, at levels 3, 2 and 1. The walk stops at the first entry already
          // planned, because its lower entries were planned with it.
          for (int k = c.rotation; k != 0;) {
            std::map<int, CTile>& r = rotated[c.tile - from];
            if (r.count(k) != 0)
              break;
            r.emplace(k, CTile(he));
            // The number of set bits in k is its level. An entry at level L is built from the
            // entry at level L - 1, so each level depends only on the one before.
            const int level = __builtin_popcount(static_cast<unsigned>(k));
            if (static_cast<int>(levels.size()) < level)
              levels.resize(level);
            levels[level - 1].emplace_back(c.tile, k);
            k -= static_cast<int>(MathUtils::roundDownToPowerOf2(k));
          }
        }
        // Entry 0 is the unrotated input tile. It is the root that every level-1 entry is rotated
        // from.
        for (int i = from; i < to; ++i)
          rotated[i - from].emplace(0, in.getTileByFlatIndex(i));
        for (const std::vector<std::pair<int, int>>& level : levels)
          TileLoop::run(static_cast<int>(level.size()), parallel, [&](int t) {
            const auto [tile, k] = level[t];
            std::map<int, CTile>& r = rotated[tile - from];
            const int top = static_cast<int>(MathUtils::roundDownToPowerOf2(k));
            // The entry for k - top was filled in an earlier level or is entry 0, so each task
            // only reads finished entries and writes its own.
            CTile x = r.at(k - top);
            x.rotate(top);
            r.at(k) = std::move(x);
          });

        TileLoop::run(numWork, parallel, [&](int w) {
          const Contribution& c = work[w];
          if (c.isZero)
            return;
          // A copy is taken because the same rotated tile can feed several contributions.
          CTile term = rotated[c.tile - from].at(c.rotation);
          if (c.filterTile != nullptr)
            term.multiplyTileRaw(*c.filterTile);
          CTile& out = result.getTileByFlatIndexImpl(c.output);
          std::lock_guard<std::mutex> lock(mutexes.at(c.output));
          // The first term to reach an output tile is moved in, and later terms are added raw.
          // Rescaling is left for after the loop.
          if (out.isEmpty())
            out = std::move(term);
          else
            out.addRaw(term);
        });
      }
    } catch (...) {
      filters.clearCache();
      throw;
    }
    filters.clearCache();
  }
  {
    TimerSectionGuard relinSection("interconv:loop2-relin-rescale");
    result.internalSetPacked();
    // Products leave the tiles needing relinearization and rescaling, and this is done once per
    // output tile. A window sum with no multiplication skips it.
    if (filters.requiresMultiplication(in.getShape()))
      result.relinearizeAndRescale();
  }
  if (config.sumOverChannels) {
    TimerSectionGuard sumSection("interconv:sum-over-dim-channel");
    // For channel-summing configurations, the channel dimensions are summed after the
    // relinearization.
    for (int c : config.channelDims)
      result.sumOverDim(c);
  }
  // Internal strides other than 1 change only the shape metadata, not the tiles.
  if (config.imageDims[0].internalStride != 1 ||
      config.imageDims[1].internalStride != 1) {
    TTShape split = result.getShape();
    config.splitShapeDueToInternalStrides(split);
    result.internalChangeMetadata(split);
  }
  if (filters.getBiases() != nullptr) {
    TimerSectionGuard biasSection("interconv:add-biases");
    filters.getBiases()->addTo(result);
  }
  return result;
}

} // namespace tilecrypt
