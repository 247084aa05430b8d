#ifndef SRC_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H
#define SRC_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H

#include <memory>
#include <set>
#include <string>

#include "ai/ModelIoEncoderImpl.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"

namespace tilecrypt {

/// The I/O encoder of the encrypted tree models (DTree, XGBoost): keeps the
/// columns of the features the trees test, in ascending feature order, and
/// maps every value through the model's features manager onto the scale of
/// the encoded thresholds. Outputs are decoded by the base unchanged.
///
/// Inputs must be finite: NaN and infinite values are refused. When the
/// manager maps into [0, 1] (feature ranges or stored thresholds), a mapped
/// value outside [0, 1] (a value outside its feature's range) is clipped
/// into it, which keeps its order against every threshold (thresholds map
/// inside [0, 1]). Without mapping the values pass unchanged, and every
/// |value - threshold| must stay within 10, the comparison's bound.
///
/// Saved body: the base body, the used features (uint64 count, int32
/// values) and the features manager. Read-only after construction or load.
class XGBoostIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Largest number of used features read from a stream.
  static constexpr size_t MAX_SAVED_USED_FEATURES = 10000;

  /// Empty, for loading.
  explicit XGBoostIoEncoderImpl(const HeContext& he);
  XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures);
  ~XGBoostIoEncoderImpl() override;

  void setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager)
  {
    featuresManager = std::move(manager);
  }
  std::shared_ptr<DTreeFeaturesManager> getFeaturesManager() const
  {
    return featuresManager;
  }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }

  /// [n, F] inputs to [n, K]: column k holds the k-th used feature, mapped
  /// (and clipped) unless layoutOnly.
  Tensors preprocess(const Tensors& originals, bool layoutOnly) const override;

  void saveImpl(std::ostream& out) const override;
  /// Leaves the encoder unchanged when the stream is corrupt.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override
  {
    return "XGBoostIoEncoderImpl";
  }

private:
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::set<int> usedFeatures;
};

} // namespace tilecrypt

#endif
