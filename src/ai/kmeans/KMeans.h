#ifndef SRC_AI_KMEANS_KMEANS_H
#define SRC_AI_KMEANS_KMEANS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoderImpl.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

/// k-means prediction on encrypted samples: the squared Euclidean distance
/// of every sample to every centroid, in the layout [features, centroids,
/// batch]. The centroids [numFeatures, numCentroids, 1] are duplicated over
/// the batch, the samples [numFeatures, 1, batch] over the centroids; one
/// subtraction, one squaring and one sum over the features give the
/// distances [1, numCentroids, batch]. KMeansIoEncoderImpl picks the nearest
/// centroid after decryption, so no comparison runs under encryption.
///
/// Saved body after the base body: numFeatures, numCentroids, then the
/// centroids as a whole saved tile tensor (plain or encrypted).
///
/// One model is used by one thread at a time.
class KMeans : public HeModel
{
public:
  static constexpr int featuresDimension = 0;
  static constexpr int batchDimension = 2;

  /// A model with no context yet (see HeModel()).
  KMeans();
  explicit KMeans(const HeContext& he);
  ~KMeans() override;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  void validateTileLayout(const TTShape& layout) const;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::string getClassNameImpl() const override { return "KMeans"; }

  int getNumFeatures() const { return numFeatures; }
  int getNumCentroids() const { return numCentroids; }
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  std::shared_ptr<TileTensor> centroids;
  int centroidsDimension = 1;
  int numFeatures = 0;
  int numCentroids = 0;
};

/// The I/O encoder of KMeans: inputs as the base encodes them; after
/// decryption, the distances [1, numCentroids, batch] become the index of
/// the nearest centroid of every sample, [1, batch], as KMeansPlain
/// predicts.
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  explicit KMeansIoEncoderImpl(const HeContext& he);
  explicit KMeansIoEncoderImpl(const HeModel& model);
  ~KMeansIoEncoderImpl() override;

  Tensors postprocess(const Tensors& outputs) const override;
  std::string getClassNameImpl() const override
  {
    return "KMeansIoEncoderImpl";
  }
};

} // namespace tilecrypt

#endif
