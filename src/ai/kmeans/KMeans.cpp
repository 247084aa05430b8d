/*
 * Runs k-means prediction on encrypted or encoded samples and decodes its result. init packs
 * KMeansPlain's centroids into a tile tensor duplicated over the batch dimension (encrypted in
 * encrypted mode, only encoded otherwise) and sets the input and output tensor metadata;
 * predictImpl turns the packed samples into squared distances to every centroid;
 * KMeansIoEncoderImpl::postprocess turns the decrypted distances into nearest-centroid indices.
 * The model and its encoder are registered for loading by class name, and saveModelImpl and
 * loadModelImpl write and read the two counts and then the centroid tensor.
 */
#include "ai/kmeans/KMeans.h"

#include <stdexcept>

#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

// Each loader constructs an empty object on the context and reads the body after the already-read
// header.
const bool kmeansRegistered = Saveable::internalRegisterSaveable(
  "KMeans",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<KMeans>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

const bool kmeansIoEncoderRegistered = Saveable::internalRegisterSaveable(
  "KMeansIoEncoderImpl",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<KMeansIoEncoderImpl>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

KMeans::KMeans() = default;

KMeans::KMeans(const HeContext& he) : HeModel(he) {}

KMeans::~KMeans() = default;

void KMeans::resetModelImpl()
{
  centroids.reset();
  numFeatures = 0;
  numCentroids = 0;
}

std::vector<ModelMode> KMeans::getModelModes(const PlainModel& plain) const
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = batchDimension;
  m.outputsBatchDim = batchDimension;
  return {m};
}

void KMeans::validateTileLayout(const TTShape& layout) const
{
  if (layout.getNumDims() != 3)
    throw std::invalid_argument(
      "A 3-dimensional shape is expected, while the received shape has " +
      std::to_string(layout.getNumDims()) + " dimensions.");
  // Every dimension of the layout must be incomplete.
  if (!layout.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

void KMeans::init(const PlainModel& plain,
                  const HeProfile& prof,
                  const DTensors& extraInputs)
{
  always_assert(getProfile().getLazyMode() == NONE);
  // Throws std::bad_cast unless plain is a KMeansPlain.
  const auto& km = dynamic_cast<const KMeansPlain&>(plain);
  validateTileLayout(prof.getTileLayout());
  numFeatures = km.getNumFeatures();
  numCentroids = km.getNumCentroids();
  // Duplicating the batch dimension lines the [features, centroids, 1] centroids up with every
  // sample slot of the packed input.
  const TTShape shape = prof.getTileLayout().getWithDuplicatedDim(batchDimension);
  const TTEncoder enc(getHeContext(), NONE);
  if (getIsEncryptedMode()) {
    auto c = std::make_shared<CTileTensor>(getHeContext());
    enc.encodeEncrypt(*c, shape, km.getCentroids(), getBaseChainIndex());
    centroids = c;
  } else {
    auto c = std::make_shared<PTileTensor>(getHeContext());
    enc.encode(*c, shape, km.getCentroids(), getBaseChainIndex());
    centroids = c;
  }
  always_assert(inputsHeTensorMetadata.size() == 1);
  HeTensorMetadata& in = inputsHeTensorMetadata[0];
  // Tile dimension 0 holds original dimension 1 (features) and tile dimension 2 holds original
  // dimension 0 (batch), so a [batch, features] input packs as [features, *, batch].
  in.tensorDimensionMapping = TensorDimensionMapping(
    std::vector<std::optional<int>>{1, std::nullopt, 0});
  in.ttShape.validateDimExists(centroidsDimension);
  // Size 1 and fully duplicated means each sample is repeated across every centroid slot, so the
  // subtraction pairs it with each centroid.
  in.ttShape.getDim(centroidsDimension).setOriginalSize(1, false);
  in.ttShape.getDim(centroidsDimension).setFullyDuplicated();
  // The distances: [1, numCentroids, batch] packed, [batch, numCentroids]
  // in the clear before the encoder picks the nearest.
  HeTensorMetadata& out = outputsHeTensorMetadata.at(0);
  out.plainTensorMetadata = PlainTensorMetadata({-1, numCentroids}, true, 0);
  out.tensorDimensionMapping = TensorDimensionMapping(
    std::vector<std::optional<int>>{std::nullopt, 1, 0});
  out.ttShape = prof.getTileLayout();
  out.populateSimpleTtShape();
  out.setBatchDimByPackedDim(batchDimension);
}

std::map<int, int> KMeans::getUsedTiles() const
{
  validateInit();
  // One entry, keyed by the centroid tensor's chain index.
  return {{centroids->getChainIndex(), centroids->getNumUsedTiles()}};
}

HeModel::CTensors KMeans::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  // Works on a copy, so the caller's input tensor is left unchanged.
  auto x = std::make_shared<CTileTensor>(*inputs[0]);
  // The sign of the difference does not matter since it is squared next; a sample (1, 2) against
  // centroid (4, 6) gives 3 and 4, then 9 and 16, then a distance of 25.
  centroids->subFrom(*x);
  x->square();
  x->sumOverDim(featuresDimension);
  return {x};
}

std::shared_ptr<PlainModel> KMeans::getPlainModel() const
{
  return std::make_shared<KMeansPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> KMeans::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<KMeansIoEncoderImpl>(*this);
}

void KMeans::saveModelImpl(std::ostream& out) const
{
  validateInit();
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeDimInt(out, numCentroids);
  centroids->save(out);
}

void KMeans::loadModelImpl(std::istream& in)
{
  // Everything is read into locals first, so a failed read of the tensor leaves the current
  // members unchanged.
  const int f = BinIoUtils::readDimInt(in);
  const int c = BinIoUtils::readDimInt(in);
  std::shared_ptr<TileTensor> t =
    Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in, "TileTensor");
  numFeatures = f;
  numCentroids = c;
  centroids = t;
}

// ---------------------------------------------------------------------------
// I/O encoder

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeContext& he)
  : ModelIoEncoderImpl(he)
{
}

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeModel& model)
  : ModelIoEncoderImpl(model)
{
}

KMeansIoEncoderImpl::~KMeansIoEncoderImpl() = default;

ModelIoEncoderImpl::Tensors KMeansIoEncoderImpl::postprocess(
  const Tensors& outputs) const
{
  // A copy of the decrypted distances, reshaped in place below.
  DoubleTensor d = *outputs.at(0);
  if (d.order() != 3 || d.getDimSize(0) != 1)
    throw std::invalid_argument(
      "KMeansIoEncoderImpl expects distances of shape [1, centroids, batch], "
      "received " +
      d.getShapeAsString());
  const int batch = d.getDimSize(2);
  // The minimum over dimension 1 picks, per sample, the index of the nearest centroid, and the
  // reshape turns that into [1, batch].
  d.argMinOverDim(1);
  d.reshape({1, batch}, false, true);
  return {std::make_shared<DoubleTensor>(d)};
}

} // namespace tilecrypt
