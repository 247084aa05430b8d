#ifndef SRC_AI_DECISION_TREE_DTREELAYOUT_H
#define SRC_AI_DECISION_TREE_DTREELAYOUT_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "hebase/CTile.h"

namespace tilecrypt {

class CTileTensor;
class DTreeFeaturesManager;
class HeContext;
class HeModel;
class ModelIoEncoderImpl;
class TTShape;

/// The layout the encrypted tree models (DTree, XGBoost) share: tiles
/// [slot count, 1], dimension 0 the samples; inputs [batch, k], column m the
/// m-th used feature in ascending order (one column when no feature is
/// used); outputs [batch, classes].
class DTreeLayout
{
public:
  DTreeLayout() = delete;

  /// Refuses (TTShape::reportError) a layout that is not [slot count, 1].
  static void validateTileLayout(const HeContext& he, const TTShape& shape);
  /// The one mode "DEFAULT".
  static ModelMode defaultMode();
  /// Number of input columns for the used features.
  static int numColumns(const std::set<int>& usedFeatures);
  /// One input set per tile row: "x" followed by the feature index to the
  /// row's tile of that feature.
  static void splitInput(std::vector<std::map<std::string, CTile>>& sets,
                         const CTileTensor& input,
                         const HeContext& he,
                         const std::set<int>& usedFeatures,
                         const std::string& modelName);
  /// The output tensor of original sizes [rows, cols] from its tiles in
  /// flat order; unused slots unknown.
  static std::shared_ptr<CTileTensor> joinOutput(const HeContext& he,
                                                 const std::vector<CTile>& tiles,
                                                 int rows,
                                                 int cols);
  /// The model's I/O encoder; a model without a features manager (loaded,
  /// or built from a JSON dump) is refused, naming it ("a DTree", "an
  /// XGBoost").
  static std::shared_ptr<ModelIoEncoderImpl> createIoEncoder(
    const HeModel& model,
    const std::set<int>& usedFeatures,
    std::shared_ptr<DTreeFeaturesManager> featuresManager,
    const std::string& article,
    const std::string& modelName);
};

} // namespace tilecrypt

#endif
