/*
 * Holds fixed k-means centroids in the clear and assigns each sample its nearest one. doInit takes
 * one of two paths: without streams it draws random centroids with sizes from the
 * hyper-parameters; with one CSV stream it reads the matrix, refuses non-finite values and stores
 * it transposed. setCentroids does the same from an in-memory matrix. predictImpl checks the input
 * shape and calls findClosest for every row.
 */
#include "ai/kmeans/KMeansPlain.h"

#include <cmath>
#include <stdexcept>

#include "ai/kmeans/KMeans.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace tilecrypt {

namespace {

// Registration lets PlainModel create a KMeansPlain from the name "KMeansPlain".
bool kmeansPlainRegistered = PlainModel::registerModelType(
  "KMeansPlain", [] { return std::make_shared<KMeansPlain>(); });

} // namespace

KMeansPlain::KMeansPlain() = default;

KMeansPlain::~KMeansPlain() = default;

void KMeansPlain::doInit(const PlainModelHyperParams& hyperParams,
                         const Streams& streams,
                         const std::vector<std::string>& formats)
{
  always_assert(!hyperParams.trainable);
  if (streams.empty()) {
    // Random initialisation needs both sizes positive and the initRandomWeights flag set.
    always_assert(hyperParams.numberOfFeatures > 0);
    always_assert(hyperParams.numCenters > 0);
    always_assert(hyperParams.initRandomWeights);
    numCentroids = hyperParams.numCenters;
    numFeatures = hyperParams.numberOfFeatures;
    initRandomWeights(hyperParams.minRandValue, hyperParams.maxRandValue,
                      hyperParams.sparseRate);
    return;
  }
  if (streams.size() > 1)
    throw std::runtime_error(
      "KMeans initialization takes no more than one file/stream, " +
      std::to_string(streams.size()) + " were given");
  const std::string ext = FileUtils::extractExtension(formats.at(0));
  if (ext != CSV_EXTENSION)
    throw std::runtime_error(
      "KMeans initialization: expecting CSV file/stream, " + ext + " given");
  always_assert(streams.size() == 1);
  // With a file both sizes must be left at -1, because they are taken from the CSV matrix.
  always_assert(hyperParams.numberOfFeatures == -1);
  always_assert(hyperParams.numCenters == -1);
  always_assert(!hyperParams.initRandomWeights);
  const DoubleTensor c =
    TextIoUtils::readMatrixFromCsvStream(*streams[0], false);
  // Checked before storeTransposed, so a matrix with NaN or infinite values never replaces the
  // current centroids.
  for (int i = 0; i < c.size(); ++i)
    if (!std::isfinite(c.data()[i]))
      throw std::runtime_error("KMeans initialization: the centroids hold a "
                               "value that is not a finite number");
  storeTransposed(c);
}

void KMeansPlain::storeTransposed(const DoubleTensor& c)
{
  // For example, 3 centroids of 2 features: [3, 2] transposes to [2, 3], then gains a trailing 1
  // to become [2, 3, 1], giving numFeatures 2 and numCentroids 3.
  DoubleTensor t = c;
  t.transpose(0, 1);
  t.addDim(2, 1);
  numFeatures = t.getDimSize(0);
  numCentroids = t.getDimSize(1);
  centroids = std::move(t);
}

void KMeansPlain::setCentroids(const DoubleTensor& c)
{
  always_assert(c.order() == 2);
  for (int i = 0; i < c.size(); ++i)
    if (!std::isfinite(c.data()[i]))
      throw std::invalid_argument("KMeansPlain: the centroids hold a value "
                                  "that is not a finite number");
  // Runs the common initialisation with default hyper-parameters only the first time, so
  // validateInit passes for a model built this way.
  if (!isInitialized())
    initCommon(PlainModelHyperParams());
  storeTransposed(c);
}

void KMeansPlain::initRandomWeights(double minRandValue,
                                    double maxRandValue,
                                    double sparseRate)
{
  // Same [numFeatures, numCentroids, 1] layout as storeTransposed, so findClosest and KMeans read
  // both alike.
  centroids = DoubleTensor(std::vector<int>{numFeatures, numCentroids, 1});
  centroids.initRandom(minRandValue, maxRandValue, sparseRate);
}

std::pair<int, double> KMeansPlain::findClosest(const DoubleTensor& inputs,
                                                int i) const
{
  // numCentroids is -1 before any initialisation, which lands here.
  if (numCentroids < 1)
    return {-1, 0.0};
  int best = 0;
  double bestDist = 0;
  for (int j = 0; j < numCentroids; ++j) {
    double dist = 0;
    for (int k = 0; k < numFeatures; ++k) {
      const double diff = centroids.at(k, j, 0) - inputs.at(i, k);
      dist += diff * diff;
    }
    // j == 0 seeds the best distance, and the strict < keeps the earlier index on ties; distances
    // 4, 2, 2 give index 1.
    if (j == 0 || dist < bestDist) {
      best = j;
      bestDist = dist;
    }
  }
  return {best, bestDist};
}

PlainModel::Tensors KMeansPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  if (x.order() != 2)
    throw std::invalid_argument(
      "KMeansPlain expects a two dimension input tensor. Received tensor "
      "with shape " +
      x.getShapeAsString());
  // Rows must have exactly as many columns as the centroids have features.
  if (x.getDimSize(1) != numFeatures)
    throw std::invalid_argument("KMeansPlain expects inputs of shape [batch," +
                                std::to_string(numFeatures) +
                                "]Received tensor with shape " +
                                x.getShapeAsString());
  const int batch = x.getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, batch});
  // The centroid index is stored as a double in row 0 of the [1, batch] result.
  for (int i = 0; i < batch; ++i)
    res->at(0, i) = findClosest(x, i).first;
  return {res};
}

std::vector<PlainTensorMetadata> KMeansPlain::getInputsPlainTensorMetadata()
  const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

std::shared_ptr<HeModel> KMeansPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<KMeans>(he);
}

void KMeansPlain::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "KMeansPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << numCentroids << " centroids with " << numFeatures << " features:"
      << std::endl;
  centroids.debugPrint("", VERBOSITY_REGULAR, out);
  out << std::endl;
  out << "Expecting input of shape [batch," << numFeatures << "]" << std::endl;
  out << "Returning output of shape [1,batch], where the i'th element is the "
         "index of the closest centroid of the i'th sample"
      << std::endl;
  out.flush();
}

} // namespace tilecrypt
