/*
 * A predict-only decision tree in the clear. It parses a JSON dump into four parallel node arrays,
 * checks that they form a tree, predicts by walking from the root, and gives the encrypted DTree
 * its empty model, used features, per-feature thresholds and shared-comparison codes. doInit
 * parses into a temporary tree and moves the arrays over only when parsing and validation succeed.
 * It then builds the features manager from the tree's thresholds when they are to be stored.
 * addPlainHistogram and getNodeCode both map thresholds through the same featuresManager, so the
 * codes looked up match the keys recorded in the histogram.
 */
#include "ai/decision_tree/DTreePlain.h"

#include <cmath>
#include <stdexcept>

#include "ai/decision_tree/DecisionTree.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Registration runs during static initialization, so the model can be created by the name
// "DTreePlain".
bool dtreePlainRegistered = PlainModel::registerModelType(
  "DTreePlain", [] { return std::make_shared<DTreePlain>(); });

// Every node error names both the tree and the node index.
[[noreturn]] void badNode(const std::string& treeName,
                          size_t node,
                          const std::string& what)
{
  throw std::runtime_error(treeName + ", node " + std::to_string(node) +
                           ": " + what);
}

void printIntArray(std::ostream& out,
                   const std::string& title,
                   const std::vector<int>& v)
{
  out << title << ": [";
  for (size_t i = 0; i < v.size(); ++i)
    out << (i ? ", " : "") << v[i];
  out << "]" << std::endl;
}

} // namespace

DTreePlain::DTreePlain() = default;

DTreePlain::~DTreePlain() = default;

void DTreePlain::validateNodes(const std::string& treeName,
                               const std::vector<int>& left,
                               const std::vector<int>& right,
                               const std::vector<int>& split,
                               const std::vector<double>& conditions,
                               int numFeatures)
{
  const size_t n = left.size();
  // All four arrays must have the same length before any of them is indexed together.
  if (right.size() != n || split.size() != n || conditions.size() != n)
    throw std::runtime_error(
      treeName + ": the node arrays differ in length (" + std::to_string(n) +
      " left children, " + std::to_string(right.size()) +
      " right children, " + std::to_string(split.size()) +
      " split indices, " + std::to_string(conditions.size()) +
      " split conditions).");
  if (n == 0)
    throw std::runtime_error(treeName + " has no nodes.");
  if (numFeatures <= 0 || numFeatures > MAX_FEATURES)
    throw std::runtime_error(treeName + ": the feature count " +
                             std::to_string(numFeatures) +
                             " is not between 1 and " +
                             std::to_string(MAX_FEATURES) + ".");
  // The root can never be a child, since a child's index must be above its parent's. Together with
  // "one parent each", this rules out cycles.
  std::vector<char> hasParent(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // Only internal nodes are checked; a leaf's right child, split index and condition are not
    // examined.
    if (left[i] < 0)
      continue;
    for (int child : {left[i], right[i]}) {
      if (child < 0 || static_cast<size_t>(child) >= n)
        badNode(treeName,
                i,
                "child index " + std::to_string(child) +
                  " is outside the tree of " + std::to_string(n) + " nodes.");
      // Child indices strictly increase along any path, so a walk from the root reaches a leaf in
      // at most n steps.
      if (static_cast<size_t>(child) <= i)
        badNode(treeName,
                i,
                "child index " + std::to_string(child) +
                  " is not above its parent's index.");
      if (hasParent[child])
        badNode(treeName,
                i,
                "node " + std::to_string(child) + " has two parents.");
      hasParent[child] = 1;
    }
    if (split[i] < 0 || split[i] >= numFeatures)
      badNode(treeName,
              i,
              "feature index " + std::to_string(split[i]) +
                " is outside the " + std::to_string(numFeatures) +
                " features.");
    // NaN and infinite thresholds are refused.
    if (!std::isfinite(conditions[i]))
      badNode(treeName, i, "the threshold is not a finite number.");
  }
}

void DTreePlain::init(const PlainModelHyperParams& hyperParams,
                      const std::vector<int>& left,
                      const std::vector<int>& right,
                      const std::vector<int>& split,
                      const std::vector<double>& conditions)
{
  // Only the lengths are checked here; this path does not run validateNodes.
  always_assert(right.size() == left.size() && split.size() == left.size() &&
                conditions.size() == left.size());
  initCommon(hyperParams);
  leftChildren = left;
  rightChildren = right;
  splitIndices = split;
  splitConditions = conditions;
  // Leaves are the nodes with a negative left child.
  numLeaves = 0;
  for (int c : leftChildren)
    if (c < 0)
      ++numLeaves;
}

void DTreePlain::initFromJsonWrapper(const JsonWrapper& json)
{
  const JsonSubtree root = json.getRoot();
  const int nf = root.getInt("n_features");
  const JsonSubtree tree = root.getChild("tree_");
  const int n = tree.getInt("node_count");
  const int depth = tree.getInt("max_depth");
  const std::vector<JsonSubtree> nodes = tree.getArrayChild("nodes");
  const std::vector<JsonSubtree> values = tree.getArrayChild("values");
  const std::string name = "DTreePlain: tree";
  // node_count must be positive, and both arrays must have at least that many entries; entries
  // beyond node_count are ignored.
  if (n <= 0)
    throw std::runtime_error(name + ": \"node_count\" is " +
                             std::to_string(n) + ".");
  if (nodes.size() < static_cast<size_t>(n) ||
      values.size() < static_cast<size_t>(n))
    throw std::runtime_error(
      name + ": \"nodes\" (" + std::to_string(nodes.size()) +
      ") or \"values\" (" + std::to_string(values.size()) +
      ") is shorter than \"node_count\" (" + std::to_string(n) + ").");

  std::vector<int> left, right, split;
  std::vector<double> conditions;
  for (int i = 0; i < n; ++i) {
    // The first four numbers of a node entry are its left child, right child, feature index and
    // threshold.
    const std::vector<double> a = nodes[i].getDoubleArray("");
    if (a.size() < 4)
      badNode(name, i, "the entry holds fewer than four numbers.");
    left.push_back(MathUtils::safeCast(a[0]));
    right.push_back(MathUtils::safeCast(a[1]));
    split.push_back(MathUtils::safeCast(a[2]));
    conditions.push_back(a[3]);
  }
  // Validation runs before the values are read, so the leaf test below relies on checked child
  // indices.
  validateNodes(name, left, right, split, conditions, nf);

  int leaves = 0;
  for (int i = 0; i < n; ++i) {
    // Only the first output's entry is used, and it must hold exactly two class weights.
    const std::vector<JsonSubtree> perOutput = values[i].getArrayChild("");
    if (perOutput.empty())
      badNode(name, i, "its \"values\" entry is empty.");
    const std::vector<double> currOutputValues =
      perOutput[0].getDoubleArray("");
    always_assert(currOutputValues.size() == 2);
    if (left[i] < 0) {
      // A leaf's condition is replaced by the share of class 1 in its weights: weights [3, 1] give
      // 0.25.
      conditions[i] =
        currOutputValues[1] / (currOutputValues[0] + currOutputValues[1]);
      ++leaves;
    }
  }

  // Members are assigned only after every check has passed, so a throw earlier leaves this tree
  // unchanged.
  leftChildren = std::move(left);
  rightChildren = std::move(right);
  splitIndices = std::move(split);
  splitConditions = std::move(conditions);
  numFeatures = nf;
  maxDepth = depth;
  numLeaves = leaves;
}

void DTreePlain::doInit(const PlainModelHyperParams& hyperParams,
                        const Streams& streams,
                        const std::vector<std::string>&)
{
  always_assert(!hyperParams.trainable);
  always_assert_msg(
    hyperParams.featuresBinSize > 0,
    "DTree requires featuresBinSize to be a positive number, while it is "
    "set to " +
      std::to_string(hyperParams.featuresBinSize));
  // This manager is built before the stream is read, so invalid feature ranges throw whether or
  // not thresholds are stored.
  auto noThresholds = std::make_shared<DTreeFeaturesManager>(
    hyperParams, std::vector<std::set<double>>());
  if (streams.size() != 1)
    throw std::invalid_argument(
      "DTreePlain::init() failed: expecting exactly one initialization "
      "stream, while " +
      std::to_string(streams.size()) + " have been received.");
  JsonWrapper json;
  json.load(*streams[0]);
  // Parsing into a temporary tree keeps this tree unchanged if the dump is malformed.
  DTreePlain loaded;
  loaded.initFromJsonWrapper(json);
  // With storeThresholds set, the manager is given the raw thresholds of the parsed tree per
  // feature; otherwise the manager built without thresholds is used.
  std::shared_ptr<DTreeFeaturesManager> manager =
    hyperParams.storeThresholds
      ? std::make_shared<DTreeFeaturesManager>(hyperParams,
                                               loaded.getAllThresholds())
      : noThresholds;

  leftChildren = std::move(loaded.leftChildren);
  rightChildren = std::move(loaded.rightChildren);
  splitIndices = std::move(loaded.splitIndices);
  splitConditions = std::move(loaded.splitConditions);
  numFeatures = loaded.numFeatures;
  maxDepth = loaded.maxDepth;
  numLeaves = loaded.numLeaves;
  featuresManager = std::move(manager);
}

PlainModel::Tensors DTreePlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  const int n = x.getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int i = 0; i < n; ++i) {
    int node = 0;
    // Internal nodes have a non-negative left child. A value equal to the threshold goes right,
    // and so does NaN, because NaN < t is false.
    while (leftChildren[node] >= 0) {
      const double v = x.at(i, splitIndices[node]);
      node = v < splitConditions[node] ? leftChildren[node]
                                       : rightChildren[node];
    }
    // A leaf's splitConditions entry holds its output value.
    res->at(i, 0) = splitConditions[node];
  }
  return {res};
}

std::vector<PlainTensorMetadata> DTreePlain::getInputsPlainTensorMetadata()
  const
{
  validateInit();
  always_assert(!isFitMode());
  // Inputs are [-1, numFeatures], with the batch size left open.
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

std::shared_ptr<HeModel> DTreePlain::getEmptyHeModel(const HeContext& he) const
{
  auto res = std::make_shared<DTree>(he);
  // The bound 10.0 matches the manager's unmapped case, where |value - threshold| is assumed to be
  // at most 10.
  res->setEvaluator(std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
  return res;
}

std::set<int> DTreePlain::getUsedFeatures() const
{
  std::set<int> res;
  // Leaves are skipped, because their split indices test nothing.
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.insert(splitIndices[i]);
  return res;
}

int DTreePlain::getNumNodesWithFeature(int feature) const
{
  int res = 0;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] == feature)
      ++res;
  return res;
}

std::vector<std::set<double>> DTreePlain::getAllThresholds() const
{
  // The vector is sized by numFeatures, and at() throws on a split index outside it. Each set
  // drops duplicates: two nodes that test feature 2 at 0.5 give one entry.
  std::vector<std::set<double>> res(numFeatures);
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.at(splitIndices[i]).insert(splitConditions[i]);
  return res;
}

void DTreePlain::addPlainHistogram(std::shared_ptr<DTreePlainHist> hist)
{
  always_assert(featuresManager != nullptr);
  always_assert(hist != nullptr);
  plainHistogram = std::move(hist);
  // Each internal node adds one count under its mapped threshold, so nodes whose raw thresholds
  // map to the same value share a key.
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      plainHistogram->add(
        splitIndices[i],
        featuresManager->mapThresholdValue(splitConditions[i],
                                           splitIndices[i]));
}

std::string DTreePlain::getNodeCode(int nodeIndex) const
{
  // Without a histogram, no node has a code.
  if (!plainHistogram)
    return "";
  // at() throws std::out_of_range on an index outside the tree; leaves are refused because only
  // comparisons can be shared.
  if (leftChildren.at(nodeIndex) < 0)
    throw std::invalid_argument("Internal error: Leaves can't be shared.");
  const int f = splitIndices[nodeIndex];
  return plainHistogram->getCode(
    f, featuresManager->mapThresholdValue(splitConditions[nodeIndex], f));
}

void DTreePlain::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTreePlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  // An uninitialized tree has empty arrays, so only the base class output is printed.
  if (!isInitialized())
    return;
  out << getNumNodes() << " nodes." << std::endl;
  out << numLeaves << " leaves." << std::endl;
  out << numFeatures << " features." << std::endl;
  // The full node arrays are printed only at detailed verbosity.
  if (verbosity >= VERBOSITY_DETAILED) {
    printIntArray(out, "leftChildren", leftChildren);
    printIntArray(out, "rightChildren", rightChildren);
    printIntArray(out, "splitIndices", splitIndices);
    out << "splitConditions:" << std::endl << "[";
    for (size_t i = 0; i < splitConditions.size(); ++i)
      out << (i ? ", " : "") << splitConditions[i];
    out << "]" << std::endl;
  }
  if (featuresManager)
    out << *featuresManager << std::endl;
  out << "Expecting input of shape [batch," << numFeatures << "]."
      << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the "
         "output value of the leaf reached by the i'th input sample."
      << std::endl;
}

} // namespace tilecrypt
