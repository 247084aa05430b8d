#ifndef SRC_AI_KMEANS_KMEANSPLAIN_H
#define SRC_AI_KMEANS_KMEANSPLAIN_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

/// k-means prediction in the clear: a fixed set of centroids (from one CSV
/// stream or file, one centroid per row and no header; from random values;
/// or from setCentroids), each sample assigned the index of its nearest
/// centroid by squared Euclidean distance, the lowest index winning ties.
/// The centroids are kept transposed, [features, centroids, 1], the layout
/// the encrypted KMeans packs. Centroid values that are not finite numbers
/// are refused. No training.
///
/// Not thread-safe for concurrent modification.
class KMeansPlain : public PlainModel
{
public:
  KMeansPlain();
  ~KMeansPlain() override;

  /// Initialises the model from centroids [numCentroids, numFeatures].
  void setCentroids(const DoubleTensor& c);
  void initRandomWeights(double minRandValue,
                         double maxRandValue,
                         double sparseRate);
  /// (index of the nearest centroid, its squared distance) for row i of a
  /// [batch, features] input; index -1 without centroids.
  std::pair<int, double> findClosest(const DoubleTensor& inputs, int i) const;

  const DoubleTensor& getCentroids() const { return centroids; }
  int getNumCentroids() const { return numCentroids; }
  int getNumFeatures() const { return numFeatures; }

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "KMeansPlain"; }
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& formats) override;
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  /// centroids becomes c [centroids, features] transposed, with a trailing
  /// dimension of size 1; the counts follow.
  void storeTransposed(const DoubleTensor& c);

  DoubleTensor centroids;
  int numCentroids = -1;
  int numFeatures = -1;
};

} // namespace tilecrypt

#endif
