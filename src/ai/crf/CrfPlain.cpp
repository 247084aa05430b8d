/*
 * Implements the decrypted completely random forest: leaf matching on one-hot samples, clear-text
 * prediction, counter checks and binary save and load. A forest enters through setForest or
 * loadImpl, which validate the leaves before assigning and put the model in data_ratio mode. Every
 * prediction path first calls requireForest and verifyInputTensor, then tests every leaf of every
 * tree with isLeafCorrect, one sample per TileLoop iteration. predict and predictProba build on
 * predictAux's two class scores per sample, and use nanProba when those scores add up to zero.
 * categoryWeights feed both the scores and computeTrainingDataRatio, so a weight change refreshes
 * nanProba in data_ratio mode.
 */
#include "ai/crf/CrfPlain.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Saveable calls this after it has read the header; it builds an empty model and reads only the
// body into it.
std::shared_ptr<Saveable> crfPlainLoader(const HeContext&,
                                         const SaveableHeader& header,
                                         std::istream& in)
{
  auto res = std::make_shared<CrfPlain>();
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// Registration runs during static initialisation, so streams saved under "CrfPlain" can be loaded
// without further setup.
bool crfPlainLoaderRegistered =
  Saveable::internalRegisterSaveable("CrfPlain", crfPlainLoader);

const char* const NOT_ONE_HOT =
  "The given input tensor is invalid. The columns don't form a one-hot "
  "representation of the predictors.";

} // namespace

// ---------------------------------------------------------------------------
// CrfLeafPlain

bool CrfLeafPlain::isLeafCorrect(const DoubleTensor& samples, int s) const
{
  // A sample reaches the leaf only when every set of the condition has exactly one of its columns
  // at 1. Example: condition {{0,1},{3}} with columns 1 and 3 set gives sums 1 and 1, so true;
  // with column 3 at 0 the second sum is 0, so false. An empty set never matches.
  bool res = true;
  for (const std::set<int>& set : condition) {
    if (set.empty()) {
      res = false;
      continue;
    }
    int sum = 0;
    for (int c : set)
      sum = int(sum + samples.at(s, c));
    // The loop keeps going after a mismatch, so a sum above 1 in any later set still throws.
    if (sum != 0 && sum != 1)
      throw std::invalid_argument(NOT_ONE_HOT);
    if (sum == 0)
      res = false;
  }
  return res;
}

void CrfLeafPlain::save(std::ostream& out) const
{
  // Layout: the set count, then each set's size and its int32 columns, then the counters as dim
  // ints. The counter count is not written, so load reads as many counters as the receiving leaf
  // already has.
  BinIoUtils::writeSizeT(out, condition.size());
  for (const std::set<int>& s : condition) {
    BinIoUtils::writeSizeT(out, s.size());
    for (int c : s)
      BinIoUtils::writeInt32(out, c);
  }
  for (int c : counters)
    BinIoUtils::writeDimInt(out, c);
}

void CrfLeafPlain::load(std::istream& in)
{
  // Both sizes are capped at 100000 before allocating. Everything is read into locals and assigned
  // at the end, so a failing read leaves the leaf unchanged. Duplicate columns collapse in the
  // set.
  std::vector<std::set<int>> c(BinIoUtils::readSizeTChecked(in, 100000));
  for (std::set<int>& s : c) {
    const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
    for (size_t i = 0; i < n; ++i)
      s.insert(BinIoUtils::readInt32(in));
  }
  // A default-constructed leaf has two counters, so it reads exactly two.
  std::vector<int> loaded(counters.size());
  for (int& v : loaded)
    v = BinIoUtils::readDimInt(in);
  condition = std::move(c);
  counters = std::move(loaded);
}

// ---------------------------------------------------------------------------
// CrfPlain

void CrfPlain::validateForest(const std::vector<std::vector<CrfLeafPlain>>& trees)
{
  // The rest of the class relies on these rules: it reads trees.front(), treats the first tree's
  // leaf count as every tree's, and indexes counters[0] and counters[1].
  if (trees.empty())
    throw std::invalid_argument("A completely random forest needs trees");
  const size_t leaves = trees.front().size();
  if (leaves == 0)
    throw std::invalid_argument("The trees of a completely random forest "
                                "need leaves");
  for (size_t t = 0; t < trees.size(); ++t) {
    if (trees[t].size() != leaves)
      throw std::invalid_argument(
        "The trees of a completely random forest must have equal leaf "
        "counts: tree #" +
        std::to_string(t) + " has " + std::to_string(trees[t].size()) +
        " leaves, tree #0 has " + std::to_string(leaves));
    for (const CrfLeafPlain& l : trees[t])
      if (l.counters.size() != 2)
        throw std::invalid_argument("Every leaf has two counters");
  }
}

void CrfPlain::requireForest() const
{
  if (trees.empty())
    throw std::runtime_error("This CrfPlain holds no forest");
}

void CrfPlain::setForest(int numInputCols,
                         const std::vector<PredictorDescription>& predictors,
                         const std::vector<std::vector<CrfLeafPlain>>& trees)
{
  // Both checks run before any member is assigned, so a throw leaves the model as it was.
  validateForest(trees);
  for (const PredictorDescription& p : predictors)
    p.validateSplittable();
  this->numInputCols = numInputCols;
  this->predictors = predictors;
  this->trees = trees;
  // A new forest always starts in data_ratio mode, and nanProba comes from its first tree under
  // the current category weights.
  nanHandlingMethod = 1;
  nanProba = computeTrainingDataRatio();
}

void CrfPlain::verifyInputTensor(const DoubleTensor& samples) const
{
  if (samples.getOrder() != 2)
    throw std::invalid_argument(
      "Two dimensional input tensor is expected. The given input tensor has " +
      std::to_string(samples.getOrder()) + " dimensions.");
  if (samples.getDimSize(1) != numInputCols)
    throw std::invalid_argument(
      "The given samples tensor has an invalid number of columns. The Given "
      "samples has " +
      std::to_string(samples.getDimSize(1)) + ", while " +
      std::to_string(numInputCols) + " columns are expected.");
  // Throws when a predictor has more than one 1 in a sample; samples with a predictor that has no
  // 1 only cause a warning.
  reportSamplesWithZeroPredictors(getSamplesWithZeroPredictors(samples));
}

std::map<int, std::vector<int>> CrfPlain::getSamplesWithZeroPredictors(
  const DoubleTensor& samples) const
{
  std::map<int, std::vector<int>> res;
  // For each sample and predictor, the columns are summed. The map lists, per sample, the
  // predictors that sum to zero. Example: predictor #1 = {2,3} with both columns at 0 for sample 4
  // gives res[4] = {1}. Samples with no such predictor are absent.
  for (int s = 0; s < samples.getDimSize(0); ++s)
    for (size_t p = 0; p < predictors.size(); ++p) {
      int sum = 0;
      for (int c : predictors[p].columns)
        sum = int(sum + samples.at(s, c));
      if (sum > 1)
        throw std::invalid_argument(
          "The given input samples tensor is not a one-hot representation of "
          " the predictors. " +
          std::to_string(sum) + " of the columns of predictor #" +
          std::to_string(p) + " contain a value of '1' for sample #" +
          std::to_string(s) + ", while exactly one column should.");
      if (sum == 0)
        res[s].push_back(int(p));
    }
  return res;
}

void CrfPlain::reportSamplesWithZeroPredictors(
  const std::map<int, std::vector<int>>& samples) const
{
  // At most five entries are printed. When more exist, " ..." follows the fifth.
  if (samples.empty())
    return;
  std::cerr << "WARNING: " << samples.size()
            << " samples have predictors with zero value for all possible "
               "categories. The following list reports all such cases in the "
               "format of (sample: predictors):"
            << std::endl;
  // i counts the entries printed so far. The break after the fifth entry ends the line itself,
  // skipping the newline at the bottom of the loop.
  int i = 0;
  for (const auto& [sample, preds] : samples) {
    reportPredictorsList(sample, preds);
    ++i;
    if (i == 5) {
      if (samples.size() > 5)
        std::cerr << " ...";
      std::cerr << std::endl;
      break;
    }
    std::cerr << std::endl;
  }
}

void CrfPlain::reportPredictorsList(int sample,
                                    const std::vector<int>& predictors) const
{
  std::cerr << "(" << sample << ": ";
  for (size_t i = 0; i < predictors.size(); ++i)
    std::cerr << (i ? ", " : "") << predictors[i];
  std::cerr << ")";
}

void CrfPlain::predictAux(DoubleTensor& out, const DoubleTensor& samples) const
{
  requireForest();
  verifyInputTensor(samples);
  const int n = samples.getDimSize(0);
  DoubleTensor res({n, 2});
  const int numTrees = int(trees.size());
  const size_t numLeaves = trees.front().size();
  const double w0 = categoryWeights[0], w1 = categoryWeights[1];
  // Each iteration writes only row s of res.
  TileLoop::run(n, true, [&](int s) {
    for (const auto& tree : trees)
      for (size_t l = 0; l < numLeaves; ++l) {
        const CrfLeafPlain& leaf = tree[l];
        if (!leaf.isLeafCorrect(samples, s))
          continue;
        // In sum mode the weighted counters are added directly. In voting mode each reached leaf
        // adds its class shares divided by the tree count. Example: counters (3,1), weights (1,1),
        // 4 trees gives shares 0.75 and 0.25, which add 0.1875 and 0.0625.
        double a = leaf.counters[0] * w0;
        double b = leaf.counters[1] * w1;
        if (predictionMethod == 1) {
          // A reached leaf whose weighted counters are both zero adds nothing in voting mode,
          // which avoids dividing 0 by 0.
          if (a + b != 0) {
            a = a / (a + b);
            b = 1 - a;
          } else {
            a = b = 0;
          }
          a /= numTrees;
          b /= numTrees;
        }
        res.at(s, 0) += a;
        res.at(s, 1) += b;
      }
  });
  out = std::move(res);
}

void CrfPlain::predictProba(DoubleTensor& out, const DoubleTensor& samples) const
{
  DoubleTensor res;
  predictAux(res, samples);
  for (int s = 0; s < res.getDimSize(0); ++s) {
    // Scores are normalised to probabilities. A zero total means no reached leaf had weighted
    // counts, so the nanProba pair is used; in "nan" mode that pair is NaN.
    const double d = res.at(s, 0) + res.at(s, 1);
    if (d != 0) {
      res.at(s, 0) /= d;
      res.at(s, 1) /= d;
    } else {
      res.at(s, 0) = nanProba[0];
      res.at(s, 1) = nanProba[1];
    }
  }
  out = std::move(res);
}

void CrfPlain::predict(DoubleTensor& out, const DoubleTensor& samples) const
{
  DoubleTensor t;
  predictAux(t, samples);
  const int n = t.getDimSize(0);
  DoubleTensor res({n, 1});
  for (int s = 0; s < n; ++s) {
    double a = t.at(s, 0), b = t.at(s, 1);
    // The comparison is strict, so a tie predicts 0. With NaN probabilities in "nan" mode the
    // comparison is false, which also gives 0.
    if (a + b == 0) {
      a = nanProba[0];
      b = nanProba[1];
    }
    res.at(s, 0) = a < b ? 1.0 : 0.0;
  }
  out = std::move(res);
}

void CrfPlain::predictCountAllTrees(DoubleTensor& out,
                                    const DoubleTensor& samples) const
{
  requireForest();
  verifyInputTensor(samples);
  const int n = samples.getDimSize(0);
  const int numTrees = int(trees.size());
  // Shape [trees, n, 2] of raw, unweighted counters. When several leaves of a tree match, the last
  // one's counters remain.
  DoubleTensor res({numTrees, n, 2});
  const size_t numLeaves = trees.front().size();
  TileLoop::run(n, true, [&](int s) {
    for (int t = 0; t < numTrees; ++t)
      for (size_t l = 0; l < numLeaves; ++l)
        if (trees[t][l].isLeafCorrect(samples, s)) {
          res.at(t, s, 0) = trees[t][l].counters[0];
          res.at(t, s, 1) = trees[t][l].counters[1];
        }
  });
  out = std::move(res);
}

void CrfPlain::verifyCounters(int numSamples) const
{
  // Each tree's counters must add up to numSamples. Example: 10 samples and leaves (3,2) and (4,1)
  // pass; a negative counter throws first.
  for (size_t t = 0; t < trees.size(); ++t) {
    long sum = 0;
    for (size_t l = 0; l < trees[t].size(); ++l) {
      const auto& c = trees[t][l].counters;
      if (c[0] < 0 || c[1] < 0)
        throw std::runtime_error(
          "CrfPlain is invalid. Leaf #" + std::to_string(l) + " of tree #" +
          std::to_string(t) +
          " has at least one negative counter. The counters are (" +
          std::to_string(c[0]) + ", " + std::to_string(c[1]) +
          "). Values might have been wrapped around due to small values range "
          "supported by the HeContext. Consider using a context which "
          "supports a larger range of values.");
      sum += c[0] + c[1];
    }
    if (sum != numSamples)
      throw std::runtime_error("CrfPlain is invalid. the sum of counters of "
                               "tree #" +
                               std::to_string(t) + " is " +
                               std::to_string(sum) + ", while it should be " +
                               std::to_string(numSamples));
  }
}

std::vector<double> CrfPlain::computeTrainingDataRatio() const
{
  requireForest();
  // Only the first tree is used. Example: counters (6,2) and (1,1) with weights (1,1) give s0 = 7
  // and s1 = 3, so {0.7, 0.3}. All-zero counters give 0/0, which is NaN for both.
  double s0 = 0, s1 = 0;
  for (const CrfLeafPlain& l : trees.front()) {
    s0 += l.counters[0] * categoryWeights[0];
    s1 += l.counters[1] * categoryWeights[1];
  }
  return {s0 / (s0 + s1), s1 / (s0 + s1)};
}

void CrfPlain::assessResults(const DoubleTensor& predicted,
                             const DoubleTensor& actual,
                             int& tp,
                             int& fp,
                             int& tn,
                             int& fn)
{
  // The values are taken as 0 or 1, so each element adds to exactly one of the four counts.
  // Example: p = 1 and a = 0 add one false positive.
  predicted.assertSameShape(actual, "", -1);
  tp = fp = tn = fn = 0;
  for (int e = 0; e < predicted.size(); ++e) {
    const double p = predicted.at(e), a = actual.at(e);
    tp = int(tp + p * a);
    fp = int(fp + p * (1 - a));
    tn = int(tn + (1 - p) * (1 - a));
    fn = int(fn + (1 - p) * a);
  }
}

void CrfPlain::setCategoryWeights(std::pair<double, double> weights)
{
  categoryWeights = {weights.first, weights.second};
  // Other modes keep their fixed nanProba. Without a forest, nanProba is recomputed only when a
  // forest is set or loaded.
  if (nanHandlingMethod == 1 && !trees.empty())
    nanProba = computeTrainingDataRatio();
}

void CrfPlain::setPredictionMethod(const std::string& method)
{
  // These codes are the ones predictAux tests: 0 for sum and 1 for voting.
  if (method == "sum")
    predictionMethod = 0;
  else if (method == "voting")
    predictionMethod = 1;
  else
    throw std::invalid_argument("Unsupported prediction method");
}

void CrfPlain::setNanHandlingMethod(const std::string& method,
                                    std::pair<double, double> proba)
{
  // computeTrainingDataRatio throws when no forest is held, and that happens before the mode
  // changes. The proba argument is used only in "value" mode.
  if (method == "data_ratio") {
    nanProba = computeTrainingDataRatio();
    nanHandlingMethod = 1;
  } else if (method == "nan") {
    nanHandlingMethod = 2;
    nanProba = {std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::quiet_NaN()};
  } else if (method == "value") {
    nanHandlingMethod = 0;
    nanProba = {proba.first, proba.second};
  } else {
    throw std::invalid_argument("Unsupported nan handling method");
  }
}

// Each condition prints as AND-joined groups of OR-joined columns. The title and verbosity are
// ignored.
void CrfPlain::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  for (size_t t = 0; t < trees.size(); ++t) {
    out << "tree #" << t << ": " << std::endl;
    for (size_t l = 0; l < trees[t].size(); ++l) {
      const CrfLeafPlain& leaf = trees[t][l];
      out << "leaf #" << l << ": " << std::endl;
      out << "counters: (" << leaf.counters[0] << ", " << leaf.counters[1]
          << ")" << std::endl;
      out << "condition: " << std::endl;
      for (size_t i = 0; i < leaf.condition.size(); ++i) {
        out << (i ? " AND " : "") << "(";
        bool first = true;
        for (int c : leaf.condition[i]) {
          out << (first ? "" : " OR ") << c;
          first = false;
        }
        out << ")";
      }
      out << std::endl;
    }
  }
}

void CrfPlain::saveImpl(std::ostream& out) const
{
  // Validation comes first, so trees.front() exists and nothing is written for an invalid forest.
  // The field order must match loadImpl.
  validateForest(trees);
  BinIoUtils::writeInt32(out, numInputCols);
  BinIoUtils::writeDouble(out, categoryWeights[0]);
  BinIoUtils::writeDouble(out, categoryWeights[1]);
  BinIoUtils::writeInt32(out, predictionMethod);
  BinIoUtils::writeSizeT(out, trees.size());
  // One leaf count serves every tree, which validateForest guarantees.
  BinIoUtils::writeSizeT(out, trees.front().size());
  for (const auto& tree : trees)
    for (const CrfLeafPlain& leaf : tree)
      leaf.save(out);
  BinIoUtils::writeSizeT(out, predictors.size());
  for (const PredictorDescription& p : predictors)
    p.save(out);
}

void CrfPlain::loadImpl(std::istream& in)
{
  // Every field is read into a local and every check runs before any member is assigned, so a
  // failure leaves the model unchanged. The reads cap trees at 10000, leaves at 2048 and
  // predictors at 10000.
  const int cols = BinIoUtils::readInt32(in);
  const double w0 = BinIoUtils::readDouble(in);
  const double w1 = BinIoUtils::readDouble(in);
  const int method = BinIoUtils::readInt32(in);
  const size_t numTrees = BinIoUtils::readSizeTChecked(in, 10000);
  const size_t numLeaves = BinIoUtils::readSizeTChecked(in, 2048);
  // The method is checked before the leaf data is read.
  if (method != 0 && method != 1)
    throw std::runtime_error("Input stream is corrupt: prediction method " +
                             std::to_string(method));
  // Default leaves hold two counters, so each leaf.load reads two.
  std::vector<std::vector<CrfLeafPlain>> loadedTrees(
    numTrees, std::vector<CrfLeafPlain>(numLeaves));
  for (auto& tree : loadedTrees)
    for (CrfLeafPlain& leaf : tree)
      leaf.load(in);
  std::vector<PredictorDescription> loadedPredictors(
    BinIoUtils::readSizeTChecked(in, 10000));
  for (PredictorDescription& p : loadedPredictors)
    p.load(in);
  // The validation error is rethrown as a runtime_error that marks the stream as corrupt.
  try {
    validateForest(loadedTrees);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Input stream is corrupt: ") +
                             e.what());
  }
  if (cols < 0)
    throw std::runtime_error("Input stream is corrupt: a negative column count");
  // Every column named by a leaf or predictor must lie in [0, cols). Predictions accept only
  // samples with numInputCols columns, so indexing stays inside each row.
  for (const auto& tree : loadedTrees)
    for (const CrfLeafPlain& leaf : tree)
      for (const std::set<int>& s : leaf.condition)
        for (int c : s)
          if (c < 0 || c >= cols)
            throw std::runtime_error(
              "Input stream is corrupt: a leaf reads column " +
              std::to_string(c) + " of " + std::to_string(cols));
  for (const PredictorDescription& p : loadedPredictors)
    for (int c : p.columns)
      if (c < 0 || c >= cols)
        throw std::runtime_error(
          "Input stream is corrupt: a predictor names column " +
          std::to_string(c) + " of " + std::to_string(cols));
  numInputCols = cols;
  categoryWeights = {w0, w1};
  predictionMethod = method;
  trees = std::move(loadedTrees);
  predictors = std::move(loadedPredictors);
  // The NaN handling mode is not stored, so a loaded model is always in data_ratio mode, computed
  // with the weights just read.
  nanHandlingMethod = 1;
  nanProba = computeTrainingDataRatio();
}

} // namespace tilecrypt
