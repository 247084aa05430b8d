/*
 * Holds an encrypted gradient-boosted ensemble and runs predictions on it. init checks the layout,
 * sets the input shape from the used features, builds the evaluator from the plain model's
 * features manager, then calls encodeTrees. encodeTrees creates one comparison cache shared by
 * every tree, encodes each plain tree and passes it to addTree, which keeps it per class or writes
 * it to a storage buffer. For each batch, predict clears the cache's results, runs every tree
 * through addTreeContribution to sum leaf outputs per class, then brings all tiles to one chain
 * index; parseOutput joins them class-major. saveHelper and loadHelper must read and write the
 * same fields in the same order.
 */
#include "ai/decision_tree/XGBoost.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "ai/decision_tree/DTreeLayout.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/Buffer.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {

namespace {

// This registers a loader under "XGBoost". It builds a model with no evaluator, and loadHelper
// then installs one.
const bool xgboostRegistered = Saveable::internalRegisterSaveable(
  "XGBoost",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<XGBoost>(he, nullptr);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

/// Longest tree buffer name read from a stream.
constexpr int MAX_BUFFER_NAME_LENGTH = 10240;

} // namespace

XGBoost::XGBoost() = default;

// constructedEvaluator keeps the constructor's evaluator so resetModelImpl can restore it.
XGBoost::XGBoost(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> ev)
  : HeModel(he), evaluator(ev), constructedEvaluator(ev)
{
}

XGBoost::~XGBoost() = default;

// ---------------------------------------------------------------------------
// Encoding

void XGBoost::init(const PlainModel& plain,
                   const HeProfile& prof,
                   const DTensors&)
{
  // A reference dynamic_cast throws std::bad_cast when plain is not an XGBoostPlain.
  const XGBoostPlain& xgb = dynamic_cast<const XGBoostPlain&>(plain);
  validateTileLayout(prof.getTileLayout());
  // The batch size is left free (-1), and there is one column for each used feature.
  inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape(
    {-1, DTreeLayout::numColumns(xgb.getUsedFeatures())});
  always_assert(xgb.getFeaturesManager() != nullptr);
  featuresManager = xgb.getFeaturesManager();
  // The evaluator must exist before encodeTrees, because the new cache is built with it.
  evaluator = featuresManager->createEvaluator(
    getHeContext(), xgb.getHyperParams().gRep, xgb.getHyperParams().fRep);
  encodeTrees(getHeContext(), xgb);
}

void XGBoost::encodeTrees(const HeContext& he, const XGBoostPlain& plain)
{
  // A new cache replaces any earlier one, and every tree encoded below is attached to it.
  cache = std::make_shared<DTreeCache>(he, evaluator);
  const auto& plainTrees = plain.getTrees();
  const int classes = static_cast<int>(plainTrees.size());
  for (int i = 0; i < classes; ++i) {
    const int count = static_cast<int>(plainTrees[i].size());
    for (int j = 0; j < count; ++j) {
      const DTreePlain& p = *plainTrees[i][j];
      auto tree = std::make_shared<DTree>(he);
      tree->setCache(cache);
      if (getIsEncryptedMode())
        tree->encodeEncrypt(p, getProfile());
      else
        tree->encode(p, getProfile());
      // Split indices of inner nodes from every tree are gathered into an ordered set, which fixes
      // the input column order.
      for (int k = 0; k < p.getNumNodes(); ++k)
        if (!p.isLeaf(k))
          usedFeatures.insert(p.splitIndices[k]);
      addTree(tree, j, i);
      // numFeatures is taken from the first tree of the first class only.
      if (i == 0 && j == 0)
        numFeatures = tree->getNumFeatures();
      // Progress is printed every tenth tree and at the last tree of each class.
      if (isVerbose() && ((j + 1) % 10 == 0 || j + 1 == count))
        std::cout << "Encrypted class " << i + 1 << " / " << classes
                  << " tree " << j + 1 << " / " << count << std::endl;
    }
  }
  // A class that no tree carries still has its output (zero).
  numClasses = std::max(numClasses, classes);
}

void XGBoost::addTree(std::shared_ptr<DTree> tree,
                      int treeIndex,
                      int classIndex)
{
  always_assert(classIndex >= 0);
  // Adding a tree for class 3 makes the class count at least 4, even if classes 0–2 have no trees.
  numClasses = std::max(numClasses, classIndex + 1);
  // With an output storage attached, the tree is written to its own buffer (class index, then the
  // tree) and is not kept in memory. The buffer names are recorded in the order trees are added,
  // and predict reads them in that order.
  if (isOutputStorageAttached()) {
    const std::string name =
      "tree-" + std::to_string(classIndex) + "-" + std::to_string(treeIndex);
    treeBufferNames.push_back(name);
    Buffer buf = getOutputStorage()->openForWrite(name);
    BinIoUtils::writeInt32(buf.out(), classIndex);
    tree->save(buf.out());
    buf.close();
    return;
  }
  // The per-class lists grow as needed; a class with no trees keeps an empty list.
  if (static_cast<int>(trees.size()) < classIndex + 1)
    trees.resize(classIndex + 1);
  trees[classIndex].push_back(std::move(tree));
}

void XGBoost::validateTileLayout(const TTShape& layout) const
{
  DTreeLayout::validateTileLayout(getHeContext(), layout);
}

void XGBoost::validateInputTensor(const DoubleTensor& input) const
{
  if (input.order() != 2)
    throw std::invalid_argument(
      "Two dimensional input tensor is expected. The given tensor has " +
      std::to_string(input.order()) + " dimensions");
}

std::vector<ModelMode> XGBoost::getModelModes(const PlainModel&) const
{
  return {DTreeLayout::defaultMode()};
}

// Counts from all trees are summed key by key. With output storage attached, trees stays empty, so
// the map is empty.
std::map<int, int> XGBoost::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      for (const auto& [ci, n] : tree->getUsedTiles())
        res[ci] += n;
  return res;
}

std::shared_ptr<PlainModel> XGBoost::getPlainModel() const
{
  // A new, empty plain model is returned.
  return std::make_shared<XGBoostPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> XGBoost::createIoEncoderImpl() const
{
  validateInit();
  // This needs featuresManager, which only init sets.
  return DTreeLayout::createIoEncoder(*this, usedFeatures, featuresManager,
                                      "an", "XGBoost");
}

// ---------------------------------------------------------------------------
// Prediction

XGBoost::CTensors XGBoost::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  const int numSamples = inputs[0]->getShape().getOriginalSizes().at(0);
  std::vector<InputSet> batches;
  parseInput(batches, *inputs[0]);
  const std::vector<std::vector<CTile>> results = predict(batches);
  std::shared_ptr<CTileTensor> output;
  parseOutput(output, results, numSamples);
  return {output};
}

void XGBoost::parseInput(std::vector<InputSet>& batches,
                         const CTileTensor& input) const
{
  DTreeLayout::splitInput(batches, input, getHeContext(), usedFeatures,
                          "XGBoost");
}

std::vector<std::vector<CTile>> XGBoost::predict(
  const std::vector<InputSet>& batches) const
{
  const HeContext& he = getHeContext();
  // The chain index starts at the model's base and is lowered by every tree evaluated.
  int minChainIndex = getBaseChainIndex();
  const int numBatches = static_cast<int>(batches.size());
  // Results are indexed [class][batch]; every tile starts empty.
  std::vector<std::vector<CTile>> results(
    numClasses, std::vector<CTile>(numBatches, CTile(he)));
  for (int s = 0; s < numBatches; ++s) {
    // Cached comparison results belong to one batch's inputs, so they are cleared before each
    // batch.
    cache->clearResults();
    // From an input storage, every tree buffer is read again for each batch, one tree at a time.
    if (isInputStorageAttached()) {
      const int numNames = static_cast<int>(treeBufferNames.size());
      for (int k = 0; k < numNames; ++k) {
        Buffer buf = getInputStorage()->openForRead(treeBufferNames[k]);
        const int classIndex = BinIoUtils::readInt32(buf.in());
        // The class index is checked before it indexes results.
        if (classIndex < 0 || classIndex >= numClasses)
          throw std::runtime_error(
            "XGBoost: tree buffer " + treeBufferNames[k] +
            " holds the class index " + std::to_string(classIndex) +
            ", outside the model's " + std::to_string(numClasses) +
            " classes.");
        const std::shared_ptr<DTree> tree =
          Saveable::loadAndVerifyClass<DTree>(he, buf.in(), "DTree");
        addTreeContribution(results, minChainIndex, *tree, batches[s],
                            classIndex, s);
        buf.close();
        reportStats(*tree, k, numNames, s, numBatches);
      }
    } else {
      for (int c = 0; c < static_cast<int>(trees.size()); ++c)
        for (const auto& tree : trees[c])
          addTreeContribution(results, minChainIndex, *tree, batches[s], c,
                              s);
    }
  }
  // Classes no tree added to get an encrypted 0. All tiles are then set to the lowest chain index
  // reached; for example, trees ending at 12, 10 and 11 leave every tile at 10.
  const Encoder enc(he);
  for (auto& row : results)
    for (CTile& tile : row) {
      if (tile.isEmpty())
        enc.encodeEncrypt(tile, 0.0, minChainIndex);
      tile.setChainIndex(minChainIndex);
    }
  return results;
}

void XGBoost::addTreeContribution(std::vector<std::vector<CTile>>& results,
                                  int& minChainIndex,
                                  DTree& tree,
                                  const InputSet& batch,
                                  int classIndex,
                                  int batchIndex) const
{
  // A tree read from storage is attached to the shared cache here, so it can use comparisons that
  // other trees already computed.
  tree.setCache(cache);
  CTile out(getHeContext());
  tree.predict(out, batch, evaluator);
  // Each tree's output may lower the common chain index used at the end of predict.
  minChainIndex = std::min(minChainIndex, out.getChainIndex());
  // at() checks both indices.
  CTile& into = results.at(classIndex).at(batchIndex);
  if (into.isEmpty())
    into = std::move(out);
  else
    into.add(out);
}

void XGBoost::parseOutput(std::shared_ptr<CTileTensor>& output,
                          const std::vector<std::vector<CTile>>& results,
                          int numSamples) const
{
  // Tiles are flattened class-major. With 2 classes and 3 batches the order is c0b0, c0b1, c0b2,
  // c1b0, c1b1, c1b2, and joinOutput is told there are 2 columns.
  std::vector<CTile> flat;
  for (const auto& row : results)
    flat.insert(flat.end(), row.begin(), row.end());
  output = DTreeLayout::joinOutput(getHeContext(), flat, numSamples,
                                   static_cast<int>(results.size()));
}

void XGBoost::reportStats(const DTree& tree,
                          int treeIndex,
                          int numTrees,
                          int batchIndex,
                          int numBatches) const
{
  // Statistics are printed only in verbose mode.
  if (!isVerbose())
    return;
  TilecryptTimer::printMeasuresSummary(std::cout);
  std::cout << "Finished tree evaluation " << treeIndex + 1 << " / "
            << numTrees << " for batch " << batchIndex + 1 << " / "
            << numBatches << std::endl;
  std::cout << "Cache: size=" << cache->getNumEntries() << std::endl;
  tree.printPredictStats(std::cout);
  MemoryUtils::printMemoryStatus("", std::cout);
}

// ---------------------------------------------------------------------------
// Saved form

void XGBoost::saveMetadata(std::ostream& out) const
{
  // The common part is written here only when an output storage is attached, because the trees are
  // already in their own buffers.
  if (isOutputStorageAttached())
    saveImpl(out);
}

void XGBoost::loadMetadata(std::istream& in)
{
  // The common part is read here only when an input storage is attached.
  if (isInputStorageAttached())
    loadImpl(in);
}

void XGBoost::saveHelper(std::ostream& out) const
{
  // Both the evaluator and the cache are saved, so both must exist.
  always_assert(evaluator != nullptr && cache != nullptr);
  BinIoUtils::writeDimInt(out, reserved0);
  BinIoUtils::writeDimInt(out, numClasses);
  BinIoUtils::writeInt32(out, reserved1);
  BinIoUtils::writeInt32(out, reserved2);
  BinIoUtils::writeInt32(out, reserved3);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  evaluator->save(out);
  BinIoUtils::writeSizeT(out, treeBufferNames.size());
  for (const std::string& name : treeBufferNames)
    BinIoUtils::writeString(out, name);
  cache->save(out);
}

void XGBoost::saveModelImpl(std::ostream& out) const
{
  // Without a storage, the trees follow the common fields in the same stream.
  saveHelper(out);
  // In a storage the trees live in their own buffers.
  if (isOutputStorageAttached())
    return;
  BinIoUtils::writeSizeT(out, trees.size());
  for (const auto& cls : trees) {
    BinIoUtils::writeSizeT(out, cls.size());
    for (const auto& tree : cls)
      tree->save(out);
  }
}

void XGBoost::loadHelper(std::istream& in)
{
  const HeContext& he = getHeContext();
  reserved0 = BinIoUtils::readDimInt(in);
  numClasses = BinIoUtils::readDimInt(in);
  // The class count is bounded before it is used, and negative counts are rejected.
  if (numClasses < 0 || numClasses > maxSavedClasses)
    throw std::runtime_error("XGBoost: the saved class count " +
                             std::to_string(numClasses) + " exceeds " +
                             std::to_string(maxSavedClasses) + ".");
  reserved1 = BinIoUtils::readInt32(in);
  reserved2 = BinIoUtils::readInt32(in);
  reserved3 = BinIoUtils::readInt32(in);
  numFeatures = BinIoUtils::readDimInt(in);
  // The number of used features is read with an upper limit, and each feature must be
  // non-negative.
  const size_t used = BinIoUtils::readSizeTChecked(in, maxSavedUsedFeatures);
  usedFeatures.clear();
  for (size_t i = 0; i < used; ++i) {
    const int f = BinIoUtils::readInt32(in);
    if (f < 0)
      throw std::runtime_error("XGBoost: a saved used feature is negative.");
    usedFeatures.insert(f);
  }
  // The evaluator is always loaded as a DTreeDefaultEvaluator.
  auto ev = std::make_shared<DTreeDefaultEvaluator>(he);
  ev->load(in);
  evaluator = ev;
  const size_t names = BinIoUtils::readSizeTChecked(in, maxSavedTrees);
  treeBufferNames.clear();
  for (size_t i = 0; i < names; ++i)
    treeBufferNames.push_back(
      BinIoUtils::readString(in, MAX_BUFFER_NAME_LENGTH));
  // The cache is rebuilt on the loaded evaluator before its entries are read.
  cache = std::make_shared<DTreeCache>(he, evaluator);
  cache->load(in);
}

void XGBoost::loadModelImpl(std::istream& in)
{
  loadHelper(in);
  // Trees are cleared first. With an input storage they stay empty, because predict reads them
  // from buffers; if a load below throws, they also stay empty.
  trees.clear();
  if (isInputStorageAttached())
    return;
  const size_t classes = BinIoUtils::readSizeTChecked(in, maxSavedClasses);
  // The stream may hold fewer classes than numClasses, since missing classes output 0, but not
  // more.
  if (classes > static_cast<size_t>(numClasses))
    throw std::runtime_error("XGBoost: the saved trees hold " +
                             std::to_string(classes) + " classes, the model " +
                             std::to_string(numClasses) + ".");
  std::vector<std::vector<std::shared_ptr<DTree>>> loaded(classes);
  for (size_t c = 0; c < classes; ++c) {
    const size_t count = BinIoUtils::readSizeTChecked(in, maxSavedTrees);
    for (size_t t = 0; t < count; ++t) {
      auto tree = std::make_shared<DTree>(getHeContext());
      tree->load(in);
      // Every loaded tree is attached to the model's single shared cache.
      tree->setCache(cache);
      loaded[c].push_back(tree);
    }
  }
  trees = std::move(loaded);
}

void XGBoost::resetModelImpl()
{
  reserved0 = reserved1 = reserved2 = reserved3 = 0;
  numClasses = 0;
  numFeatures = 0;
  featuresManager.reset();
  // The evaluator goes back to the one given to the constructor rather than to null.
  evaluator = constructedEvaluator;
  trees.clear();
  cache.reset();
  treeBufferNames.clear();
  usedFeatures.clear();
}

} // namespace tilecrypt
