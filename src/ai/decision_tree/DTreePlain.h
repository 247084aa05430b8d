#ifndef SRC_AI_DECISION_TREE_DTREEPLAIN_H
#define SRC_AI_DECISION_TREE_DTREEPLAIN_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"

namespace tilecrypt {

class JsonWrapper;

/// A binary-classification decision tree in the clear, read from a JSON dump
/// of a trained tree ("n_features" and "tree_" with "node_count",
/// "max_depth", "nodes" and "values"), predict-only.
///
/// Nodes are four parallel arrays indexed by node number, node 0 the root;
/// a negative left child marks a leaf, whose splitConditions entry is its
/// output value (the share of class 1 among its training weights).
///
/// A sample goes left when its value is below the node's threshold
/// (x < t); a value equal to the threshold, or NaN, goes right. XGBoost
/// decides the same way; scikit-learn sends equal values left (x <= t), so a
/// scikit-learn tree agrees with this one unless a value equals a threshold.
///
/// Loading refuses a dump that is not a tree: every child index must lie in
/// the tree and above its parent's index, every node has at most one parent,
/// and every tested feature is below the feature count.
class DTreePlain : public PlainModel
{
public:
  /// Largest feature count a tree may state.
  static constexpr int MAX_FEATURES = 30000;

  DTreePlain();
  ~DTreePlain() override;

  using PlainModel::init;

  /// Builds the tree from arrays; numFeatures, maxDepth and the features
  /// manager are the caller's to set.
  void init(const PlainModelHyperParams& hyperParams,
            const std::vector<int>& leftChildren,
            const std::vector<int>& rightChildren,
            const std::vector<int>& splitIndices,
            const std::vector<double>& splitConditions);

  /// Fills the tree from a parsed dump. Throws std::runtime_error (naming
  /// the node) on a malformed dump, leaving the tree unchanged.
  void initFromJsonWrapper(const JsonWrapper& json);

  /// Throws std::runtime_error, naming treeName and the node, unless the
  /// arrays form a tree over numFeatures features (see the class comment).
  static void validateNodes(const std::string& treeName,
                            const std::vector<int>& leftChildren,
                            const std::vector<int>& rightChildren,
                            const std::vector<int>& splitIndices,
                            const std::vector<double>& splitConditions,
                            int numFeatures);

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  /// A new DTree on the context with the default evaluator (10.0, 4, 1).
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "DTreePlain"; }

  std::set<int> getUsedFeatures() const;
  int getNumNodesWithFeature(int feature) const;
  /// Per feature, the raw thresholds of the internal nodes testing it.
  std::vector<std::set<double>> getAllThresholds() const;
  /// Installs hist and records every internal node's (feature, mapped
  /// threshold) pair in it. The features manager must be installed.
  void addPlainHistogram(std::shared_ptr<DTreePlainHist> hist);
  /// The shared-comparison code of an internal node, or the empty string.
  std::string getNodeCode(int nodeIndex) const;

  int getNumNodes() const { return static_cast<int>(leftChildren.size()); }
  bool isLeaf(int node) const { return leftChildren.at(node) < 0; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::vector<int> leftChildren;
  std::vector<int> rightChildren;
  std::vector<int> splitIndices;
  std::vector<double> splitConditions;
  int numFeatures = 0;
  int numLeaves = 0;
  int maxDepth = 0;
  std::shared_ptr<DTreePlainHist> plainHistogram;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;
};

} // namespace tilecrypt

#endif
