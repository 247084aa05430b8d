#ifndef SRC_AI_DECISION_TREE_XGBOOST_H
#define SRC_AI_DECISION_TREE_XGBOOST_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DecisionTree.h"

namespace tilecrypt {

class XGBoostPlain;

/// An encrypted gradient-boosted tree ensemble ("XGBoost"): one encrypted
/// DTree per plain tree, grouped by class, sharing one node evaluator and
/// one comparison cache, so that a (feature, threshold) pair that several
/// trees test is compared once per batch.
///
/// Layout: tiles [slot count, 1]; input [batch, k], column m the m-th used
/// feature in ascending order (see XGBoostIoEncoderImpl); output
/// [batch, classes], per sample and class the sum of the leaf values its
/// trees reach: XGBoost's output margin without the base score. A class
/// that no tree carries gets an encryption of 0, as the plain model gives.
/// All output tiles come out at the lowest chain index any tree reached.
///
/// Storage: with an output storage attached before encoding, every encoded
/// tree goes to its own buffer "tree-<class>-<index>" (int32 class index,
/// then the saved tree) and is not kept; flushToStorage writes the common
/// part. With an input storage attached the trees are read one at a time
/// while predicting; a buffer's class index must be below the class count.
///
/// Saved form: the encrypted-model body, reserved 0, numClasses, three
/// reserved 0, numFeatures, the used features (uint64 count, int32 values),
/// the evaluator, the tree buffer names (uint64 count, strings), the cache;
/// in a plain stream then the class count and per class its tree count and
/// saved trees. A loaded model has no features manager, so it cannot create
/// an I/O encoder.
///
/// One model serves one prediction at a time.
class XGBoost : public HeModel
{
public:
  using InputSet = DTree::InputSet;

  /// A model with no context yet (see HeModel()); the evaluator is made
  /// when the model is encoded.
  XGBoost();
  explicit XGBoost(const HeContext& he,
                   std::shared_ptr<DTreeNodeEvaluator> evaluator = nullptr);
  ~XGBoost() override;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::string getClassNameImpl() const override { return "XGBoost"; }
  bool allowsStorage() const override { return true; }
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;

  void encodeTrees(const HeContext& he, const XGBoostPlain& plain);
  void addTree(std::shared_ptr<DTree> tree, int treeIndex, int classIndex);
  void validateTileLayout(const TTShape& layout) const;
  void validateInputTensor(const DoubleTensor& input) const;

  void parseInput(std::vector<InputSet>& batches,
                  const CTileTensor& input) const;
  /// Indexed [class][batch].
  std::vector<std::vector<CTile>> predict(
    const std::vector<InputSet>& batches) const;
  void addTreeContribution(std::vector<std::vector<CTile>>& results,
                           int& minChainIndex,
                           DTree& tree,
                           const InputSet& batch,
                           int classIndex,
                           int batchIndex) const;
  void parseOutput(std::shared_ptr<CTileTensor>& output,
                   const std::vector<std::vector<CTile>>& results,
                   int numSamples) const;
  void reportStats(const DTree& tree,
                   int treeIndex,
                   int numTrees,
                   int batchIndex,
                   int numBatches) const;

  using HeModel::predict;

  int getNumClasses() const { return numClasses; }
  int getNumFeatures() const { return numFeatures; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::vector<std::vector<std::shared_ptr<DTree>>>& getTrees() const
  {
    return trees;
  }
  std::shared_ptr<DTreeCache> getCache() const { return cache; }
  std::shared_ptr<DTreeNodeEvaluator> getEvaluator() const { return evaluator; }
  const std::vector<std::string>& getTreeBufferNames() const
  {
    return treeBufferNames;
  }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  /// Fields 2 to 13 of the saved form.
  void saveHelper(std::ostream& out) const;
  void loadHelper(std::istream& in);

  int maxSavedTrees = 10000;
  int maxSavedClasses = 10000;
  int maxSavedUsedFeatures = 10000;
  int reserved0 = 0;
  int numClasses = 0;
  int reserved1 = 0;
  int reserved2 = 0;
  int reserved3 = 0;
  int numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::shared_ptr<DTreeNodeEvaluator> constructedEvaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::string> treeBufferNames;
  std::set<int> usedFeatures;
};

} // namespace tilecrypt

#endif
