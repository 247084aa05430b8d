/*
 * Turns a plain sample table into the layout the encrypted XGBoost model expects. preprocess keeps
 * only the used features, in ascending order, checks that each value is finite, maps it through
 * the features manager and clamps it to [0, 1] when the manager maps into that range. layoutOnly
 * skips the checks and mapping and copies raw values, so it works without a manager. saveImpl and
 * loadImpl add the used features and the manager after the base fields.
 */
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

const bool registered = Saveable::internalRegisterSaveable(
  "XGBoostIoEncoderImpl",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<XGBoostIoEncoderImpl>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he)
  : ModelIoEncoderImpl(he)
{
}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model,
                                           const std::set<int>& used)
  : ModelIoEncoderImpl(model), usedFeatures(used)
{
}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

ModelIoEncoderImpl::Tensors XGBoostIoEncoderImpl::preprocess(
  const Tensors& originals,
  bool layoutOnly) const
{
  // Fit mode is rejected.
  always_assert(!isFitMode());
  always_assert(originals.size() == 1);
  always_assert(!usedFeatures.empty());
  const DoubleTensor& origInput = *originals[0];
  always_assert(origInput.order() == 2);
  if (!layoutOnly)
    always_assert(featuresManager != nullptr);
  // Every used feature must be a column of the input.
  for (int feature : usedFeatures)
    always_assert(feature < origInput.getDimSize(1));
  const int n = origInput.getDimSize(0);
  const int k = static_cast<int>(usedFeatures.size());
  const bool clip = featuresManager != nullptr &&
                    featuresManager->mapsIntoUnitRange();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{n, k});
  for (int i = 0; i < n; ++i) {
    int col = 0;
    // With used features {2, 5} and 6 input columns, row i becomes [x(i,2), x(i,5)] before
    // mapping.
    for (int feature : usedFeatures) {
      double v = origInput.at(i, feature);
      if (!layoutOnly) {
        // Non-finite values are rejected before mapping, with the sample and feature named in the
        // message.
        if (!std::isfinite(v))
          throw std::invalid_argument(
            "XGBoostIoEncoderImpl: sample " + std::to_string(i) +
            " holds a value that is not a finite number in feature " +
            std::to_string(feature) + ".");
        v = featuresManager->mapFeatureValue(v, feature);
        if (clip)
          v = std::clamp(v, 0.0, 1.0);
      }
      res->at(i, col++) = v;
    }
  }
  return {res};
}

void XGBoostIoEncoderImpl::saveImpl(std::ostream& out) const
{
  always_assert(featuresManager != nullptr);
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  featuresManager->save(out);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& in)
{
  // Loading goes into a temporary that is assigned at the end, so this object stays unchanged if
  // reading throws.
  XGBoostIoEncoderImpl loaded(getHeContext());
  loaded.ModelIoEncoderImpl::loadImpl(in);
  const size_t count =
    BinIoUtils::readSizeTChecked(in, MAX_SAVED_USED_FEATURES);
  for (size_t i = 0; i < count; ++i) {
    const int f = BinIoUtils::readInt32(in);
    // Each saved feature must lie in [0, MAX_FEATURES).
    if (f < 0 || f >= static_cast<int>(DTreeFeaturesManager::MAX_FEATURES))
      throw std::runtime_error(
        "XGBoostIoEncoderImpl: a saved used feature " + std::to_string(f) +
        " is outside [0, " + std::to_string(DTreeFeaturesManager::MAX_FEATURES) +
        ").");
    loaded.usedFeatures.insert(f);
  }
  auto manager = std::make_shared<DTreeFeaturesManager>();
  manager->load(in);
  loaded.featuresManager = manager;
  *this = loaded;
}

} // namespace tilecrypt
