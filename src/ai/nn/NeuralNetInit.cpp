// Initialisation of the encrypted network from a plain network and a
// profile, its layouts and the modes it offers the profile optimizer.

#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "ai/nn/NestedFailure.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/StepAlignChainIndexes.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"

namespace tilecrypt {

// Builds the encrypted network from a plain one. The plain circuit and options are copied, the
// copy is pointed at this network's own options and reshaped for the mode, and the builder then
// simulates a plan. If no plan is found, the network is marked uninitialised and the method
// returns without throwing. Otherwise scales and chain indexes are assigned, then layers are built
// and initialised, and finally the metadata is filled and confidential info is removed. Phase 1
// needs the planned input node; phase 2 needs the constructed layers.
void NeuralNet::init(const PlainModel& plain,
                     const HeProfile& prof,
                     const DTensors&)
{
  const std::string modeName = getMode().name;
  // Training is refused for every mode except the transformer mode.
  if (isFitMode() && modeName != ModelMode::TRANSFORMER_MODE)
    throw std::runtime_error(
      "Neural network training currently supported only in transformer mode. "
      "Set hyper-param modelSubclass to 'bert'");
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  neuralNetContext = nnPlain.getNeuralNetContext();
  tensorCircuit = nnPlain.getTensorCircuit();
  tensorCircuit.copyPlainWeights(nnPlain.getTensorCircuit());
  tensorCircuit.config.isEncryptedMode = getIsEncryptedMode();
  tensorCircuit.config.mode = modeName;
  // The circuit is pointed at this network's own copy of the options, not at the plain network's
  // copy.
  tensorCircuit.setNeuralNetConfig(&neuralNetContext.config);
  NeuralNetArch::alignToMode(modeName, tensorCircuit);
  tensorCircuit.validateLegalSimpleCircuit();
  // Training needs a gradient at every node.
  if (isFitMode())
    tensorCircuit.validateAllNodesLeadToOutput();
  neuralNetContext.setTensorCircuit(&tensorCircuit);
  if (modeName == ModelMode::TRANSFORMER_MODE &&
      tilecryptInternalFlags().multiTcNodeActivationCompression)
    TransformerCircuitSemantics(tensorCircuit, 1).run();
  neuralNetContext.setNeuralNet(this);
  NeuralNetBuilder::markInterleavedNodes(tensorCircuit, modeName);
  // Extra low memory is accepted only together with lazy encoding.
  if (prof.getLazyMode() != LAZY_ENCODING &&
      neuralNetContext.config.extraLowMemory)
    throw std::runtime_error(
      "Extra low memory only supported for lazy encoding");
  const TTShape& tileLayout = prof.getTileLayout();
  if (!tileLayout.areAllDimsIncomplete())
    tileLayout.reportError("Tile layout should have incomplete dims", -1);
  inputLayerIndex = tensorCircuit.getInputNodeIndex();
  leadingFirstLayerIndex = tensorCircuit.getLeadingFirstNodeIndex();
  lastLayerIndex = tensorCircuit.getLastNodeIndex();

  bool planned = false;
  runWithNestedFailure("Neural network internal simulation failed", [&] {
    NeuralNetBuilder builder(*this, tensorCircuit, tileLayout);
    planned = builder.deduceInfo();
  });
  // An unplannable profile leaves the network uninitialised, but the HE context is still attached
  // to the circuit.
  if (!planned) {
    tensorCircuit.setHeContext(getHeContext());
    markNotInit();
    return;
  }
  initHeTensorMetadataPhase1();
  tensorCircuit.setHeContext(getHeContext());
  // Both steps are only constructed here; the assertion below checks the chain-index alignment
  // they leave on the input node.
  StepScaleHandling scales(tensorCircuit);
  StepAlignChainIndexes align(getHeContext(), neuralNetContext, tensorCircuit,
                              modeName, getBaseChainIndex());
  // The input node must sit at the base chain index, the same index that fitForwardPass gives the
  // samples.
  always_assert(tensorCircuit.getNode(inputLayerIndex).outputMetadata
                  .chainIndex == getBaseChainIndex());
  // Lazy loading needs its directory prepared, except with a debug-empty context.
  if (prof.getLazyMode() == LAZY_LOADING &&
      !getHeContext().getTraits().getIsDebugEmpty())
    prepareLazyLoadDir();
  layers = constructLayers(getHeContext(), neuralNetContext, tensorCircuit);
  initLayers();
  initHeTensorMetadataPhase2();
  StepClearConfidentialInfo().apply(tensorCircuit);
  removeConfidentialInfo();
}

// Initialises each layer from its node and then gives it its graph position. When spreading over
// GPUs, each node is first placed on the device chosen by gpuOfNode.
void NeuralNet::initLayers()
{
  const HeContext& he = getHeContext();
  const bool spreading = isSpreadingOverGpus();
  // The default device is restored on every exit, a failing layer included.
  std::optional<DefaultDeviceGuard> deviceGuard;
  if (spreading)
    deviceGuard.emplace(he);
  const int n = tensorCircuit.getNumNodes();
  for (int i = 0; i < n; ++i) {
    if (spreading)
      const_cast<HeContext&>(he).setDefaultDevice(DEVICE_GPU, gpuOfNode(i, n),
                                                  false);
    const std::shared_ptr<HeLayer>& layer = layers.at(i);
    runWithNestedFailure("Neural network initialization of " +
                           layer->getTypeAndNameAsString() + " layer failed",
                         [&] {
                           layer->init(tensorCircuit.getNode(i));
                           layer->initGraphInfo(i, tensorCircuit.getGraph(),
                                                layers);
                         });
  }
}

// A missing directory is created with owner-only permissions. An existing path must be a
// directory, and only files matching the weight-file pattern are deleted. Matches are collected
// first and removed after the scan, so the directory is not changed while it is being iterated.
void NeuralNet::prepareLazyLoadDir() const
{
  namespace fs = std::filesystem;
  const fs::path dir(getProfile().getLazyLoadDir());
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    // replace sets exactly owner read, write and execute, dropping any group or other bits left by
    // the umask.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return;
  }
  if (!fs::is_directory(dir))
    throw std::runtime_error("The lazy-load path " + dir.string() +
                             " is not a directory");
  // Only this network's weight files go; whatever else is there stays.
  static const std::regex weightFile("layer_id_[0-9]+_weight_id_[0-9]+");
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() &&
        std::regex_match(entry.path().filename().string(), weightFile))
      stale.push_back(entry.path());
  for (const fs::path& p : stale)
    fs::remove(p);
}

// Copies the planned input node's layout and tile shape into the first input's metadata and
// derives its plain sizes. In training, the second input (the labels) gets the mapping {none, 1,
// 0}: packed dim 0 holds no original dim, packed dim 1 holds original dim 1, and packed dim 2
// holds the batch.
void NeuralNet::initHeTensorMetadataPhase1()
{
  always_assert(inputsHeTensorMetadata.size() ==
                static_cast<size_t>(isFitMode() ? 2 : 1));
  const TcNode& input = tensorCircuit.getNode(inputLayerIndex);
  inputsHeTensorMetadata[0].tensorDimensionMapping =
    input.outputMetadata.tensorDimensionMapping;
  inputsHeTensorMetadata[0].ttShape = input.outputMetadata.ttShape;
  inputsHeTensorMetadata[0].fillPlainFromOrigSizes();
  if (isFitMode()) {
    inputsHeTensorMetadata[1].tensorDimensionMapping =
      TensorDimensionMapping({std::nullopt, 1, 0});
    inputsHeTensorMetadata[1].fillOrigSizesFromPlain();
  }
}

// Runs after the layers exist. The input scale is the input node's first input scale factor. The
// tile shape is replaced with the leading first layer's encoding shape, so the plain sizes are
// recomputed. Training sets no output metadata.
void NeuralNet::initHeTensorMetadataPhase2()
{
  const TcNode& input = tensorCircuit.getNode(inputLayerIndex);
  always_assert(!input.getInputScaleFactors().empty());
  inputScale = input.getInputScaleFactors().at(0);
  outputScale =
    tensorCircuit.getNode(lastLayerIndex).outputMetadata.scaleFactor;
  inputsHeTensorMetadata[0].scaleFactor = inputScale;
  inputsHeTensorMetadata[0].ttShape =
    layers.at(leadingFirstLayerIndex)->getInputShapeForEncoding(0);
  inputsHeTensorMetadata[0].fillPlainFromOrigSizes();
  if (isFitMode())
    return;
  always_assert(outputsHeTensorMetadata.size() == 1);
  outputsHeTensorMetadata[0].tensorDimensionMapping =
    layers.at(lastLayerIndex)->getOutputLayout();
  outputsHeTensorMetadata[0].scaleFactor = outputScale;
}

// ---- Layouts -----------------------------------------------------------------

TensorDimensionMapping NeuralNet::getRegularLayout(int tileOrder,
                                                   const NnDataShape& shape,
                                                   bool)
{
  // Maps packed tile dims to original dims, with the batch (original dim 0) always in the last
  // packed dim. A 4-D shape puts channels, height and width first, in that order. Other orders
  // keep original dims 1..order−1 in sequence; for example, order 3 with tileOrder 5 gives [1, 2,
  // none, none, 0].
  const int order = shape.getOrder();
  if (tileOrder < order) {
    std::ostringstream s;
    shape.debugPrint("", VERBOSITY_REGULAR, s);
    throw std::runtime_error("Cannot pack input shape " + s.str() +
                             " into a tile with " + std::to_string(tileOrder) +
                             " dimensions");
  }
  std::vector<std::optional<int>> packed(tileOrder);
  if (order == 4) {
    packed[0] = shape.getChannelsDim();
    packed[1] = shape.getHeightDim();
    packed[2] = shape.getWidthDim();
  } else {
    for (int i = 1; i < order; ++i)
      packed[i - 1] = i;
  }
  packed[tileOrder - 1] = 0;
  return TensorDimensionMapping(packed);
}

TensorDimensionMapping NeuralNet::getConvInternalStrideFlatteningLayout(
  int tileDims,
  const NnDataShape& shape)
{
  // Height, then channels, then width, with the batch last; with 5 tile dims, packed dim 3 holds
  // no original dim.
  always_assert(shape.getOrder() == 4);
  always_assert(tileDims == 4 || tileDims == 5);
  std::vector<std::optional<int>> packed(tileDims);
  packed[0] = shape.getHeightDim();
  packed[1] = shape.getChannelsDim();
  packed[2] = shape.getWidthDim();
  packed[tileDims - 1] = 0;
  return TensorDimensionMapping(packed);
}

TensorDimensionMapping NeuralNet::getTransformerMapping()
{
  // With the split-dims flag a general original-to-packed map is used; otherwise packed [2, 1, 0]
  // reverses the three dims.
  if (tilecryptInternalFlags().transformerUseSplitDims)
    return TensorDimensionMapping::createOriginalToPackedGeneral(
      {{}, {1}, {2, 0}}, 3);
  return TensorDimensionMapping({2, 1, 0});
}

// The mode name picks the layout builder; any name not listed throws.
TensorDimensionMapping NeuralNet::getInputLayout() const
{
  validateInit();
  const NnDataShape& s =
    tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  const bool channelsLast = neuralNetContext.config.channelsLast;
  const ModelMode& m = getMode();
  if (m.name == ModelMode::TRANSFORMER_MODE)
    return getTransformerMapping();
  if (m.name == NeuralNetModes::convImageToCol)
    return channelsLast
             ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
             : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  if (m.name == NeuralNetModes::getConvInternalStrideFlatteningName(m.tileDims))
    return getConvInternalStrideFlatteningLayout(m.tileDims, s);
  if (m.name == NeuralNetModes::getRegularName(m.tileDims) ||
      m.name == NeuralNetModes::getConvInterExtSizePlanName(m.tileDims) ||
      m.name == NeuralNetModes::getConvInternalStrideName(m.tileDims))
    return getRegularLayout(m.tileDims, s, channelsLast);
  throw std::runtime_error("Unknown or unsupported NN mode " + m.name);
}

ModelMode NeuralNet::buildMode(int tileOrder,
                               const std::string& name,
                               const TensorDimensionMapping& mapping)
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileOrder;
  m.minNumSlots = -1;
  // The batch dim is the packed dim holding original dim 0. If no packed dim holds it,
  // inputsBatchDim keeps its default; a batch split over several dims fails the assertion.
  const std::vector<int> dims = mapping.origToPackedDims(0);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    m.inputsBatchDim = dims[0];
  }
  return m;
}

// The result is the largest minimum tile order over all nodes, taken after aligning a copy of the
// circuit to the mode; an empty circuit gives −1.
int NeuralNet::getMinApplicableTileOrder(const TensorCircuit& tc,
                                         const std::string& name)
{
  TensorCircuit copy = tc;
  NeuralNetArch::alignToMode(name, copy);
  NeuralNetBuilder::markInterleavedNodes(copy, name);
  int res = -1;
  for (int i = 0; i < copy.getNumNodes(); ++i)
    res = std::max(res, copy.getNode(i).getMinApplicableTileOrder());
  return res;
}

// Lists the modes offered for the profile. A 'bert' subclass yields only the transformer mode, and
// any other non-empty subclass throws. Otherwise the regular mode is always offered, followed by
// each conv mode whose architecture test passes. Conv internal stride also needs the
// allowConvInternalStride option, and image-to-column is offered only when its minimum tile order
// is exactly 3, matching its fixed three-dim layout.
std::vector<ModelMode> NeuralNet::getModelModes(const PlainModel& plain) const
{
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  const TensorCircuit& tc = nnPlain.getTensorCircuit();
  tc.validateLegalSimpleCircuit();
  const NnDataShape& s = tc.getNode(tc.getInputNodeIndex()).inputShapes.at(0);
  const bool channelsLast = nnPlain.getNeuralNetConfig().channelsLast;
  const std::string& subclass = plain.getHyperParams().modelSubclass;
  if (!subclass.empty()) {
    if (subclass != "bert")
      throw std::invalid_argument("Unrecognized NN subclass: " + subclass);
    return {buildMode(ModelMode::TRANSFORMER_ORDER, ModelMode::TRANSFORMER_MODE,
                      getTransformerMapping())};
  }
  std::vector<ModelMode> res;
  {
    const int n = getMinApplicableTileOrder(tc, NeuralNetModes::regular);
    res.push_back(buildMode(n, NeuralNetModes::getRegularName(n),
                            getRegularLayout(n, s, channelsLast)));
  }
  if (NeuralNetArch::isConvInterExtSizePlanModeApplicable(tc)) {
    const int n =
      getMinApplicableTileOrder(tc, NeuralNetModes::convInterExtSizePlan);
    res.push_back(buildMode(n, NeuralNetModes::getConvInterExtSizePlanName(n),
                            getRegularLayout(n, s, channelsLast)));
  }
  if (NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(tc)) {
    const int n = getMinApplicableTileOrder(
      tc, NeuralNetModes::convInternalStrideFlattening);
    res.push_back(
      buildMode(n, NeuralNetModes::getConvInternalStrideFlatteningName(n),
                getConvInternalStrideFlatteningLayout(n, s)));
  }
  if (nnPlain.getNeuralNetConfig().allowConvInternalStride &&
      NeuralNetArch::isConvInternalStrideModeApplicable(tc)) {
    const int n =
      getMinApplicableTileOrder(tc, NeuralNetModes::convInternalStride);
    res.push_back(buildMode(n, NeuralNetModes::getConvInternalStrideName(n),
                            getRegularLayout(n, s, channelsLast)));
  }
  if (NeuralNetArch::isConvImageToColModeApplicable(tc) &&
      getMinApplicableTileOrder(tc, NeuralNetModes::convImageToCol) == 3)
    res.push_back(buildMode(
      3, NeuralNetModes::convImageToCol,
      channelsLast
        ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
        : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C));
  always_assert(!res.empty());
  return res;
}

std::shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  auto res = std::make_shared<NeuralNetIoEncoderImpl>(*this);
  // Image-to-column mode gives the encoder a weightless copy of the leading node, which must be a
  // 2-D convolution.
  if (getMode().name == NeuralNetModes::convImageToCol) {
    const TcNode& conv = tensorCircuit.getNode(leadingFirstLayerIndex);
    always_assert(conv.getType() == CONV_2D_NODE);
    res->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(conv));
  }
  return res;
}

} // namespace tilecrypt
