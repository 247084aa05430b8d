/*
 * Reads a gradient-boosted tree ensemble from a JSON model and predicts with it in the clear.
 * doInit checks the hyper-parameters and the single JSON stream, builds the trees into a temporary
 * XGBoostPlain through initFromJsonWrapper, then creates one features manager and hands it and the
 * one shared histogram to every tree before moving the results into this object. Trees are grouped
 * by their class index in "tree_info", so trees[c] holds the trees of class c and predictImpl sums
 * them into output column c. The summary methods (used features, thresholds, internal-node count,
 * debug print) walk the same two-level vector.
 */
#include "ai/decision_tree/XGBoostPlain.h"

#include <stdexcept>

#include "ai/decision_tree/XGBoost.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

// Registering at static-initialisation time lets PlainModel create an XGBoostPlain from the name
// "XGBoostPlain"; the flag itself is not read.
bool xgboostPlainRegistered = PlainModel::registerModelType(
  "XGBoostPlain", [] { return std::make_shared<XGBoostPlain>(); });

} // namespace

XGBoostPlain::XGBoostPlain() : plainHistogram(std::make_shared<DTreePlainHist>())
{}

XGBoostPlain::~XGBoostPlain() = default;

void XGBoostPlain::initFromJsonWrapper(const PlainModelHyperParams& hyperParams,
                                       const JsonWrapper& json)
{
  const JsonSubtree model =
    json.getRoot().getChild("learner").getChild("gradient_booster").getChild(
      "model");
  const std::vector<JsonSubtree> treeObjects = model.getArrayChild("trees");
  const std::vector<int> treeInfo = model.getIntArray("tree_info");
  // "tree_info" entry i is read as the class of tree i for every tree, so it may hold extra
  // entries, which are ignored, but may not hold fewer.
  if (treeInfo.size() < treeObjects.size())
    throw std::runtime_error(
      "XGBoostPlain: \"tree_info\" holds " + std::to_string(treeInfo.size()) +
      " class indices for " + std::to_string(treeObjects.size()) + " trees.");
  if (treeObjects.empty())
    throw std::runtime_error("XGBoostPlain: the model holds no trees.");

  std::vector<std::vector<std::shared_ptr<DTreePlain>>> built;
  int firstNumFeatures = 0;
  for (size_t i = 0; i < treeObjects.size(); ++i) {
    const JsonSubtree& t = treeObjects[i];
    const std::string name = "XGBoostPlain: tree " + std::to_string(i);
    const int c = treeInfo[i];
    // Bounding the index also bounds built.resize(c + 1) below to at most MAX_CLASS_INDEX + 1
    // class vectors.
    if (c < 0 || c > MAX_CLASS_INDEX)
      throw std::runtime_error(name + ": class index " + std::to_string(c) +
                               " in \"tree_info\" is outside [0, " +
                               std::to_string(MAX_CLASS_INDEX) + "].");
    const std::vector<int> left = t.getIntArray("left_children");
    const std::vector<int> right = t.getIntArray("right_children");
    const std::vector<int> split = t.getIntArray("split_indices");
    const std::vector<double> conditions =
      t.getDoubleArray("split_conditions");
    const int nf = t.getChild("tree_param").getInt("num_feature");
    // Tree 0's "num_feature" becomes the reference that every later tree must match, so all trees
    // read inputs of one width.
    if (i == 0)
      firstNumFeatures = nf;
    else if (nf != firstNumFeatures)
      throw std::runtime_error(name + ": \"num_feature\" is " +
                               std::to_string(nf) + " while tree 0 has " +
                               std::to_string(firstNumFeatures) + ".");
    // Validation runs before a DTreePlain is built, so malformed child, split or condition arrays
    // throw without creating a partial tree.
    DTreePlain::validateNodes(name, left, right, split, conditions, nf);
    auto tree = std::make_shared<DTreePlain>();
    tree->init(hyperParams, left, right, split, conditions);
    tree->numFeatures = nf;
    tree->maxDepth = -1;
    // built grows to the largest class index seen; for example "tree_info" [0, 1, 2, 0, 1, 2]
    // gives three classes with two trees each, kept in file order, and a class no tree names stays
    // an empty vector.
    if (static_cast<size_t>(c) >= built.size())
      built.resize(c + 1);
    built[c].push_back(std::move(tree));
  }
  plainHistogram->setVerbose(hyperParams.verbose);
  trees = std::move(built);
}

void XGBoostPlain::addTree(std::shared_ptr<DTreePlain> tree, int classIndex)
{
  // Grows trees the same way initFromJsonWrapper grows built, so classes between the old size and
  // classIndex get empty vectors.
  always_assert(classIndex >= 0);
  if (static_cast<size_t>(classIndex) >= trees.size())
    trees.resize(classIndex + 1);
  trees[classIndex].push_back(std::move(tree));
}

void XGBoostPlain::doInit(const PlainModelHyperParams& hyperParams,
                          const Streams& streams,
                          const std::vector<std::string>& files)
{
  // The model is predict-only, and the features manager built below is created from these same
  // hyper-parameters.
  always_assert(!hyperParams.trainable);
  always_assert_msg(
    hyperParams.featuresBinSize > 0,
    "XGBoost requires featuresBinSize to be a positive number, while it is "
    "set to " +
      std::to_string(hyperParams.featuresBinSize));
  if (streams.size() != 1)
    throw std::invalid_argument(
      "XGBoostPlain::init() failed: expecting exactly one initialization "
      "stream, while " +
      std::to_string(streams.size()) + " have been received.");
  // The extension comes from files[0], so files must hold at least one name; at() throws
  // otherwise.
  const std::string ext = FileUtils::extractExtension(files.at(0));
  if (ext != ".json")
    throw std::runtime_error(
      "XGBoost initialization: expecting JSON file/stream, " + ext + " given");
  JsonWrapper json;
  json.load(*streams[0]);

  // Build into a fresh model so that a failure leaves this one unchanged.
  XGBoostPlain loaded;
  loaded.initFromJsonWrapper(hyperParams, json);
  // Built after the trees exist because, with storeThresholds, it is fed every feature's
  // thresholds from all trees; otherwise it gets an empty list.
  auto manager = std::make_shared<DTreeFeaturesManager>(
    hyperParams,
    hyperParams.storeThresholds ? loaded.getAllThresholds()
                                : std::vector<std::set<double>>());
  // Every tree gets the same manager and the same histogram pointer, so repeated thresholds across
  // trees and classes are seen in one place.
  for (auto& classTrees : loaded.trees)
    for (auto& tree : classTrees) {
      tree->featuresManager = manager;
      tree->addPlainHistogram(loaded.plainHistogram);
    }
  // Runs only after every tree has been added, so the cached top entries are chosen from all
  // trees.
  loaded.plainHistogram->calcTop(hyperParams.numberOfCachedNodes);

  // Only these moves touch this object, so any throw above leaves its trees, histogram and manager
  // as they were.
  trees = std::move(loaded.trees);
  plainHistogram = std::move(loaded.plainHistogram);
  featuresManager = std::move(manager);
}

PlainModel::Tensors XGBoostPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  always_assert(trees.size() > 0);
  // The batch size comes from dimension 0 of the first input.
  const int n = inputs.at(0)->getDimSize(0);
  const int numClasses = static_cast<int>(trees.size());
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{n, numClasses});
  for (int c = 0; c < numClasses; ++c)
    for (const auto& tree : trees[c]) {
      const Tensors currOutput = tree->predict(inputs);
      always_assert(currOutput.size() == 1);
      // Only column 0 of each tree's output is used; for example, two class-0 trees giving 0.3 and
      // -0.1 for sample j leave res(j, 0) at 0.2.
      for (int j = 0; j < n; ++j)
        res->at(j, c) += currOutput[0]->at(j, 0);
    }
  return {res};
}

std::set<int> XGBoostPlain::getUsedFeatures() const
{
  std::set<int> res;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      const std::set<int> f = tree->getUsedFeatures();
      res.insert(f.begin(), f.end());
    }
  return res;
}

std::vector<std::set<double>> XGBoostPlain::getAllThresholds() const
{
  always_assert(!trees.empty() && !trees[0].empty());
  // Sized by tree 0's feature count; res.at throws if any tree reports thresholds for more
  // features.
  std::vector<std::set<double>> res(trees[0][0]->numFeatures);
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      const std::vector<std::set<double>> t = tree->getAllThresholds();
      for (size_t f = 0; f < t.size(); ++f)
        res.at(f).insert(t[f].begin(), t[f].end());
    }
  return res;
}

int XGBoostPlain::getNumInternalNodes() const
{
  int res = 0;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      res += tree->getNumNodes() - tree->numLeaves;
  return res;
}

std::vector<PlainTensorMetadata> XGBoostPlain::getInputsPlainTensorMetadata()
  const
{
  validateInit();
  always_assert(!isFitMode());
  // Batch size -1 with the feature count of the first tree of class 0.
  return {PlainTensorMetadata({-1, trees.at(0).at(0)->numFeatures}, true, 0)};
}

std::shared_ptr<HeModel> XGBoostPlain::getEmptyHeModel(
  const HeContext& he) const
{
  return std::make_shared<XGBoost>(he, nullptr);
}

void XGBoostPlain::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "XGBoostPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  // Stops here before getAllThresholds, which asserts that a first tree exists.
  if (!isInitialized())
    return;
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  out << "num internal nodes = " << getNumInternalNodes() << std::endl;
  const bool store = getHyperParams().storeThresholds;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    int count = 0;
    for (const auto& classTrees : trees)
      for (const auto& tree : classTrees)
        count += tree->getNumNodesWithFeature(static_cast<int>(i));
    out << "num nodes using feature #" << i << " = " << count << std::endl;
    // With storeThresholds the count comes from the shared manager; otherwise it is the number of
    // distinct thresholds gathered from all trees for this feature.
    if (store)
      out << "num unique thresholds for feature #" << i << " = "
          << featuresManager->getNumUniqueThresholds(static_cast<int>(i));
    else
      out << "num thresholds for feature #" << i << " = "
          << thresholds[i].size();
    out << std::endl;
    // The thresholds print in ascending order because they come from a std::set.
    if (verbosity == VERBOSITY_EXTRA_DETAILED) {
      out << "thresholds #" << i << " (before encoding)" << ":" << std::endl
          << "[";
      bool first = true;
      for (double t : thresholds[i]) {
        out << (first ? "" : ", ") << t;
        first = false;
      }
      out << "]" << std::endl;
    }
  }
  featuresManager->debugPrint("featuresManager", verbosity, out);
}

} // namespace tilecrypt
