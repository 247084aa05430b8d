/*
 * Builds, walks, saves and reloads an encrypted binary decision tree. Internal nodes hold a
 * threshold tile or a cache code, and leaves hold an indexed value tile. DTree::init and
 * initFromJsonFile turn a DTreePlain's flat node arrays into linked DTreeNode/DTreeLeaf objects,
 * checking depth as each child is linked. Then setRoot gathers the leaves by index and
 * fillAllNodesVec lists the internal nodes in pre-order. Saving writes node records recursively,
 * each child preceded by a bool that tells a leaf from an internal node; loading rebuilds the same
 * shape and rechecks it. With lazy encoding a node keeps a number and a chain index and encodes a
 * plaintext tile on each access.
 */
#include "ai/decision_tree/DecisionTree.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DTreeLayout.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTShape.h"

namespace tilecrypt {

namespace {

// Runs at static initialization and registers a factory under "DTree", so a generic Saveable load
// builds a DTree and hands it the rest of the stream after the header.
const bool dtreeRegistered = Saveable::internalRegisterSaveable(
  "DTree",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<DTree>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

// Feature index to variable name, e.g. 3 gives "x3"; loadModelImpl compares saved node names
// against this form of the used features.
std::string variableOf(int feature) { return "x" + std::to_string(feature); }

// Adds counts key by key, e.g. {2:1} into {2:3, 5:1} gives {2:4, 5:1}; merges the chain-index
// tallies of two subtrees.
void addCounts(std::map<int, int>& into, const std::map<int, int>& from)
{
  for (const auto& [ci, n] : from)
    into[ci] += n;
}

/// Refuses a node placed deeper than DTreeNode::MAX_DEPTH.
void checkDepth(int depth)
{
  // A depth equal to MAX_DEPTH (256) passes; 257 throws.
  if (depth > DTreeNode::MAX_DEPTH)
    throw std::runtime_error("DTree: the tree is deeper than " +
                             std::to_string(DTreeNode::MAX_DEPTH) +
                             " levels.");
}

} // namespace

// ---------------------------------------------------------------------------
// Nodes

DTreeNode::DTreeNode(const HeContext& he,
                     std::string variableName,
                     std::shared_ptr<Tile> threshold)
  : variableName(std::move(variableName)),
    threshold(std::move(threshold)),
    comparisonResult(he),
    context(&he)
{
}

DTreeNode::~DTreeNode() = default;

// The tile fields stay null; getThreshold and getLeafValue then encode from this value at
// chainIndex.
void DTreeNode::setLazyValue(double value, int chainIndex)
{
  lazyValue = value;
  lazyChainIndex = chainIndex;
}

// Each call encodes a fresh PTile, so nothing is kept and the encoding cost is paid on every use.
std::shared_ptr<Tile> DTreeNode::encodeLazyValue() const
{
  always_assert(lazyValue.has_value());
  auto p = std::make_shared<PTile>(*context);
  Encoder(*context).encode(*p, *lazyValue, lazyChainIndex);
  return p;
}

// A stored tile takes precedence over a lazy value; with neither, null is returned, as for a node
// whose comparison lives in the cache under nodeCode.
std::shared_ptr<Tile> DTreeNode::getThreshold() const
{
  if (threshold == nullptr && lazyValue.has_value())
    return encodeLazyValue();
  return threshold;
}

// Only the child's own depth is set, not its descendants', so trees must be linked top-down for
// deeper depths to be right.
void DTreeNode::setLeftChild(std::shared_ptr<DTreeNode> child)
{
  always_assert(child != nullptr);
  child->depth = depth + 1;
  leftChild = std::move(child);
}

void DTreeNode::setRightChild(std::shared_ptr<DTreeNode> child)
{
  always_assert(child != nullptr);
  child->depth = depth + 1;
  rightChild = std::move(child);
}

// Goes through the virtual setters, so installing on a DTreeLeaf throws; returns child so callers
// can keep building below it.
std::shared_ptr<DTreeNode> DTreeNode::install(std::shared_ptr<DTreeNode> child,
                                              bool left)
{
  if (left)
    setLeftChild(child);
  else
    setRightChild(child);
  return child;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(
  const std::string& name,
  std::shared_ptr<Tile> thr)
{
  return install(std::make_shared<DTreeNode>(*context, name, thr), true);
}

// Leaf overload: the new DTreeLeaf carries leafIndex and leafValue.
std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(
  int leafIndex,
  std::shared_ptr<Tile> leafValue)
{
  return install(std::make_shared<DTreeLeaf>(*context, leafIndex, leafValue),
                 true);
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(
  const std::string& name,
  std::shared_ptr<Tile> thr)
{
  return install(std::make_shared<DTreeNode>(*context, name, thr), false);
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(
  int leafIndex,
  std::shared_ptr<Tile> leafValue)
{
  return install(std::make_shared<DTreeLeaf>(*context, leafIndex, leafValue),
                 false);
}

// Recurses through internal children, so a leaf receiver contributes nothing itself; emplace and
// insert keep the first leaf of a repeated index, which is how loadModelImpl detects repeats.
std::map<int, std::shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  std::map<int, std::shared_ptr<DTreeLeaf>> res;
  for (const auto& child : {leftChild, rightChild}) {
    if (child == nullptr)
      continue;
    if (child->isLeaf()) {
      auto leaf = std::static_pointer_cast<DTreeLeaf>(child);
      res.emplace(leaf->getLeafIndex(), leaf);
    } else {
      for (const auto& entry : child->getAllLeaves())
        res.insert(entry);
    }
  }
  return res;
}

// Pre-order: each internal child is appended before its own subtree, and leaves are skipped; the
// starting node itself is not appended.
void DTreeNode::getSubTreeNodes(
  std::vector<std::shared_ptr<DTreeNode>>& nodes) const
{
  for (const auto& child : {leftChild, rightChild})
    if (child != nullptr && !child->isLeaf()) {
      nodes.push_back(child);
      child->getSubTreeNodes(nodes);
    }
}

// Both children are required; e.g. a node over two leaves at chain index 3 gives {3:2}.
std::map<int, int> DTreeNode::getUsedTiles() const
{
  if (leftChild == nullptr || rightChild == nullptr)
    throw std::runtime_error("Tree structure is not complete");
  std::map<int, int> res = leftChild->getUsedTiles();
  addCounts(res, rightChild->getUsedTiles());
  return res;
}

// Record: variable name, node code, the threshold tile only when the code is empty, int32 depth,
// then for left and right in that order a bool isLeaf and the child's record.
void DTreeNode::save(std::ostream& out) const
{
  if (leftChild == nullptr || rightChild == nullptr)
    throw std::runtime_error("Tree structure is not complete");
  BinIoUtils::writeString(out, variableName);
  BinIoUtils::writeString(out, nodeCode);
  if (nodeCode.empty()) {
    const std::shared_ptr<Tile> t = getThreshold();
    always_assert(t != nullptr);
    t->save(out);
  } else {
    // A coded node's comparison belongs to the cache, so it must not also hold its own threshold.
    always_assert(threshold == nullptr);
  }
  BinIoUtils::writeInt32(out, depth);
  for (const auto& child : {leftChild, rightChild}) {
    BinIoUtils::writeBool(out, child->isLeaf());
    child->save(out);
  }
}

// Checks the depth bound before reading anything, so recursion on a hostile stream stops at
// MAX_DEPTH levels.
void DTreeNode::load(std::istream& in, int expectedDepth)
{
  checkDepth(expectedDepth);
  variableName = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  nodeCode = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  // An internal node must test a variable; an empty name is refused.
  if (variableName.empty())
    throw std::runtime_error("DTree: a saved internal node has no variable.");
  if (nodeCode.empty())
    threshold = Saveable::loadAndVerifyClass<Tile>(*context, in, "Tile");
  else
    threshold.reset();
  // The stored depth must equal the position; e.g. the root's child must read 1.
  depth = BinIoUtils::readInt32(in);
  if (depth != expectedDepth)
    throw std::runtime_error("DTree: a saved node states depth " +
                             std::to_string(depth) + " at depth " +
                             std::to_string(expectedDepth) + ".");
  loadChild(in, true, depth + 1);
  loadChild(in, false, depth + 1);
}

// The bool written by save chooses the node type; install then sets the depth, matching the value
// load already checked.
void DTreeNode::loadChild(std::istream& in, bool left, int childDepth)
{
  checkDepth(childDepth);
  std::shared_ptr<DTreeNode> child;
  if (BinIoUtils::readBool(in))
    child = std::make_shared<DTreeLeaf>(*context);
  else
    child = std::make_shared<DTreeNode>(*context);
  child->load(in, childDepth);
  install(child, left);
}

const std::string DTreeLeaf::CANT_CREATE_CHILD_ERROR =
  "Can't create a child for a leaf";

// Empty leaf filled later by load.
DTreeLeaf::DTreeLeaf(const HeContext& he) : DTreeNode(he) {}

DTreeLeaf::DTreeLeaf(const HeContext& he,
                     int leafIndex,
                     std::shared_ptr<Tile> leafValue)
  : DTreeNode(he), leafIndex(leafIndex), leafValue(std::move(leafValue))
{
}

DTreeLeaf::~DTreeLeaf() = default;

// Same precedence as getThreshold: the stored tile first, then the lazy value.
std::shared_ptr<Tile> DTreeLeaf::getLeafValue() const
{
  if (leafValue == nullptr && lazyValue.has_value())
    return encodeLazyValue();
  return leafValue;
}

// Every child setter and creator of a leaf throws, so a leaf never gains children.
void DTreeLeaf::setLeftChild(std::shared_ptr<DTreeNode>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(const std::string&,
                                                      std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(int,
                                                      std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

void DTreeLeaf::setRightChild(std::shared_ptr<DTreeNode>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(const std::string&,
                                                       std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(int,
                                                       std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

// A leaf reports no leaves; its parent adds it, so a tree whose root is a leaf has an empty leaves
// map.
std::map<int, std::shared_ptr<DTreeLeaf>> DTreeLeaf::getAllLeaves() const
{
  return {};
}

void DTreeLeaf::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>&) const
{
}

// One tile per leaf, counted at lazyChainIndex when lazy, else at the tile's own chain index.
std::map<int, int> DTreeLeaf::getUsedTiles() const
{
  if (leafValue == nullptr && lazyValue.has_value())
    return {{lazyChainIndex, 1}};
  always_assert(leafValue != nullptr);
  return {{leafValue->getChainIndex(), 1}};
}

// No isLeaf flag here; the parent or saveModelImpl writes it before the record.
void DTreeLeaf::save(std::ostream& out) const
{
  const std::shared_ptr<Tile> value = getLeafValue();
  always_assert(value != nullptr);
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, leafIndex);
  value->save(out);
}

// Refuses a negative index; repeated indices are caught later in DTree::loadModelImpl.
void DTreeLeaf::load(std::istream& in, int expectedDepth)
{
  checkDepth(expectedDepth);
  depth = BinIoUtils::readInt32(in);
  if (depth != expectedDepth)
    throw std::runtime_error("DTree: a saved leaf states depth " +
                             std::to_string(depth) + " at depth " +
                             std::to_string(expectedDepth) + ".");
  leafIndex = BinIoUtils::readInt32(in);
  if (leafIndex < 0)
    throw std::runtime_error("DTree: a saved leaf has the negative index " +
                             std::to_string(leafIndex) + ".");
  leafValue = Saveable::loadAndVerifyClass<Tile>(*context, in, "Tile");
}

// ---------------------------------------------------------------------------
// The tree

DTree::DTree(const HeContext& he) : HeModel(he) {}

DTree::~DTree() = default;

void DTree::init(const PlainModel& plain,
                 const HeProfile& prof,
                 const DTensors&)
{
  // Throws std::bad_cast when plain is not a DTreePlain.
  const DTreePlain& tree = dynamic_cast<const DTreePlain&>(plain);
  validateTileLayout(prof.getTileLayout());
  if (prof.getLazyMode() == LAZY_LOADING)
    throw std::runtime_error(
      "DTree: lazy loading of the model weights is not supported; use lazy "
      "encoding or none.");
  // Must be set before fillTreeNodes, since placeValue reads it.
  lazyEncoding = prof.getLazyMode() == LAZY_ENCODING;
  numNodes = tree.getNumNodes();
  numFeatures = tree.numFeatures;
  inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape(
    {-1, DTreeLayout::numColumns(tree.getUsedFeatures())});
  if (tree.featuresManager == nullptr)
    throw std::runtime_error("DTree: the plain tree has no features manager.");
  // Assigned before fillTreeNodes, which asserts it is present and maps thresholds through it.
  featuresManager = tree.featuresManager;
  evaluator = featuresManager->createEvaluator(
    getHeContext(), tree.getHyperParams().gRep, tree.getHyperParams().fRep);
  fillTreeNodes(getHeContext(), tree, getBaseChainIndex());
}

// Two passes: the first creates every node, the second links children by index.
void DTree::fillTreeNodes(const HeContext& he,
                          const DTreePlain& plain,
                          int chainIndex)
{
  const int n = plain.getNumNodes();
  always_assert(featuresManager != nullptr);
  const bool unitRange = featuresManager->mapsIntoUnitRange();
  std::vector<std::shared_ptr<DTreeNode>> nodes(n);
  std::vector<int> depths(n, 0);
  std::set<int> used;
  // Leaf indices follow plain node order; e.g. nodes 0 internal, 1 leaf, 2 leaf give leaf indices
  // 0 and 1.
  int numLeaves = 0;
  for (int i = 0; i < n; ++i) {
    // For a leaf this is its output value, placed unmapped; for an internal node it is the
    // threshold, mapped below.
    double v = plain.splitConditions.at(i);
    if (plain.isLeaf(i)) {
      nodes[i] = std::make_shared<DTreeLeaf>(he, numLeaves++, nullptr);
      placeValue(*nodes[i], v, chainIndex, true);
      continue;
    }
    const int f = plain.splitIndices.at(i);
    v = featuresManager->mapThresholdValue(v, f);
    // Outside [0, 1] the comparison's input would leave the range where the
    // sign approximation holds, and the prediction would be silently wrong.
    if (unitRange && !(v >= 0.0 && v <= 1.0))
      throw std::runtime_error(
        "DTree: node " + std::to_string(i) + " compares feature " +
        std::to_string(f) + " with the threshold " +
        std::to_string(plain.splitConditions.at(i)) + ", which maps to " +
        std::to_string(v) +
        ", outside [0, 1]; widen the feature range to cover it.");
    used.insert(f);
    auto node = std::make_shared<DTreeNode>(he, variableOf(f));
    // With a cache, a coded node's threshold is encoded once under its code; the first node to use
    // a code fills the entry, and the node's own threshold stays null.
    const std::string code = cache ? plain.getNodeCode(i) : "";
    node->nodeCode = code;
    if (code.empty()) {
      placeValue(*node, v, chainIndex, false);
    } else if (!cache->hasEntry(code)) {
      cache->addEntry(code, encodeAndEncryptIfNeeded(v, chainIndex));
    }
    nodes[i] = node;
  }
  for (int j = 0; j < n; ++j) {
    if (plain.isLeaf(j))
      continue;
    // Parents come before their children (checked when the plain tree was
    // read), so depths are final when a node's children are linked.
    for (int c : {plain.leftChildren[j], plain.rightChildren[j]}) {
      // E.g. a root at 0 gives its children depth 1; .at rejects an out-of-range child index
      // before it is used.
      depths.at(c) = depths[j] + 1;
      checkDepth(depths[c]);
    }
    nodes[j]->setLeftChild(nodes.at(plain.leftChildren[j]));
    nodes[j]->setRightChild(nodes.at(plain.rightChildren[j]));
  }
  usedFeatures = std::move(used);
  // Plain node 0 is the root; setRoot gathers the leaves that fillAllNodesVec does not.
  setRoot(nodes.at(0));
  fillAllNodesVec();
}

// Lazy mode keeps only the number, whatever the encryption mode; otherwise the tile follows
// encodeAndEncryptIfNeeded. The leaf flag must match the node's real type for the static_cast.
void DTree::placeValue(DTreeNode& node, double value, int chainIndex, bool leaf)
{
  if (lazyEncoding) {
    node.setLazyValue(value, chainIndex);
    return;
  }
  std::shared_ptr<Tile> t = encodeAndEncryptIfNeeded(value, chainIndex);
  if (leaf)
    static_cast<DTreeLeaf&>(node).leafValue = std::move(t);
  else
    node.threshold = std::move(t);
}

// Thresholds are used unmapped and every tile is encrypted regardless of the profile; members are
// assigned only after both loops, so a throw during building leaves them untouched.
void DTree::initFromJsonFile(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(
    path, std::ios_base::binary, std::ios_base::badbit | std::ios_base::failbit);
  JsonWrapper json;
  json.load(in);
  DTreePlain plain;
  plain.initFromJsonWrapper(json);

  const HeContext& he = getHeContext();
  const int n = plain.getNumNodes();
  std::vector<std::shared_ptr<DTreeNode>> nodes(n);
  std::vector<int> depths(n, 0);
  std::set<int> used;
  int numLeaves = 0;
  const Encoder enc(he);
  for (int i = 0; i < n; ++i) {
    auto t = std::make_shared<CTile>(he);
    if (plain.isLeaf(i)) {
      // Leaf values use the encoder's default chain index; thresholds pass -1 to
      // encodeEncryptThreshold.
      enc.encodeEncrypt(*t, plain.splitConditions[i]);
      nodes[i] = std::make_shared<DTreeLeaf>(he, numLeaves++, t);
      continue;
    }
    encodeEncryptThreshold(*t, plain.splitConditions[i], -1);
    used.insert(plain.splitIndices[i]);
    nodes[i] =
      std::make_shared<DTreeNode>(he, variableOf(plain.splitIndices[i]), t);
  }
  for (int j = 0; j < n; ++j) {
    if (plain.isLeaf(j))
      continue;
    for (int c : {plain.leftChildren[j], plain.rightChildren[j]}) {
      depths.at(c) = depths[j] + 1;
      checkDepth(depths[c]);
    }
    // depths.at has already checked both child indices, so plain indexing follows.
    nodes[j]->setLeftChild(nodes[plain.leftChildren[j]]);
    nodes[j]->setRightChild(nodes[plain.rightChildren[j]]);
  }
  usedFeatures = std::move(used);
  numNodes = n;
  numFeatures = plain.numFeatures;
  // Keeps an evaluator set before this call.
  if (evaluator == nullptr)
    evaluator = std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1);
  setRoot(nodes[0]);
  fillAllNodesVec();
}

// Recomputes leaves from the new root; a null root, or a root that is a leaf, gives an empty map.
void DTree::setRoot(std::shared_ptr<DTreeNode> node)
{
  root = std::move(node);
  leaves = root ? root->getAllLeaves()
                : std::map<int, std::shared_ptr<DTreeLeaf>>();
}

// The root followed by its internal nodes in pre-order; empty when the root is absent or a leaf.
void DTree::fillAllNodesVec()
{
  allNodes.clear();
  if (root != nullptr && !root->isLeaf()) {
    allNodes.push_back(root);
    root->getSubTreeNodes(allNodes);
  }
}

// A CTile in encrypted mode, else a PTile, holding value in every slot at chainIndex.
std::shared_ptr<Tile> DTree::encodeAndEncryptIfNeeded(double value,
                                                      int chainIndex) const
{
  const HeContext& he = getHeContext();
  if (getIsEncryptedMode()) {
    auto c = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*c, value, chainIndex);
    return c;
  }
  auto p = std::make_shared<PTile>(he);
  Encoder(he).encode(*p, value, chainIndex);
  return p;
}

void DTree::encodeEncryptThreshold(CTile& out,
                                   double value,
                                   int chainIndex) const
{
  Encoder(out.getHeContext()).encodeEncrypt(out, value, chainIndex);
}

void DTree::validateTileLayout(const TTShape& shape) const
{
  DTreeLayout::validateTileLayout(getHeContext(), shape);
}

std::vector<ModelMode> DTree::getModelModes(const PlainModel&) const
{
  return {DTreeLayout::defaultMode()};
}

std::map<int, int> DTree::getUsedTiles() const
{
  validateInit();
  if (root == nullptr)
    return {};
  return root->getUsedTiles();
}

// Depth counts from 0 at the root; with an empty leaves map the result is 0.
int DTree::getMaxDepth() const
{
  int res = 0;
  for (const auto& [index, leaf] : leaves)
    res = std::max(res, leaf->getDepth());
  return res;
}

std::shared_ptr<PlainModel> DTree::getPlainModel() const
{
  // A fresh, empty DTreePlain, not one derived from this tree.
  return std::make_shared<DTreePlain>();
}

std::shared_ptr<ModelIoEncoderImpl> DTree::createIoEncoderImpl() const
{
  validateInit();
  return DTreeLayout::createIoEncoder(*this, usedFeatures, featuresManager,
                                      "a", "DTree");
}

void DTree::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  // Nothing is printed at VERBOSITY_NONE, and only the title for an uninitialized model.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTree", title);
  out << std::endl;
  if (!isInitialized())
    return;
  out << numNodes << " nodes." << std::endl;
  out << leaves.size() << " leaves." << std::endl;
  out << "max depth = " << getMaxDepth() << std::endl;
  out << usedFeatures.size() << " used features." << std::endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]."
      << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the "
         "output value of the leaf reached by the i'th input sample."
      << std::endl;
}

// ---------------------------------------------------------------------------
// Saved form

void DTree::saveModelImpl(std::ostream& out) const
{
  // Write order must match loadModelImpl exactly; the used features come out ascending because
  // they are a set.
  always_assert(root != nullptr);
  BinIoUtils::writeBool(out, root->isLeaf());
  root->save(out);
  BinIoUtils::writeBool(out, evaluator != nullptr);
  if (evaluator != nullptr)
    evaluator->save(out);
  BinIoUtils::writeInt32Vector(
    out, std::vector<int>(usedFeatures.begin(), usedFeatures.end()));
  BinIoUtils::writeDimInt(out, numNodes);
  BinIoUtils::writeDimInt(out, numFeatures);
}

void DTree::loadModelImpl(std::istream& in)
{
  const HeContext& he = getHeContext();
  std::shared_ptr<DTreeNode> r;
  // The leading bool picks the root's type, as loadChild does for every other node.
  if (BinIoUtils::readBool(in))
    r = std::make_shared<DTreeLeaf>(he);
  else
    r = std::make_shared<DTreeNode>(he);
  r->load(in, 0);
  std::shared_ptr<DTreeDefaultEvaluator> ev;
  if (BinIoUtils::readBool(in)) {
    // The evaluator is always rebuilt as a DTreeDefaultEvaluator.
    ev = std::make_shared<DTreeDefaultEvaluator>(he);
    ev->load(in);
  }
  const std::vector<int> used =
    BinIoUtils::readInt32Vector(in, maxSavedUsedFeatures);
  const int nodes = BinIoUtils::readDimInt(in);
  const int features = BinIoUtils::readDimInt(in);

  // Every leaf index once, every tested variable among the used features.
  std::vector<std::shared_ptr<DTreeNode>> internal;
  if (!r->isLeaf()) {
    internal.push_back(r);
    r->getSubTreeNodes(internal);
  }
  const std::map<int, std::shared_ptr<DTreeLeaf>> allLeaves = r->getAllLeaves();
  // A full binary tree with k internal nodes has k+1 leaves, and getAllLeaves keeps one leaf per
  // index; e.g. 3 internal nodes with indices {0,1,2,2} give 3 entries against 4 expected. A leaf
  // root expects 0 because getAllLeaves returns nothing for it.
  const size_t expectedLeaves = r->isLeaf() ? 0 : internal.size() + 1;
  if (allLeaves.size() != expectedLeaves)
    throw std::runtime_error("DTree: the saved tree repeats a leaf index.");
  // Duplicates in the saved vector collapse here.
  const std::set<int> usedSet(used.begin(), used.end());
  std::set<std::string> usedNames;
  for (int f : usedSet)
    usedNames.insert(variableOf(f));
  for (const auto& node : internal) {
    const std::string& name = node->getVariableName();
    if (usedNames.count(name) == 0)
      throw std::runtime_error("DTree: a saved node tests " + name +
                               ", which is not among the used features.");
  }

  setRoot(r);
  fillAllNodesVec();
  evaluator = ev;
  usedFeatures = usedSet;
  numNodes = nodes;
  numFeatures = features;
  // No features manager is saved, so any earlier one is dropped rather than left paired with a
  // different tree.
  featuresManager.reset();
}

// The cache and the evaluator are left in place; init replaces the evaluator, and initFromJsonFile
// keeps it.
void DTree::resetModelImpl()
{
  root.reset();
  leaves.clear();
  allNodes.clear();
  usedFeatures.clear();
  numNodes = 0;
  numFeatures = 0;
  featuresManager.reset();
  lastPredictTime = 0;
  lazyEncoding = false;
}

} // namespace tilecrypt
