// The indicator vectors of the private set intersection and the compaction
// of the first site's data.

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>

#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/BitwiseEvaluator.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/PTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

// For every bin of the source site's masked hash table, builds an encrypted flag that is set when
// the bin matches one of this site's UIDs, and then masks the flags with this site's kind-2 pad.
// The table must come from insertToHash at sourceRtsId, because the same permutation and kind-1
// pad are regenerated here to unmask it.
void RtsPsiManager::generateIndicatorVector(
  uint8_t sourceRtsId,
  CTileTensor& out,
  const CTileTensor& maskedHashTable) const
{
  TimerSectionGuard timer("RtsPsiManager::generateIndicatorVector");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::generateIndicatorVector..."
              << std::endl;
  if (verbosity >= VERBOSITY_REGULAR)
    maskedHashTable.debugPrint("Given masked hash table", VERBOSITY_REGULAR,
                               std::cout);
  // The table's shape gives the bin count and the column count, which is uidBits plus the marker
  // column.
  const std::vector<int> sizes = maskedHashTable.getShape().getOriginalSizes();
  const uint64_t numBins = uint64_t(sizes.at(0));
  const int numColumns = sizes.at(1);
  TTShape outShape = maskedHashTable.getShape();
  // The result keeps the table's bin layout but has a single column, holding one flag per bin.
  outShape.getDim(1).setOriginalSize(1, false);
  CTileTensor res(psiHe);
  // Starts from encrypted zeros so that flags can be accumulated into it.
  encoder.encodeEncrypt(res, outShape, DoubleTensor(outShape.getOriginalSizes()),
                        -1);
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Indicators vector after init", VERBOSITY_REGULAR,
                   std::cout);

  std::vector<uint64_t> perm;
  // Uses the source site's permutation, so this site's UIDs are hashed to the bins the source site
  // would use for them.
  generateRandomPerm(perm, numBins, sourceRtsId);

  // Own tables: every own UID in all its candidate bins of one table, no
  // two own UIDs sharing a bin within a table.
  std::set<uint64_t> remaining(uids.begin(), uids.end());
  std::vector<DoubleTensor> tables;
  // Packs greedily. The first remaining UID always fits into a fresh table, so each pass removes
  // at least one UID and the loop ends. A UID whose candidate bins are already taken in this table
  // waits for a later one.
  while (!remaining.empty()) {
    DoubleTensor table(sizes);
    std::vector<bool> taken(numBins, false);
    for (auto it = remaining.begin(); it != remaining.end();) {
      std::vector<uint64_t> cand;
      for (int j = 0; j < numHashFunctions; ++j)
        cand.push_back(perm[hash(*it, j, numBins)]);
      bool free = true;
      for (uint64_t b : cand)
        free = free && !taken[b];
      if (!free) {
        ++it;
        continue;
      }
      // The UID is written into every candidate bin, because the source site placed it in only one
      // of them and this site cannot know which.
      for (uint64_t b : cand) {
        taken[b] = true;
        uidToBin(table, b, *it);
      }
      it = remaining.erase(it);
    }
    tables.push_back(std::move(table));
  }

  // The table is compared in blocks of at most 16 columns, so that only a
  // block of the unmasked table and of one own table is held at a time (a
  // whole table of 10^5 UIDs is several gigabytes at N = 2^15). The
  // column product is taken per block, then over the blocks: equal block
  // widths of at most 16 keep its depth at that of one product over all
  // columns. The tensor operations run over the tiles in parallel.
  DoubleTensor pad(sizes);
  generateOtp(pad, sourceRtsId, 1);
  // Example: 33 columns give 3 blocks of width 11, and 40 columns give 3 blocks of widths 14, 14
  // and 12.
  const int numBlocks = (numColumns + 15) / 16;
  const int width = (numColumns + numBlocks - 1) / numBlocks;
  std::vector<std::vector<CTileTensor>> blockProducts(tables.size());
  for (int b = 0; b < numBlocks; ++b) {
    const int start = b * width;
    // Only the last block can be narrower than width.
    const int w = std::min(width, numColumns - start);
    CTileTensor unmasked = maskedHashTable.getSlice(1, start, w);
    // Removes the source site's kind-1 pad from this block only, using the matching slice of the
    // pad.
    xorWithPad(unmasked, pad.getSlice(1, start, w));
    if (verbosity >= VERBOSITY_REGULAR)
      unmasked.debugPrint("Unmasked hash table, columns from " +
                            std::to_string(start),
                          VERBOSITY_REGULAR, std::cout);
    for (size_t k = 0; k < tables.size(); ++k) {
      CTileTensor tmp(psiHe);
      encoder.encodeEncrypt(tmp, unmasked.getShape(),
                            tables[k].getSlice(1, start, w), -1);
      if (bitwiseEvaluator != nullptr) {
        // Bitwise contexts compute XNOR directly.
        tmp.applyBitwiseMethod(unmasked, *bitwiseEvaluator,
                               &BitwiseEvaluator::bitwiseXnor,
                               OTHER_ACTION_TYPE);
      } else {
        // For 0/1 values, 1 - (a - b)^2 is XNOR: it is 1 exactly when the two bits agree.
        tmp.sub(unmasked);
        tmp.square();
        tmp.addScalar(-1.0, false);
        tmp.multiplyScalar(-1);
      }
      // After the product over the block's columns, a bin is 1 only if every bit in the block
      // matches.
      tmp.multiplyOverDim(1);
      blockProducts[k].push_back(std::move(tmp));
    }
  }
  for (std::vector<CTileTensor>& blocks : blockProducts) {
    // All block products are brought to the lowest chain index present so that they can be
    // combined.
    int lowest = blocks.front().getChainIndex();
    for (const CTileTensor& t : blocks)
      lowest = std::min(lowest, t.getChainIndex());
    for (CTileTensor& t : blocks)
      if (t.getChainIndex() != lowest)
        t.setChainIndex(lowest);
    // The block products are placed side by side as columns and multiplied once more, so a bin is
    // 1 only when all blocks match, the marker column included.
    CTileTensor product = blocks.size() == 1
                            ? std::move(blocks.front())
                            : CTileTensor::combineAlongDim(blocks, 1);
    blocks.clear();
    product.multiplyOverDim(1);
    // Flags from the different own tables are joined by OR in bitwise mode, or by addition on the
    // arithmetic path.
    if (bitwiseEvaluator != nullptr)
      res.applyBitwiseMethod(product, *bitwiseEvaluator,
                             &BitwiseEvaluator::bitwiseOr, OTHER_ACTION_TYPE);
    else
      res.add(product);
    if (verbosity >= VERBOSITY_DETAILED)
      res.debugPrint("Current indicators vector", VERBOSITY_REGULAR,
                     std::cout);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Final indicators vector", VERBOSITY_REGULAR, std::cout);
  // Clears the slots outside the tensor before the pad is applied.
  res.clearUnknowns();
  // Masks with this site's kind-2 pad, which multiplyIndicatorVectors regenerates from this site's
  // id to unmask.
  xorWithOtp(res, uint8_t(rtsId), 2);
  if (verbosity >= VERBOSITY_REGULAR)
    res.debugPrint("Output masked indicators vector", VERBOSITY_REGULAR,
                   std::cout);
  out = std::move(res);
}

// Unmasks each site's indicator vector, already reordered into this site's UID row order and
// encrypted under flHe, and multiplies them all together. Row q ends as 1 only when every vector
// flags UID q.
void RtsPsiManager::multiplyIndicatorVectors(
  CTileTensor& out,
  const std::vector<uint8_t>& rtsIds,
  const std::vector<CTileTensor>& maskedIndicatorVectors) const
{
  TimerSectionGuard timer("RtsPsiManager::multiplyIndicatorVectors");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::multiplyIndicatorVectors..."
              << std::endl;
  const int m = int(maskedIndicatorVectors.size());
  if (m == 0)
    throw std::invalid_argument(
      "RtsPsiManager::multiplyIndicatorVectors: no indicator vector given");
  // rtsIds[k] names the site that masked vector k, and any extra ids are ignored.
  if (rtsIds.size() < maskedIndicatorVectors.size())
    throw std::invalid_argument(
      "RtsPsiManager::multiplyIndicatorVectors: " + std::to_string(m) +
      " indicator vectors but only " + std::to_string(rtsIds.size()) +
      " site ids");
  for (const CTileTensor& v : maskedIndicatorVectors)
    validateIndicatorVectorShape(v.getShape(), true);

  const TTEncoder flEncoder(flHe, NONE);
  // Pads are drawn over this site's 2n bins, the length the indicator vectors had before the
  // aggregator reordered them, so the pad bits line up with the bins.
  const uint64_t numBins = 2 * uids.size();
  std::vector<CTileTensor> w(m, CTileTensor(flHe));
  TileLoop::run(m, true, [&](int k) {
    if (verbosity >= VERBOSITY_DETAILED)
      maskedIndicatorVectors[k].debugPrint(
        "#" + std::to_string(k + 1) + " given masked indicators vector",
        VERBOSITY_REGULAR, std::cout);
    w[k] = maskedIndicatorVectors[k];
    DoubleTensor pad({int(numBins), 1});
    generateOtp(pad, rtsIds[k], 2);
    DoubleTensor g(maskedIndicatorVectors[k].getShape().getOriginalSizes());
    // A UID without a bin was given an encrypted 0; it is unmasked with 0.
    for (size_t q = 0; q < uids.size(); ++q)
      g.at(int(q)) = uidsMapping[q] < numBins ? pad.at(int(uidsMapping[q])) : 0;
    PTileTensor encoded(flHe);
    flEncoder.encode(encoded, maskedIndicatorVectors[k].getShape(), g, -1);
    // Subtracting the pad and squaring is XOR for 0/1 values, and for a row without a bin it gives
    // (0 - 0)^2 = 0.
    w[k].subPlain(encoded);
    w[k].square();
    if (verbosity >= VERBOSITY_DETAILED)
      w[k].debugPrint("Unmasked indicators vector", VERBOSITY_REGULAR,
                      std::cout);
  });
  // Multiplies in a pairwise tree: at stride s, vector k absorbs vector k+s, so the depth is
  // ceil(log2 m) multiplications. Example, m = 5: s = 1 gives w0*=w1 and w2*=w3, s = 2 gives
  // w0*=w2, and s = 4 gives w0*=w4.
  for (int s = 1; s < m; s *= 2) {
    std::vector<int> firsts;
    for (int k = 0; k + s < m; k += 2 * s)
      firsts.push_back(k);
    TileLoop::run(int(firsts.size()), true,
                  [&](int i) { w[firsts[i]].multiply(w[firsts[i] + s]); });
  }
  out = std::move(w[0]);
  if (verbosity >= VERBOSITY_REGULAR)
    out.debugPrint("res", VERBOSITY_REGULAR, std::cout);
}

// Builds an encrypted matrix by adding up every data row multiplied by its intersection flag and
// by a partial-sums layer derived from the flags, so rows flagged 0 add nothing.
void RtsPsiManager::compaction(CTileTensor& out,
                               const CTileTensor& finalIndicatorVector) const
{
  TimerSectionGuard timer("RtsPsiManager::compaction");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::compaction..." << std::endl;
  const TTEncoder flEncoder(flHe, NONE);
  const TTShape shape({flHe.slotCount(), 1});
  // The loop takes one step per entry of the final indicator vector.
  const int n = finalIndicatorVector.getShape().getDim(0).getOriginalSize();

  // Transposed so that getSlice on dimension 1 selects one data row.
  DoubleTensor dataT = data;
  dataT.transpose(0, 1);
  if (verbosity >= VERBOSITY_DETAILED)
    dataT.debugPrint("Transposed data DoubleTensor", VERBOSITY_LOW, std::cout);
  CTileTensor dataEnc(flHe);
  flEncoder.encodeEncrypt(dataEnc, shape, dataT, -1);
  if (verbosity >= VERBOSITY_DETAILED)
    dataEnc.debugPrint("transposedDataTensor", VERBOSITY_REGULAR, std::cout);

  CTileTensor res(flHe);
  flEncoder.encodeEncrypt(res, shape.getWithDuplicatedDims({0, 1}), 0.0, -1);
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("empty res", VERBOSITY_REGULAR, std::cout);

  const TTFunctionEvaluator eval(flHe);
  CTileTensor layerOne(flHe);
  // Layer one is computed once and reused, because every later layer is derived from it.
  eval.partialSumsIndicatorsGetLayerOne(layerOne, finalIndicatorVector);
  CTileTensor vertical(flHe);
  eval.reshapeVectorHorizontalToVertical(vertical, finalIndicatorVector);

  CTileTensor layer(flHe);
  // Layers must be built in increasing i, because layer i >= 2 is derived from layer i-1 and layer
  // one.
  for (int i = 0; i < n; ++i) {
    const std::string p = "LLayer #" + std::to_string(i);
    if (i == 0) {
      eval.partialSumsIndicatorsGetLayerZero(layer, finalIndicatorVector);
    } else if (i == 1) {
      layer = layerOne;
    } else {
      CTileTensor next(flHe);
      eval.partialSumsIndicatorsGetLayer(next, layerOne, layer, i);
      layer = std::move(next);
    }
    // Takes the flag of entry i from the vertical form of the vector.
    CTileTensor t = vertical.getSlice(1, i, 1);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(p + " after reshape", VERBOSITY_REGULAR, std::cout);
    const CTileTensor layerSlice = layer.getSlice(0, 0, 1);
    if (verbosity >= VERBOSITY_DETAILED)
      layerSlice.debugPrint("currLayer slice", VERBOSITY_REGULAR, std::cout);
    t.multiply(layerSlice);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(p + " after multiply with currLayer slice",
                   VERBOSITY_REGULAR, std::cout);
    // The flag is made non-interleaved and cleared of unknown slots before duplication spreads it
    // along dimension 0.
    t.setDimInterleaved(0, false);
    t.clearUnknowns();
    t.duplicateOverDim(0);
    // Scales data row i by the weighted flag.
    t.multiply(dataEnc.getSlice(1, i, 1));
    res.add(t);
    if (verbosity >= VERBOSITY_DETAILED)
      res.debugPrint("Current sorted data (transposed)", VERBOSITY_REGULAR,
                     std::cout);
  }
  // Swaps back to the orientation of the untransposed data.
  res.reorderDims({1, 0});
  if (verbosity >= VERBOSITY_REGULAR)
    res.debugPrint("Output CTileTensor", VERBOSITY_REGULAR, std::cout);
  out = std::move(res);
}

} // namespace tilecrypt
