/*
 * Builds, trains, stores and decrypts completely random trees, keeping only their leaves.
 * initRandomWeights checks the depth and the predictors, then keeps halving the range of leaf
 * indexes. Each half gets one side of a random predictor partition, so each leaf ends up with
 * depth column sets, listed root first. fit turns each leaf's condition into an encrypted
 * per-sample indicator, and the leaf folds that into its two class counters, batch after batch.
 * decryptDecode reads the counters back as integers. fit needs initRandomWeights, or load followed
 * by markDrawn, first; decryptDecode needs fit; clearTrainingData undoes fit.
 */
#include "ai/crf/CrfTree.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

// Layout is the number of sets, then for each set its size followed by its columns in ascending
// std::set order; readCondition reads the same layout back.
void writeCondition(std::ostream& out, const std::vector<std::set<int>>& c)
{
  BinIoUtils::writeSizeT(out, c.size());
  for (const std::set<int>& s : c) {
    BinIoUtils::writeSizeT(out, s.size());
    for (int col : s)
      BinIoUtils::writeDimInt(out, col);
  }
}

std::vector<std::set<int>> readCondition(std::istream& in)
{
  // Both the set count and each set size are read with a limit of 100000 before anything is
  // allocated for them.
  std::vector<std::set<int>> c(BinIoUtils::readSizeTChecked(in, 100000));
  for (std::set<int>& s : c) {
    const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
    for (size_t i = 0; i < n; ++i)
      s.insert(BinIoUtils::readDimInt(in));
  }
  return c;
}

} // namespace

// ---------------------------------------------------------------------------
// CrfLeaf

CrfLeaf::CrfLeaf(const HeContext& he) : counters{CTileTensor(he), CTileTensor(he)}
{}

// indicator * labels is 1 only for samples that reach the leaf and have class 1. Summing over dim
// 0 (the samples) gives the class-1 count, and the reached count minus it gives the class-0 count.
// Example: indicator [1,1,0,1] and labels [1,0,1,1] give ones [1,0,0,1], so counters[1]=2 and
// counters[0]=3-2=1. indicator is summed in place, so the caller's tensor is consumed.
void CrfLeaf::updateSampleCounters(CTileTensor& indicator,
                                   const CTileTensor& labels)
{
  // Counters with no dimensions were never filled, as after the constructor or clearTrainingData,
  // so the first batch assigns its sums instead of adding them.
  if (counters[0].getShape().getNumDims() == 0) {
    CTileTensor ones = indicator.getMultiply(labels);
    indicator.sumOverDim(0);
    ones.sumOverDim(0);
    counters[0] = indicator.getSub(ones);
    counters[1] = std::move(ones);
    return;
  }
  CTileTensor t = indicator.getMultiply(labels);
  t.sumOverDim(0);
  counters[1].add(t);
  indicator.sumOverDim(0);
  // indicator now holds the reached count; removing the class-1 part leaves the class-0 count.
  indicator.sub(t);
  counters[0].add(indicator);
}

// Replaces both counters with shapeless tensors on the same context, so the next update takes the
// first-batch branch; the condition is kept.
void CrfLeaf::clearTrainingData()
{
  const HeContext& he = counters[0].getHeContext();
  counters = {CTileTensor(he), CTileTensor(he)};
}

void CrfLeaf::save(std::ostream& out) const
{
  writeCondition(out, condition);
  for (const CTileTensor& c : counters)
    c.save(out);
}

// Everything is read into locals and assigned only at the end, so a throwing read leaves the leaf
// as it was. One tensor is read per current counter, each built on the context of the counter it
// replaces.
void CrfLeaf::load(std::istream& in)
{
  std::vector<std::set<int>> c = readCondition(in);
  std::vector<CTileTensor> loaded;
  for (const CTileTensor& old : counters) {
    CTileTensor t(old.getHeContext());
    t.load(in);
    loaded.push_back(std::move(t));
  }
  condition = std::move(c);
  counters = std::move(loaded);
}

// ---------------------------------------------------------------------------
// CrfTree

CrfTree::CrfTree(const HeContext& context,
                 int depth,
                 const std::vector<PredictorDescription>& predictors,
                 std::mt19937& engine)
  : context(&context), depth(depth), predictors(&predictors), engine(&engine)
{}

// All checks run before leaves is touched, so invalid input leaves any earlier drawing intact.
void CrfTree::initRandomWeights()
{
  if (depth < 1 || depth > MAX_DEPTH)
    throw std::invalid_argument("A completely random tree has a depth of 1 to " +
                                std::to_string(MAX_DEPTH) + ", not " +
                                std::to_string(depth));
  if (predictors->empty())
    throw std::invalid_argument("A completely random tree needs predictors");
  for (const PredictorDescription& p : *predictors)
    p.validateSplittable();
  // 2^depth leaves, e.g. depth 3 gives 8 leaves, indexes 0..7; assign discards any previous leaves
  // and their conditions.
  const int n = int(std::pow(2.0, depth));
  leaves.assign(n, CrfLeaf(*context));
  initRandomWeights(SubTree(depth));
  initialized = true;
}

// Recursion stops at a single leaf. Otherwise a predictor is drawn uniformly and its partition's
// first side goes to the left half, its second side to the right half. Example for depth 2: range
// 0..3 splits into 0..1 and 2..3, then each of those splits into single leaves.
void CrfTree::initRandomWeights(const SubTree& range)
{
  if (range.first == range.last)
    return;
  const int p = MathUtils::randInt(0, int(predictors->size()) - 1, *engine);
  const auto parts = predictors->at(p).getRandomPartition(*engine);
  // Each side is appended before recursing, so every leaf lists its conditions from the root down.
  // The left subtree draws from the engine before the right one, which fixes the tree that a given
  // seed yields.
  addPartitionSubsetToSubtree(parts.first, range.getLeftSubTree());
  initRandomWeights(range.getLeftSubTree());
  addPartitionSubsetToSubtree(parts.second, range.getRightSubTree());
  initRandomWeights(range.getRightSubTree());
}

void CrfTree::addPartitionSubsetToSubtree(const std::set<int>& subset,
                                          const SubTree& range)
{
  // at() throws if the range runs past the leaves.
  for (int l = range.first; l <= range.last; ++l)
    leaves.at(l).condition.push_back(subset);
}

// Each slice is one column across all samples. For one-hot samples the sum is 1 when the sample's
// hot column is in the set and 0 otherwise; e.g. with columns {2,5}, a sample hot in column 5 gets
// 1.
CTileTensor CrfTree::sumCols(const CTileTensor& samples,
                             const std::set<int>& columns)
{
  if (columns.empty())
    throw std::invalid_argument("CrfTree::sumCols: no column given");
  auto it = columns.begin();
  // Starting from the first slice avoids needing an encrypted zero to add into.
  CTileTensor res = samples.getSlice(1, *it, 1);
  for (++it; it != columns.end(); ++it)
    res.add(samples.getSlice(1, *it, 1));
  return res;
}

// The product over a leaf's condition sets is 1 only for samples that fall in every set, i.e. that
// reach that leaf. Calling fit again adds another batch to the same counters.
void CrfTree::fit(const CTileTensor& samples, const CTileTensor& labels)
{
  if (!initialized)
    throw std::runtime_error("this CrfTree is not initialized. Can not fit.");
  for (CrfLeaf& leaf : leaves) {
    std::vector<CTileTensor> factors;
    for (const std::set<int>& s : leaf.condition)
      factors.push_back(sumCols(samples, s));
    CTileTensor indicator = FunctionEvaluator::multiplyMany(factors);
    leaf.updateSampleCounters(indicator, labels);
  }
  fitted = true;
}

void CrfTree::clearTrainingData()
{
  for (CrfLeaf& leaf : leaves)
    leaf.clearTrainingData();
  fitted = false;
}

// The counters are read back per leaf: element 0 holds the count after the sumOverDim(0) in
// updateSampleCounters. It is rounded to the nearest integer, so a decrypted 2.9999 reads as 3.
std::vector<CrfLeafPlain> CrfTree::decryptDecode() const
{
  if (!fitted)
    throw std::runtime_error("The tree is not fit yet. Can not decrypt.");
  const TTEncoder enc(*context);
  std::vector<CrfLeafPlain> res;
  for (const CrfLeaf& leaf : leaves) {
    CrfLeafPlain p;
    p.condition = leaf.condition;
    for (int k = 0; k < 2; ++k)
      p.counters[k] =
        int(std::round(enc.decryptDecodeDouble(leaf.counters[k]).at(0)));
    res.push_back(std::move(p));
  }
  return res;
}

void CrfTree::save(std::ostream& out) const
{
  // Layout is the fitted flag, the leaf count, then each leaf; initialized is not written.
  BinIoUtils::writeBool(out, fitted);
  BinIoUtils::writeSizeT(out, leaves.size());
  for (const CrfLeaf& leaf : leaves)
    leaf.save(out);
}

void CrfTree::load(std::istream& in)
{
  const bool loadedFitted = BinIoUtils::readBool(in);
  // The limit of 2048 leaves matches 2^MAX_DEPTH.
  const size_t n = BinIoUtils::readSizeTChecked(in, 2048);
  // Leaves are loaded into a temporary and swapped in last, so a failing read leaves the tree
  // unchanged; initialized stays as it was, which is why markDrawn exists.
  std::vector<CrfLeaf> loaded(n, CrfLeaf(*context));
  for (CrfLeaf& leaf : loaded)
    leaf.load(in);
  fitted = loadedFitted;
  leaves = std::move(loaded);
}

// Checks only the shape, not the counters: e.g. depth 3 needs exactly 8 leaves, each with 3
// condition sets.
void CrfTree::markDrawn()
{
  if (depth < 1 || depth > MAX_DEPTH ||
      leaves.size() != size_t(1) << depth)
    throw std::runtime_error("A completely random tree of depth " +
                             std::to_string(depth) + " needs " +
                             "2^depth leaves, not " +
                             std::to_string(leaves.size()));
  for (const CrfLeaf& leaf : leaves)
    if (leaf.condition.size() != size_t(depth))
      throw std::runtime_error(
        "Every leaf of a completely random tree of depth " +
        std::to_string(depth) + " needs " + std::to_string(depth) +
        " conditions");
  initialized = true;
}

} // namespace tilecrypt
