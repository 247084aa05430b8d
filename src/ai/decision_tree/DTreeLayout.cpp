/*
 * Static helpers for the layout that the encrypted tree models share. They check that a tile shape
 * is [slot count, 1], give the single "DEFAULT" mode, split an encrypted input into per-row maps
 * of named feature tiles, put output tiles back together as a tensor, and build the I/O encoder
 * around a features manager. splitInput checks the shape with validateTileLayout and the column
 * count with numColumns before it reads any tile. Because usedFeatures is a std::set, the "x"
 * names are given to columns in ascending feature order.
 */
#include "ai/decision_tree/DTreeLayout.h"

#include <algorithm>
#include <stdexcept>

#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {

void DTreeLayout::validateTileLayout(const HeContext& he, const TTShape& shape)
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  const int slots = he.slotCount();
  // Each tile holds slot-count samples of a single column, so dimension 0 must span all slots and
  // dimension 1 only one.
  if (shape.getDim(0).getTileSize() != slots ||
      shape.getDim(1).getTileSize() != 1)
    shape.reportError(
      "a tile layout of [" + std::to_string(slots) + ", 1] is expected", -1);
}

ModelMode DTreeLayout::defaultMode()
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 2;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = 0;
  m.minNumSlots = -1;
  m.degenerateDims = {1};
  return m;
}

int DTreeLayout::numColumns(const std::set<int>& usedFeatures)
{
  // An input always has at least one column, even when no feature is used: an empty set gives 1,
  // and {2, 7} gives 2.
  return std::max<int>(1, usedFeatures.size());
}

void DTreeLayout::splitInput(std::vector<std::map<std::string, CTile>>& sets,
                             const CTileTensor& input,
                             const HeContext& he,
                             const std::set<int>& usedFeatures,
                             const std::string& modelName)
{
  TTShape shape = input.getShape();
  validateTileLayout(he, shape);
  const int columns = numColumns(usedFeatures);
  // Only the used features have columns, so an input that carries a column for every feature of
  // the model is refused here.
  if (shape.getDim(1).getOriginalSize() != columns)
    throw std::invalid_argument(
      modelName + ": expecting an input of " + std::to_string(columns) +
      " columns (one per used feature), given " +
      std::to_string(shape.getDim(1).getOriginalSize()));
  const int rows = shape.getDim(0).getExternalSize();
  // Any earlier contents of sets are dropped; each row gets one map per tile row of dimension 0.
  sets.assign(rows, std::map<std::string, CTile>());
  // m is the column index, which is the feature's rank in usedFeatures: for {3, 8}, x3 reads
  // column 0 and x8 reads column 1.
  int m = 0;
  for (int f : usedFeatures) {
    const std::string name = "x" + std::to_string(f);
    for (int j = 0; j < rows; ++j)
      sets[j].emplace(name, input.getTileAt({j, m}));
    ++m;
  }
}

std::shared_ptr<CTileTensor> DTreeLayout::joinOutput(
  const HeContext& he,
  const std::vector<CTile>& tiles,
  int rows,
  int cols)
{
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes({rows, cols}, false);
  // Any dimension whose original size does not fill its tiles is marked as holding unknown values
  // in the unused slots.
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getNumUnusedSlots() > 0)
      shape.getDim(d).setUnusedSlotsUnknown();
  return std::make_shared<CTileTensor>(
    CTileTensor::internalCreateFromCTileVector(he, shape, tiles));
}

std::shared_ptr<ModelIoEncoderImpl> DTreeLayout::createIoEncoder(
  const HeModel& model,
  const std::set<int>& usedFeatures,
  std::shared_ptr<DTreeFeaturesManager> featuresManager,
  const std::string& article,
  const std::string& modelName)
{
  // The encoder needs the features manager to map plain values, so a model without one is refused
  // before anything is built.
  if (featuresManager == nullptr)
    throw std::runtime_error(
      "creating ModelIoEncoder failed: This " + modelName +
      " model was loaded from a buffer. Creating a ModelIoEncoder is only "
      "supported for " +
      article + " " + modelName + " model initialized from plain files.");
  // The same encoder class serves both DTree and XGBoost models.
  auto res = std::make_shared<XGBoostIoEncoderImpl>(model, usedFeatures);
  res->setFeaturesManager(std::move(featuresManager));
  return res;
}

} // namespace tilecrypt
