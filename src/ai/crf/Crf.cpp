/*
 * Trains a completely random forest on encrypted samples whose columns one-hot encode categorical
 * predictors. setHyperParams must come first: it checks the tree count, the depth, and the
 * predictor descriptions, under which every column from 0 upward belongs to exactly one predictor.
 * encodeEncryptInput checks plain training data and encrypts it. The first fit draws trees from a
 * seeded mt19937 and trains each of them; later fits keep training the same trees and add to the
 * sample count. decryptDecode turns the fitted trees into a CrfPlain, and save and load round-trip
 * the hyper-parameters, the seed and the fitted trees.
 */
#include "ai/crf/Crf.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Loader registered under "Crf": it builds an empty forest on the context and reads the body that
// follows the header.
std::shared_ptr<Saveable> crfLoader(const HeContext& he,
                                    const SaveableHeader& header,
                                    std::istream& in)
{
  auto res = std::make_shared<Crf>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

const bool registered = Saveable::internalRegisterSaveable("Crf", crfLoader);

std::string shapeText(const std::vector<int>& shape)
{
  return TensorUtils::shapeToString(shape, std::numeric_limits<int>::min());
}

} // namespace

// A new forest gets a nondeterministic seed, which setHyperParams can replace.
Crf::Crf(const HeContext& he) : he(he)
{
  seed = getRandomSeed();
  randomEngine.seed(static_cast<std::mt19937::result_type>(seed));
}

Crf::~Crf() = default;

unsigned int Crf::getRandomSeed()
{
  std::random_device device("default");
  return device();
}

int Crf::getContextId() const { return he.getContextId(); }

// ---------------------------------------------------------------------------
// Hyper-parameters and checks

int Crf::computeNumCols(const std::vector<PredictorDescription>& preds)
{
  // Sums in size_t, so a total past the int range is caught instead of wrapping.
  size_t res = 0;
  for (const PredictorDescription& p : preds)
    res += p.columns.size();
  if (res > size_t(std::numeric_limits<int>::max()))
    throw std::invalid_argument("Too many predictor columns");
  return static_cast<int>(res);
}

void Crf::verifyPredictorDescriptions(
  const std::vector<PredictorDescription>& preds)
{
  // Ordered map from each column to the predictor that owns it. A column listed twice is refused,
  // even within a single predictor.
  std::map<int, int> colToPredictor;
  for (size_t p = 0; p < preds.size(); ++p)
    for (int col : preds[p].columns) {
      auto it = colToPredictor.find(col);
      if (it != colToPredictor.end())
        throw std::invalid_argument(
          "Invalid predictor descriptions. The predcitors with indexes " +
          std::to_string(p) + " and " + std::to_string(it->second) +
          " both include column " + std::to_string(col) +
          " in their representative columns set.");
      colToPredictor[col] = static_cast<int>(p);
    }
  verifyAllColsIncluded(colToPredictor);
}

// The ordered keys must run 0, 1, 2, ... with no gaps. Example: columns 0, 1 and 3 fail with
// column 2 unmatched. A negative column fails the first check, since the smallest key is then not
// 0.
void Crf::verifyAllColsIncluded(const std::map<int, int>& colToPredictor)
{
  if (colToPredictor.empty() || colToPredictor.begin()->first != 0)
    throw std::invalid_argument(
      "Invalid predictorDescriptions. Column 0 is not matched to any "
      "predictor.");
  int prev = 0;
  for (const auto& entry : colToPredictor) {
    if (entry.first > prev + 1)
      throw std::invalid_argument("Invalid predictorDescriptions. Column " +
                                  std::to_string(prev + 1) +
                                  " Is not matched to any predictor.");
    prev = entry.first;
  }
}

// Shared by setHyperParams and loadImpl, which both call it before changing any field.
void Crf::validateHyperParams(int numTrees,
                              int depth,
                              const std::vector<PredictorDescription>& preds)
{
  if (numTrees < 1 || numTrees > MAX_TREES)
    throw std::invalid_argument(
      "A completely random forest needs 1 to " + std::to_string(MAX_TREES) +
      " trees, not " + std::to_string(numTrees));
  if (depth < 1 || depth > CrfTree::MAX_DEPTH)
    throw std::invalid_argument(
      "A completely random tree has a depth of 1 to " +
      std::to_string(CrfTree::MAX_DEPTH) + ", not " + std::to_string(depth));
  if (preds.empty())
    throw std::invalid_argument(
      "A completely random forest needs at least one predictor");
  for (const PredictorDescription& p : preds)
    p.validateSplittable();
  verifyPredictorDescriptions(preds);
}

void Crf::setHyperParams(int newNumTrees,
                         int newDepth,
                         const std::vector<PredictorDescription>& preds,
                         unsigned long newSeed)
{
  // Everything that can throw runs before the first assignment, so a refused call leaves the
  // forest unchanged.
  validateHyperParams(newNumTrees, newDepth, preds);
  const int cols = computeNumCols(preds);
  numTrees = newNumTrees;
  depth = newDepth;
  predictorDescriptions = preds;
  numCols = cols;
  // With KEEP_SEED the engine is not reseeded and goes on from its current state.
  if (newSeed != KEEP_SEED) {
    seed = newSeed;
    randomEngine.seed(static_cast<std::mt19937::result_type>(seed));
  }
  hyperParamsSet = true;
}

void Crf::verifyValidShapes(const std::vector<int>& xShape,
                            const std::vector<int>& yShape) const
{
  if (xShape.size() != 2)
    throw std::invalid_argument(
      "2D xTrain tensor was expected. The given tensor has " +
      std::to_string(xShape.size()) + " dimensions.");
  if (xShape[1] != numCols)
    throw std::invalid_argument("xTrain tensor is expected to be of shape [n, " +
                                std::to_string(numCols) +
                                "]. The shape of the given tensor is " +
                                shapeText(xShape));
  if (yShape.size() != 2)
    throw std::invalid_argument(
      "2D yTrain tensor was expected. The given tensor has " +
      std::to_string(yShape.size()) + " dimensions.");
  if (yShape[1] != 1)
    throw std::invalid_argument(
      "yTrain tensor is expected to be of shape [n, 1]. The shape of the "
      "given tensor is " +
      shapeText(yShape));
  if (yShape[0] != xShape[0])
    throw std::invalid_argument(
      "Mismatching number of samples and labels in xTrain and yTrain. xTrain "
      "includes " +
      std::to_string(xShape[0]) + " smaples, while yTrain includes " +
      std::to_string(yShape[0]) + " labels.");
}

// For each sample and each predictor, the predictor's columns must hold only 0 or 1, with exactly
// one 1. Example: columns holding 0, 1, 0 pass; 1, 1, 0 fail with a count of 2; 0, 0, 0 fail with
// a count of 0. encodeEncryptInput calls verifyValidShapes first, which ensures there are numCols
// columns.
void Crf::verifyInputTensor(const DoubleTensor& xTrain) const
{
  if (xTrain.order() != 2)
    throw std::invalid_argument(
      "Two dimensional input tensor is expected. The given input tensor has " +
      std::to_string(xTrain.order()) + " dimensions.");
  const int n = xTrain.getDimSize(0);
  for (int s = 0; s < n; ++s)
    for (size_t p = 0; p < predictorDescriptions.size(); ++p) {
      int count = 0;
      for (int c : predictorDescriptions[p].columns) {
        const double v = xTrain.at(s, c);
        if (v != 0.0 && v != 1.0)
          throw std::invalid_argument(
            "The given input samples tensor is not a one-hot representation "
            "of the predictors. Column " +
            std::to_string(c) + " of sample #" + std::to_string(s) +
            " holds " + std::to_string(v) + ", while only 0 and 1 are valid.");
        // Each value here is 0 or 1, so the sum counts the ones exactly.
        count += static_cast<int>(v);
      }
      if (count != 1)
        throw std::invalid_argument(
          "The given input samples tensor is not a one-hot representation of "
          "the predictors. " +
          std::to_string(count) + " of the columns of predictor #" +
          std::to_string(p) + " contain a value of '1' for sample #" +
          std::to_string(s) + ", while exactly one column should.");
    }
}

void Crf::verifyLabels(const DoubleTensor& yTrain)
{
  for (int i = 0; i < yTrain.size(); ++i) {
    const double v = yTrain.data()[i];
    if (v != 0.0 && v != 1.0)
      throw std::invalid_argument("Label #" + std::to_string(i) + " is " +
                                  std::to_string(v) +
                                  ", while only 0 and 1 are valid labels.");
  }
}

// Samples are encrypted at chain index ceil(log2(depth)) + 1, and labels at 1. Example: depth 1
// gives 1, depth 5 gives 4, and depth 8 gives 4.
int Crf::getSamplesChainIndex() const
{
  return static_cast<int>(std::ceil(std::log2(static_cast<double>(depth)))) + 1;
}

void Crf::encodeEncryptInput(CTileTensor& x,
                             CTileTensor& y,
                             const DoubleTensor& xTrain,
                             const DoubleTensor& yTrain) const
{
  verifyValidShapes(xTrain.getShape(), yTrain.getShape());
  verifyInputTensor(xTrain);
  verifyLabels(yTrain);
  // Both tensors use tiles of slotCount rows and one column. The results are built in locals and
  // moved out last, so x and y stay untouched if a check or the encoding throws.
  const TTEncoder enc(he, NONE);
  const TTShape layout({he.slotCount(), 1});
  CTileTensor nx(he), ny(he);
  enc.encodeEncrypt(nx, layout, xTrain, getSamplesChainIndex());
  enc.encodeEncrypt(ny, layout, yTrain, 1);
  x = std::move(nx);
  y = std::move(ny);
}

// ---------------------------------------------------------------------------
// Training

std::vector<CrfTree> Crf::drawTrees()
{
  // One tree built from the forest's depth, predictors and engine is copied numTrees times, and
  // each copy then draws its own random weights.
  const CrfTree prototype(he, depth, predictorDescriptions, randomEngine);
  std::vector<CrfTree> res(numTrees, prototype);
  for (CrfTree& t : res)
    t.initRandomWeights();
  return res;
}

void Crf::initRandomWeights()
{
  // Replaces the current trees with a fresh draw.
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not draw trees.");
  trees = drawTrees();
}

void Crf::fit(const CTileTensor& x, const CTileTensor& y)
{
  // Shapes are checked on the unpadded sizes of the encrypted tensors.
  verifyValidShapes(x.getShape().getOriginalSizes(false),
                    y.getShape().getOriginalSizes(false));
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  const int n = x.getShape().getOriginalSizes(false).at(0);
  // Refuses a fit whose samples would push the running total past the int range.
  if (n > std::numeric_limits<int>::max() - numTrainingSamples)
    throw std::runtime_error("Crf::fit - too many training samples");

  // Train copies, so that a failure leaves the forest and its engine as
  // they were.
  const std::mt19937 engineBefore = randomEngine;
  std::vector<CrfTree> updated;
  try {
    // A forest that is already fit goes on training copies of its trees, so their counts build up;
    // otherwise new trees are drawn. Drawing can move the engine on, which is why its state is
    // restored on failure.
    updated = isFit ? trees : drawTrees();
    TileLoop::run(static_cast<int>(updated.size()), true,
                  [&](int i) { updated[i].fit(x, y); });
  } catch (...) {
    randomEngine = engineBefore;
    throw;
  }
  // Committed only after every tree has been fit.
  trees = std::move(updated);
  isFit = true;
  numTrainingSamples += n;
}

void Crf::clearTrainingData()
{
  // Drops the trees' training data and resets the sample count; because isFit becomes false, the
  // next fit draws new trees.
  for (CrfTree& t : trees)
    t.clearTrainingData();
  isFit = false;
  numTrainingSamples = 0;
}

CrfPlain Crf::decryptDecode() const
{
  if (!isFit)
    throw std::runtime_error(
      "model is not fit yet. Can not decrypt and post process.");
  std::vector<std::vector<CrfLeafPlain>> plainTrees;
  for (const CrfTree& t : trees)
    plainTrees.push_back(t.decryptDecode());
  CrfPlain res;
  res.setForest(numCols, predictorDescriptions, plainTrees);
  // The decrypted counters are checked against the total number of samples across all fits.
  res.verifyCounters(numTrainingSamples);
  return res;
}

// ---------------------------------------------------------------------------
// Persistence

void Crf::saveImpl(std::ostream& out) const
{
  // Body order: numTrees, depth, numTrainingSamples, numCols, seed, the predictor count, each
  // predictor, the fit flag and, when fit, every tree; loadImpl reads the same order. The seed is
  // stored, but the engine state is not.
  if (!hyperParamsSet)
    throw std::runtime_error(
      "saving a Crf object is only supported after setting its "
      "hyperparameters");
  BinIoUtils::writeDimInt(out, numTrees);
  BinIoUtils::writeDimInt(out, depth);
  BinIoUtils::writeDimInt(out, numTrainingSamples);
  BinIoUtils::writeDimInt(out, numCols);
  BinIoUtils::writeResultType(out, seed);
  BinIoUtils::writeSizeT(out, predictorDescriptions.size());
  for (const PredictorDescription& p : predictorDescriptions)
    p.save(out);
  BinIoUtils::writeBool(out, isFit);
  if (isFit)
    for (const CrfTree& t : trees)
      t.save(out);
}

void Crf::loadImpl(std::istream& in)
{
  // Reads every field into locals and checks them all before any member changes, so a failed load
  // leaves the forest as it was.
  const int lNumTrees = BinIoUtils::readDimInt(in);
  const int lDepth = BinIoUtils::readDimInt(in);
  const int lNumSamples = BinIoUtils::readDimInt(in);
  const int lNumCols = BinIoUtils::readDimInt(in);
  const uint64_t lSeed = BinIoUtils::readResultType(in);
  std::vector<PredictorDescription> lPreds(
    BinIoUtils::readSizeTChecked(in, MAX_PREDICTORS));
  for (PredictorDescription& p : lPreds)
    p.load(in);
  validateHyperParams(lNumTrees, lDepth, lPreds);
  // The stored column count must equal the total over the loaded predictors.
  if (computeNumCols(lPreds) != lNumCols)
    throw std::runtime_error("Crf::loadImpl - the number of columns " +
                             std::to_string(lNumCols) +
                             " does not match the predictors");
  if (lNumSamples < 0)
    throw std::runtime_error("Crf::loadImpl - negative number of samples");
  const bool lIsFit = BinIoUtils::readBool(in);
  std::vector<CrfTree> lTrees;
  if (lIsFit) {
    // The trees refer to this forest's predictors and engine; they are
    // replaced together below.
    const CrfTree prototype(he, lDepth, predictorDescriptions, randomEngine);
    lTrees.assign(lNumTrees, prototype);
    for (CrfTree& t : lTrees) {
      t.load(in);
      t.markDrawn();
      // Sets are ordered, so their first and last elements bound every column in a condition. Each
      // column must lie in 0..lNumCols-1, and an empty condition is refused.
      for (const CrfLeaf& leaf : t.getLeaves())
        for (const std::set<int>& cond : leaf.condition)
          if (cond.empty() || *cond.begin() < 0 || *cond.rbegin() >= lNumCols)
            throw std::runtime_error(
              "Crf::loadImpl - a leaf condition names a column outside the "
              "samples");
    }
  }

  hyperParamsSet = true;
  numTrees = lNumTrees;
  depth = lDepth;
  // An unfit forest loads with a sample count of 0.
  numTrainingSamples = lIsFit ? lNumSamples : 0;
  numCols = lNumCols;
  seed = lSeed;
  // The engine restarts at the saved seed, so draws after a load replay its sequence from the
  // start instead of going on where the saved forest stood.
  randomEngine.seed(static_cast<std::mt19937::result_type>(seed));
  predictorDescriptions = std::move(lPreds);
  isFit = lIsFit;
  if (lIsFit)
    trees = std::move(lTrees);
}

} // namespace tilecrypt
