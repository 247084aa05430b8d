#ifndef SRC_AI_DECISION_TREE_DECISIONTREE_H
#define SRC_AI_DECISION_TREE_DECISIONTREE_H

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Tile.h"

namespace tilecrypt {

class DTreeLeaf;
class DTreePlain;
class TTShape;

/// An internal node of an encrypted decision tree: the variable it tests
/// ("x" followed by the feature index), its threshold in every slot (or the
/// code under which the comparison is shared in the owner's cache), its
/// children and, during a prediction, its comparison result.
///
/// A sample goes left when its value is below the threshold; the comparison
/// is about 0 below and 1 above (0.5 at equality), so a leaf's score sums
/// how far each comparison on its path points away from the path.
class DTreeNode
{
public:
  using InputSet = std::map<std::string, CTile>;
  using Scores = std::map<int, CTile>;

  /// Largest number of internal nodes above any node, when building or
  /// loading a tree.
  static constexpr int MAX_DEPTH = 256;
  /// Longest variable name or node code read from a stream.
  static constexpr int MAX_NAME_LENGTH = 10240;

  explicit DTreeNode(const HeContext& he,
                     std::string variableName = "",
                     std::shared_ptr<Tile> threshold = nullptr);

  /// The scores of the leaves under this node: the left subtree receives
  /// currentScore + c, the right one currentScore + (1 - c), c being this
  /// node's comparison result (currentScore absent at the root).
  virtual Scores classify(const InputSet& set,
                          const CTile& currentScore,
                          bool scoreInitialized,
                          const DTreeNodeEvaluator& evaluator) const;
  virtual ~DTreeNode();

  virtual void setLeftChild(std::shared_ptr<DTreeNode> child);
  virtual std::shared_ptr<DTreeNode> createLeftChild(
    const std::string& variableName,
    std::shared_ptr<Tile> threshold);
  virtual std::shared_ptr<DTreeNode> createLeftChild(
    int leafIndex,
    std::shared_ptr<Tile> leafValue);
  virtual void setRightChild(std::shared_ptr<DTreeNode> child);
  virtual std::shared_ptr<DTreeNode> createRightChild(
    const std::string& variableName,
    std::shared_ptr<Tile> threshold);
  virtual std::shared_ptr<DTreeNode> createRightChild(
    int leafIndex,
    std::shared_ptr<Tile> leafValue);
  virtual bool isLeaf() const { return false; }
  /// Every leaf under this node by leaf index; a repeated index keeps its
  /// first leaf.
  virtual std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const;
  /// Appends the internal nodes under this node in pre-order.
  virtual void getSubTreeNodes(
    std::vector<std::shared_ptr<DTreeNode>>& nodes) const;
  /// Chain index to the number of leaf-value tiles under this node.
  virtual std::map<int, int> getUsedTiles() const;
  virtual void save(std::ostream& out) const;
  /// Reads the record of a node at the given depth (0 for the root).
  /// Refuses a record whose stored depth differs or that nests deeper than
  /// MAX_DEPTH.
  virtual void load(std::istream& in, int expectedDepth);

  const std::string& getVariableName() const { return variableName; }
  const std::string& getNodeCode() const { return nodeCode; }
  void setNodeCode(const std::string& code) { nodeCode = code; }
  /// The threshold tile; a lazily encoded threshold is encoded anew.
  std::shared_ptr<Tile> getThreshold() const;
  /// Keeps value and chain index instead of a tile: the threshold (or a
  /// leaf's value) is encoded each time it is used.
  void setLazyValue(double value, int chainIndex);
  bool isLazy() const { return lazyValue.has_value(); }
  std::shared_ptr<DTreeNode> getLeftChild() const { return leftChild; }
  std::shared_ptr<DTreeNode> getRightChild() const { return rightChild; }
  int getDepth() const { return depth; }
  bool isCalculated() const { return calculated; }
  const CTile& getComparisonResult() const { return comparisonResult; }

protected:
  friend class DTree;

  void loadChild(std::istream& in, bool left, int childDepth);
  /// A plaintext of the lazy value in every slot.
  std::shared_ptr<Tile> encodeLazyValue() const;
  /// Makes child the left or right child; returns it.
  std::shared_ptr<DTreeNode> install(std::shared_ptr<DTreeNode> child,
                                     bool left);

  std::string variableName;
  std::shared_ptr<Tile> threshold;
  // Written by the prediction (one prediction per tree at a time).
  mutable CTile comparisonResult;
  std::shared_ptr<DTreeNode> leftChild;
  std::shared_ptr<DTreeNode> rightChild;
  mutable bool calculated = false;
  const HeContext* context;
  int depth = 0;
  std::string nodeCode;
  std::optional<double> lazyValue;
  int lazyChainIndex = -1;
};

/// A leaf: its index in the tree and its value in every slot.
class DTreeLeaf : public DTreeNode
{
public:
  static const std::string CANT_CREATE_CHILD_ERROR;

  explicit DTreeLeaf(const HeContext& he);
  DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> leafValue);

  /// {leafIndex: currentScore}.
  Scores classify(const InputSet& set,
                  const CTile& currentScore,
                  bool scoreInitialized,
                  const DTreeNodeEvaluator& evaluator) const override;
  ~DTreeLeaf() override;

  void setLeftChild(std::shared_ptr<DTreeNode> child) override;
  std::shared_ptr<DTreeNode> createLeftChild(
    const std::string& variableName,
    std::shared_ptr<Tile> threshold) override;
  std::shared_ptr<DTreeNode> createLeftChild(
    int leafIndex,
    std::shared_ptr<Tile> leafValue) override;
  void setRightChild(std::shared_ptr<DTreeNode> child) override;
  std::shared_ptr<DTreeNode> createRightChild(
    const std::string& variableName,
    std::shared_ptr<Tile> threshold) override;
  std::shared_ptr<DTreeNode> createRightChild(
    int leafIndex,
    std::shared_ptr<Tile> leafValue) override;
  bool isLeaf() const override { return true; }
  std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const override;
  void getSubTreeNodes(
    std::vector<std::shared_ptr<DTreeNode>>& nodes) const override;
  std::map<int, int> getUsedTiles() const override;
  /// int32 depth, int32 leafIndex, the value as a saved tile.
  void save(std::ostream& out) const override;
  void load(std::istream& in, int expectedDepth) override;

  int getLeafIndex() const { return leafIndex; }
  /// The value tile; a lazily encoded value is encoded anew.
  std::shared_ptr<Tile> getLeafValue() const;

private:
  friend class DTree;

  int leafIndex = 0;
  std::shared_ptr<Tile> leafValue;
};

/// An encrypted binary decision tree ("DTree"): thresholds and leaf values
/// are ciphertexts (or plaintexts when the profile does not encrypt the
/// model), inputs are encrypted samples, one sample per slot, and the
/// prediction is the value of the leaf each sample reaches, computed without
/// any decryption.
///
/// Layout: tiles [slot count, 1]; the input is [batch, k], column m holding
/// the m-th used feature in ascending order (mapped by the features manager,
/// see XGBoostIoEncoderImpl); the output is [batch, 1]. A one-leaf tree
/// tests no feature and takes one column, which it ignores.
///
/// With the profile's LAZY_ENCODING (weights not encrypted) the leaf values
/// and the thresholds of their own are kept as numbers and encoded when a
/// prediction uses them; shared thresholds are encoded once in the cache.
/// LAZY_LOADING is refused.
///
/// Comparisons assume every |value - threshold| within the evaluator's
/// bound: 1 when values and thresholds are mapped into [0, 1] (feature
/// ranges or stored thresholds), else 10, in which case the caller must keep
/// the raw values within 10 of every threshold. Building refuses a mapped
/// threshold outside [0, 1] and a tree deeper than DTreeNode::MAX_DEPTH.
///
/// Saved body (after the encrypted-model body): bool root is a leaf, the
/// root's record, bool has evaluator, the evaluator, the used features
/// (int32 vector), numNodes and numFeatures (dimension ints). The cache is
/// its owner's to save. A loaded tree has no features manager, so it cannot
/// create an I/O encoder.
///
/// Threads: a prediction runs two OpenMP loops (comparisons, leaf outputs)
/// and carries the first error out of each; one tree serves one prediction
/// at a time.
class DTree : public HeModel
{
public:
  using InputSet = DTreeNode::InputSet;
  using Scores = DTreeNode::Scores;

  explicit DTree(const HeContext& he);
  ~DTree() override;

  void setCache(std::shared_ptr<DTreeCache> c) { cache = std::move(c); }
  std::shared_ptr<DTreeCache> getCache() const { return cache; }
  void setEvaluator(std::shared_ptr<DTreeNodeEvaluator> e)
  {
    evaluator = std::move(e);
  }
  std::shared_ptr<DTreeNodeEvaluator> getEvaluator() const { return evaluator; }
  int getNumFeatures() const { return numFeatures; }
  int getNumNodes() const { return numNodes; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  std::shared_ptr<DTreeNode> getRoot() const { return root; }
  const std::map<int, std::shared_ptr<DTreeLeaf>>& getLeaves() const
  {
    return leaves;
  }
  const std::vector<std::shared_ptr<DTreeNode>>& getAllNodes() const
  {
    return allNodes;
  }
  long getLastPredictTime() const { return lastPredictTime; }

  // ---- The encrypted-model operations ---------------------------------------

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::string getClassNameImpl() const override { return "DTree"; }
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Encodes and encrypts value into every slot of out at chainIndex.
  virtual void encodeEncryptThreshold(CTile& out,
                                      double value,
                                      int chainIndex) const;
  /// Encrypts every column i of samples ([n, m], n at most the slot count)
  /// into set under "x" followed by i; an existing name keeps its tile.
  virtual void encodeEncryptInput(InputSet& set,
                                  const DoubleTensor& samples) const;

  // ---- Building -------------------------------------------------------------

  void fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex);
  /// Builds the tree from a JSON dump of a decision tree (the form
  /// DTreePlain reads: "n_features" and "tree_" with "node_count", "nodes"
  /// and "values"), thresholds unmapped and encrypted at the top chain
  /// index, leaf values taken from "values". Installs the default evaluator
  /// (10.0, 4, 1) when none is set. Such a tree has no profile and no
  /// features manager: it predicts through predict of input sets. Leaves
  /// the tree unchanged when the file is refused.
  void initFromJsonFile(const std::string& path);
  void setRoot(std::shared_ptr<DTreeNode> node);
  void fillAllNodesVec();
  std::shared_ptr<Tile> encodeAndEncryptIfNeeded(double value,
                                                 int chainIndex) const;
  void validateTileLayout(const TTShape& shape) const;
  int getMaxDepth() const;

  // ---- Prediction -----------------------------------------------------------

  void parseInput(std::vector<InputSet>& sets, const CTileTensor& input) const;
  std::vector<CTile> predict(const std::vector<InputSet>& sets) const;
  /// Adds the prediction for one set into out (replaces out when the root
  /// is a leaf).
  void predict(CTile& out,
               const InputSet& set,
               std::shared_ptr<DTreeNodeEvaluator> evaluator) const;
  void doComparisons(const InputSet& set,
                     const DTreeNodeEvaluator& evaluator) const;
  void verifyAllVariableValuesExist(const InputSet& set) const;
  Scores classify(const InputSet& set,
                  const DTreeNodeEvaluator& evaluator) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out,
                   const std::vector<CTile>& tiles,
                   int batchSize) const;
  void printPredictStats(std::ostream& out = std::cout) const;

  using HeModel::predict;

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:

  /// A leaf value or an own threshold at chainIndex: a tile, or with lazy
  /// encoding the value kept in node.
  void placeValue(DTreeNode& node, double value, int chainIndex, bool leaf);

  int maxSavedUsedFeatures = 10000;
  bool lazyEncoding = false;
  std::shared_ptr<DTreeNode> root;
  std::shared_ptr<DTreeCache> cache;
  std::map<int, std::shared_ptr<DTreeLeaf>> leaves;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::set<int> usedFeatures;
  int numNodes = 0;
  int numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::shared_ptr<DTreeNode>> allNodes;
  mutable long lastPredictTime = 0;
};

} // namespace tilecrypt

#endif
