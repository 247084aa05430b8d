/*
 * Implements the parts that all encrypted layers share. These are construction and copying, and
 * the common init step that copies each input's tile shape, chain index and layout from the
 * feeding nodes' output metadata. They also cover graph wiring, encoding shapes and chain-index
 * adjustment for automatic bootstrapping. The rest builds encoded or encrypted weights, decodes
 * them back into plain tensors and counts used tiles. buildWeight and most getters call
 * validateInit, so initCommonInfo must run first.
 */
#include "ai/nn/layers/he/HeLayer.h"

#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/PlainTensorMetadata.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Graph.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

#include <sys/stat.h>

namespace tilecrypt {

HeLayer::HeLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex,
                 const std::vector<std::string>& weightNames)
  : Layer(nnContext, layerIndex),
    he(he),
    weightTensors(weightNames.size()),
    weightNames(weightNames)
{
}

HeLayer::HeLayer(const HeLayer& other)
  : Layer(other),
    he(other.he),
    inputTtShapes(other.inputTtShapes),
    inputChainIndexes(other.inputChainIndexes),
    inputLayouts(other.inputLayouts),
    inputShapes(other.inputShapes),
    weightTensors(other.weightNames.size()),
    weightNames(other.weightNames),
    outputLayout(other.outputLayout)
{
}

HeLayer::~HeLayer() = default;

const HeProfile& HeLayer::getProfile() const
{
  return nnContext.getNeuralNet().getProfile();
}

void HeLayer::loadWeightsFromPlain(const TcNode&)
{
  markInitWeights();
}

void HeLayer::removeConfidentialInfo()
{
  validateInit();
}

void HeLayer::initCommonInfo(const TcNode& layerSpec, bool calcOutputLayout)
{
  markInit();
  name = layerSpec.name;
  // A node that does not start per-feature scales must not ask for their propagation.
  if (!layerSpec.initiatesPerFeatureScales())
    always_assert(layerSpec.perFeatureScalesPropagation == NO_PROPAGATION);
  // A node that neither starts, propagates nor absorbs per-feature scales must carry no
  // per-feature scale factors.
  if (!layerSpec.initiatesPerFeatureScales() &&
      !layerSpec.propagatesPerFeatureScales() &&
      !layerSpec.absorbsPerFeatureScales()) {
    always_assert(layerSpec.inputPerFeatureScaleFactors.empty());
    always_assert(layerSpec.outputPerFeatureScaleFactors.empty());
  }
  inputShapes = layerSpec.inputShapes;
  inputTtShapes.clear();
  inputChainIndexes.clear();
  inputLayouts.clear();
  const TcNode& node = getTcNode();
  // Input metadata comes from the output metadata of each feeding node, in input order.
  for (const TcNode* in : node.inputNodes) {
    inputTtShapes.push_back(in->outputMetadata.ttShape);
    inputChainIndexes.push_back(
      validateInputChainIndex(in->outputMetadata.chainIndex));
    inputLayouts.push_back(in->outputMetadata.tensorDimensionMapping);
  }
  // An input node has no feeding node, so its own output metadata stands for its input.
  if (node.getType() == INPUT_NODE) {
    inputTtShapes = {node.outputMetadata.ttShape};
    inputChainIndexes = {node.outputMetadata.chainIndex};
    inputLayouts = {node.outputMetadata.tensorDimensionMapping};
  }
  // The layouts are validated before the output layout is computed, since calculateOutputLayout
  // reads inputLayouts.
  validateInputLayouts(layerSpec);
  if (calcOutputLayout)
    outputLayout = calculateOutputLayout(layerSpec);
}

void HeLayer::initGraphInfo(int nodeIndex,
                            const Graph& graph,
                            const std::vector<std::shared_ptr<HeLayer>>& layers)
{
  graphNodeIndex = nodeIndex;
  inputLayers.clear();
  const std::vector<int> inbound = graph.getInboundNodes(nodeIndex);
  inputLayers.reserve(inbound.size());
  // inbound holds indexes into layers, so layers must be ordered by graph node index.
  for (int i : inbound)
    inputLayers.push_back(layers[i]);
}

std::vector<TensorDimensionMapping> HeLayer::getInputLayouts() const
{
  validateInit();
  return inputLayouts;
}

TensorDimensionMapping HeLayer::getOutputLayout() const
{
  validateInit();
  return outputLayout;
}

const TTShape& HeLayer::getOutputShape() const
{
  return getTcNode().outputMetadata.ttShape;
}

TTShape HeLayer::getInputShapeForEncoding(int inputIndex) const
{
  validateInit();
  const NnDataShape& plain = inputShapes.at(inputIndex);
  std::vector<int> sizes = plain.getDimSizes();
  if (sizes.at(0) == 0)
    sizes[0] = -1;
  PlainTensorMetadata metadata(sizes, plain.getChannelsLast(), 0);
  return inputLayouts.at(inputIndex)
    .buildSimpleTtShape(metadata, inputTtShapes.at(inputIndex));
}

void HeLayer::handleIncompleteInputShapes()
{
  validateInit();
  for (size_t i = 0; i < inputShapes.size(); ++i) {
    // Only the first node may have an input whose dimensions are all incomplete, and that shape is
    // replaced by the one built for encoding.
    if (!inputTtShapes.at(i).areAllDimsIncomplete())
      continue;
    always_assert(getTcNode().isFirstNode());
    inputTtShapes[i] = getInputShapeForEncoding(static_cast<int>(i));
  }
}

int HeLayer::getAdjustedWeightCi(int chainIndex, bool multiplied) const
{
  if (!he.getAutomaticBootstrapping())
    return chainIndex;
  const int m = he.getMinChainIndexForBootstrapping();
  const int a = he.getChainIndexAfterBootstrapping();
  // A step that does not raise the index would never end the loop below.
  if (a <= m)
    throw std::runtime_error(
      "HeLayer::getAdjustedWeightCi: the chain index after bootstrapping (" +
      std::to_string(a) +
      ") must be above the minimal chain index for bootstrapping (" +
      std::to_string(m) + ")");
  int c = chainIndex;
  // Each step adds a - m. For example, with m = 2 and a = 10, chain index 1 becomes 9, while chain
  // index 2 becomes 10 when multiplied and stays 2 otherwise.
  while (c < m || (c == m && multiplied))
    c += a - m;
  return c;
}

std::shared_ptr<TTEncoder> HeLayer::getEncoder() const
{
  validateInit();
  // A new encoder is made on each call, using the profile's lazy mode.
  return std::make_shared<TTEncoder>(he, getProfile().getLazyMode());
}

int HeLayer::getMultipliedWeightCiForInput0(bool cleared) const
{
  // Only the input's own -1 means "any": an input at chain index 0 that is
  // cleared first is bootstrapped before the clear, and its weight follows.
  const int in = inputChainIndexes.at(0);
  if (in < 0)
    return in;
  // For example, an input at chain index 5 that is cleared gives a weight at 4 before adjustment.
  return getAdjustedWeightCi(cleared ? in - 1 : in, true);
}

std::shared_ptr<TileTensor> HeLayer::buildWeight(const TTShape& shape,
                                                 const DoubleTensor& values,
                                                 int chainIndex,
                                                 int weightIndex) const
{
  validateInit();
  std::shared_ptr<TTEncoder> encoder = getEncoder();
  std::string lazyFile;
  if (getProfile().getLazyMode() == LAZY_LOADING) {
    lazyFile = getWeightLazyLoadFile(weightIndex);
    // The file holds the model's weights: create it owner-only, so that the
    // tensor's own save (which keeps an existing file's permissions)
    // writes into an owner-only file.
    if (!he.getTraits().getIsDebugEmpty())
      FileUtils::writeFileAtomically(lazyFile, S_IRUSR | S_IWUSR,
                                     [](std::ostream&) {
                                       return std::streamoff(0);
                                     });
  }
  // Nodes with encrypted parameters get ciphertext weights and all others get plaintext-encoded
  // ones. Both use the given chain index and the same lazy file, which is empty outside lazy
  // loading.
  if (getTcNode().isEncryptedParameters()) {
    auto res = std::make_shared<CTileTensor>(he);
    res->setLazyLoadFile(lazyFile);
    encoder->encodeEncrypt(*res, shape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(he);
  res->setLazyLoadFile(lazyFile);
  encoder->encode(*res, shape, values, chainIndex);
  return res;
}

void HeLayer::decryptDecode(TcNode& dst) const
{
  const size_t numWeights = weightTensors.size();
  const std::string detail = getTypeAndNameAsString();
  always_assert_msg(dst.getWeightNames().size() == numWeights, detail);
  // A weight that is absent (a layer without bias) needs no layout or scale.
  for (size_t i = 0; i < numWeights; ++i) {
    if (weightTensors[i] == nullptr)
      continue;
    always_assert_msg(i < weightLayouts.size(), detail);
    always_assert_msg(i < weightScales.size(), detail);
    // Each weight is decoded through its own layout and scale, and dst's weight shape is set to
    // the shape of the result.
    DoubleTensor t = TensorCircuitUtils::extractLogicalTensor(
      *weightTensors[i], weightLayouts[i], weightScales[i]);
    dst.setPlainWeightShape(static_cast<int>(i), t.getShape());
    dst.setPlainWeight(static_cast<int>(i), t);
  }
}

std::map<int, int> HeLayer::getUsedTiles() const
{
  validateInit();
  validateInitWeights();
  std::map<int, int> counts;
  // Used tiles are summed per chain index over all present weights; absent weights add nothing.
  for (const auto& w : weightTensors)
    addUsedTilesCount(counts, w);
  return counts;
}

void HeLayer::addUsedTilesCount(
  std::map<int, int>& counts,
  const std::shared_ptr<const TileTensor>& tensor) const
{
  if (tensor == nullptr)
    return;
  counts[tensor->getChainIndex()] += tensor->getNumUsedTiles();
}

} // namespace tilecrypt
