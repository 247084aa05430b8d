#ifndef SRC_AI_DECISION_TREE_XGBOOSTPLAIN_H
#define SRC_AI_DECISION_TREE_XGBOOSTPLAIN_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"

namespace tilecrypt {

class JsonWrapper;

/// A gradient-boosted tree ensemble in the clear, read from an XGBoost JSON
/// model ("learner"/"gradient_booster"/"model" with "trees" and
/// "tree_info"), predict-only.
///
/// The prediction holds, per sample and class, the sum of the leaf values
/// its trees reach: XGBoost's output margin without the base score (the
/// margin XGBoost predicts with a zero base_margin). No link function is
/// applied. All trees share one features manager and one threshold
/// histogram, which give repeated comparisons their shared codes.
///
/// Loading refuses a model whose "tree_info" is shorter than "trees" or
/// holds a negative (or huge) class index, whose trees disagree on
/// "num_feature", or one of whose trees is malformed (see DTreePlain).
class XGBoostPlain : public PlainModel
{
public:
  /// Largest class index accepted from a model file.
  static constexpr int MAX_CLASS_INDEX = 65535;

  XGBoostPlain();
  ~XGBoostPlain() override;

  /// Builds the trees from a parsed model; leaves this model unchanged when
  /// it throws. Does not create the features manager (doInit does).
  void initFromJsonWrapper(const PlainModelHyperParams& hyperParams,
                           const JsonWrapper& json);

  void addTree(std::shared_ptr<DTreePlain> tree, int classIndex);

  std::set<int> getUsedFeatures() const;
  std::vector<std::set<double>> getAllThresholds() const;
  int getNumInternalNodes() const;
  int getNumClasses() const { return static_cast<int>(trees.size()); }

  const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& getTrees() const
  {
    return trees;
  }
  std::shared_ptr<DTreeFeaturesManager> getFeaturesManager() const
  {
    return featuresManager;
  }
  std::shared_ptr<DTreePlainHist> getPlainHistogram() const
  {
    return plainHistogram;
  }

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  /// A new XGBoost on the context, without an evaluator yet.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "XGBoostPlain"; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> plainHistogram;
};

} // namespace tilecrypt

#endif
