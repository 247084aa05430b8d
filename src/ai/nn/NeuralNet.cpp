/*
 * Builds, saves and restores the encrypted network's layers. A static registration lets the
 * Saveable loader create a NeuralNet from the class name. constructLayer maps each circuit node
 * kind to its HeLayer class. Saving writes the indexes, scales, configuration, circuit and layers,
 * and loading reads them back in the same order before it rebuilds the layers from the loaded
 * circuit. It also sums tile usage and memory estimates over the layers, assigns nodes to GPUs and
 * restores a context's default device through DefaultDeviceGuard.
 */
#include "ai/nn/NeuralNet.h"

#include <algorithm>
#include <stdexcept>

#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ConstantOperandLayers.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/layers/he/MatMulBinaryLayer.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/nn/layers/he/ReduceLayer.h"
#include "ai/nn/layers/he/ReshapeLayer.h"
#include "ai/nn/layers/he/SliceLayer.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"

namespace tilecrypt {

namespace {

// The registration runs during static initialisation. The loader creates the network on the
// caller's context and reads everything after the header, which the Saveable code has already
// consumed.
const bool neuralNetRegistered = Saveable::internalRegisterSaveable(
  "NeuralNet",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<NeuralNet>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

template<typename L>
std::shared_ptr<HeLayer> make(const HeContext& he,
                              const NeuralNetContext& nnContext,
                              int index)
{
  return std::make_shared<L>(he, nnContext, index);
}

} // namespace

NeuralNet::NeuralNet() : tensorCircuit(TensorCircuitConfig()) {}

NeuralNet::NeuralNet(const HeContext& he)
  : HeModel(he), tensorCircuit(TensorCircuitConfig())
{
}

NeuralNet::~NeuralNet()
{
  // Layers refer to the context and the circuit: release them first.
  expectedBackwardLayersInGradients.clear();
  expectedForwardLayersOutputs.clear();
  plainModelForDebug.reset();
  layers.clear();
}

std::vector<std::shared_ptr<HeLayer>> NeuralNet::constructLayers(
  const HeContext& he,
  const NeuralNetContext& nnContext,
  const TensorCircuit& tc)
{
  // Passing i as the index ties each layer to its node, so layers[i] always belongs to
  // tc.getNode(i).
  std::vector<std::shared_ptr<HeLayer>> res;
  res.reserve(tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(constructLayer(he, nnContext, tc.getNode(i), i));
  return res;
}

std::shared_ptr<HeLayer> NeuralNet::constructLayer(
  const HeContext& he,
  const NeuralNetContext& nnContext,
  const TcNode& node,
  int index)
{
  switch (node.getType()) {
    case INPUT_NODE:
      return make<InputLayer>(he, nnContext, index);
    case ADD_BINARY_NODE:
      return make<AddBinaryLayer>(he, nnContext, index);
    case ADD_UNARY_NODE:
      return make<AddUnaryLayer>(he, nnContext, index);
    case SUB_BINARY_NODE:
      return make<SubBinaryLayer>(he, nnContext, index);
    case SUB_UNARY_NODE:
      return make<SubUnaryLayer>(he, nnContext, index);
    case MUL_BINARY_NODE:
      return make<MulBinaryLayer>(he, nnContext, index);
    case MUL_UNARY_NODE:
      return make<MulUnaryLayer>(he, nnContext, index);
    case MATMUL_BINARY_NODE:
      return make<MatMulBinaryLayer>(he, nnContext, index);
    case MATMUL_UNARY_NODE:
      return make<MatMulUnaryLayer>(he, nnContext, index);
    case CONCAT_NODE:
      return make<ConcatLayer>(he, nnContext, index);
    case RESHAPE_NODE:
      return make<ReshapeLayer>(he, nnContext, index);
    case FLATTEN_NODE:
      return make<FlattenLayer>(he, nnContext, index);
    case TRANSPOSE_NODE:
      return make<TransposeLayer>(he, nnContext, index);
    case SQUEEZE_NODE:
      return make<SqueezeLayer>(he, nnContext, index);
    case UNSQUEEZE_NODE:
      return make<UnsqueezeLayer>(he, nnContext, index);
    case REDUCE_SUM_NODE:
      return make<ReduceSumLayer>(he, nnContext, index);
    case REDUCE_MEAN_NODE:
      return make<ReduceMeanLayer>(he, nnContext, index);
    case POLY_NODE:
      return make<ActivationLayer>(he, nnContext, index);
    case POLY_APPROX_NODE:
      return make<PolyApproxLayer>(he, nnContext, index);
    case CONV_2D_NODE:
      // The reference dynamic_cast throws std::bad_cast if a node of this kind is not a
      // ConvolutionNode. The interleaved flag picks between the two convolution classes.
      if (dynamic_cast<const ConvolutionNode&>(node).interleaved)
        return make<InterleavedConvolutionLayer>(he, nnContext, index);
      return make<ConvolutionLayer>(he, nnContext, index);
    case AVERAGE_POOLING_NODE:
      // Average pooling always maps to the interleaved mean pooling layer, and no other pooling
      // layer is used.
      return make<InterleavedMeanPoolingLayer>(he, nnContext, index);
    case BATCH_NORM_NODE:
      return make<BatchNormLayer>(he, nnContext, index);
    case FULLY_CONNECTED_NODE:
      if (dynamic_cast<const FcNode&>(node).interleaved)
        return make<InterleavedFcLayer>(he, nnContext, index);
      return make<FcLayer>(he, nnContext, index);
    case SLICE_NODE:
      return make<SliceLayer>(he, nnContext, index);
    default:
      break;
  }
  // The message reports the node kind as its enum number.
  throw std::runtime_error("Unknown or unsupported layer type " +
                           std::to_string(static_cast<int>(node.getType())));
}

std::shared_ptr<PlainModel> NeuralNet::getPlainModel() const
{
  // The plain model is a new, empty NeuralNetPlain and holds none of this network's weights.
  return std::make_shared<NeuralNetPlain>();
}

int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  // In lazy mode the total is the sum of every layer's resident bytes plus the largest awake
  // figure of any single layer. For layers (awake, kept) of (10, 2), (30, 1) and (20, 4), the
  // result is 30 + 7 = 37.
  if (getProfile().getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  int64_t largestAwake = 0;
  int64_t resident = 0;
  for (const auto& layer : layers) {
    const auto [awake, kept] = layer->getEstimatedMemoryUsageBytes();
    largestAwake = std::max(largestAwake, awake);
    resident += kept;
  }
  return largestAwake + resident;
}

void NeuralNet::saveModelImpl(std::ostream& out) const
{
  // The field order here has to match loadModelImpl field for field, or loading will read the
  // wrong values.
  BinIoUtils::writeInt32(out, inputLayerIndex);
  BinIoUtils::writeInt32(out, leadingFirstLayerIndex);
  BinIoUtils::writeInt32(out, lastLayerIndex);
  BinIoUtils::writeDouble(out, inputScale);
  BinIoUtils::writeDouble(out, outputScale);
  neuralNetContext.save(out);
  tensorCircuit.save(out);
  for (const auto& layer : layers)
    layer->save(out);
}

void NeuralNet::loadModelImpl(std::istream& in)
{
  inputLayerIndex = BinIoUtils::readInt32(in);
  leadingFirstLayerIndex = BinIoUtils::readInt32(in);
  lastLayerIndex = BinIoUtils::readInt32(in);
  inputScale = BinIoUtils::readDouble(in);
  outputScale = BinIoUtils::readDouble(in);
  neuralNetContext.load(in);
  // The circuit gets the network's context before its body is read.
  tensorCircuit.setHeContext(getHeContext());
  tensorCircuit.load(in);
  const int n = tensorCircuit.getNumNodes();
  // The indexes are checked only after the circuit is loaded, because only then is the node count
  // known.
  for (int idx : {inputLayerIndex, leadingFirstLayerIndex, lastLayerIndex})
    if (idx < 0 || idx >= n)
      throw std::runtime_error("NeuralNet: a saved layer index is out of range");
  // The context's links to the circuit, the network and the configuration are set before the
  // layers are built, since every layer receives neuralNetContext.
  neuralNetContext.setTensorCircuit(&tensorCircuit);
  neuralNetContext.setNeuralNet(this);
  // A loaded circuit reaches the network's configuration as an initialised
  // one does.
  tensorCircuit.setNeuralNetConfig(&neuralNetContext.config);
  layers = constructLayers(getHeContext(), neuralNetContext, tensorCircuit);
  // The layers read their saved bodies in index order, the same order saveModelImpl wrote them.
  for (const auto& layer : layers)
    layer->load(in);
}

void NeuralNet::resetModelImpl()
{
  layers.clear();
  expectedBackwardLayersInGradients.clear();
  expectedForwardLayersOutputs.clear();
  plainModelForDebug.reset();
  // The indexes and scales go back to -1, the same values a newly constructed network holds.
  tensorCircuit = TensorCircuit(TensorCircuitConfig());
  neuralNetContext = NeuralNetContext();
  inputLayerIndex = leadingFirstLayerIndex = lastLayerIndex = -1;
  inputScale = outputScale = -1.0;
}

bool NeuralNet::isNeuralNetVerbose() const
{
  return NeuralNetConfig::verbosity > 1;
}

void NeuralNet::setPlainModelForDebug(
  std::shared_ptr<const NeuralNetPlain> plain) const
{
  // The member is mutable, so a const network can still be given its debug twin.
  plainModelForDebug = std::move(plain);
}

void NeuralNet::removeConfidentialInfo()
{
  for (const auto& layer : layers)
    layer->removeConfidentialInfo();
}

std::map<int, int> NeuralNet::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  for (const auto& layer : layers)
    for (const auto& [ci, count] : layer->getUsedTiles())
      res[ci] += count;
  return res;
}

bool NeuralNet::isSpreadingOverGpus() const
{
  return getProfile().getCircuitSchedulingStrategy() == "gpu_mem" &&
         !getHeContext().getTraits().getIsMockup();
}

int NeuralNet::gpuOfNode(int node, int numNodes)
{
  // Integer division splits the nodes into contiguous, nearly equal runs. With 4 devices and 10
  // nodes, nodes 0 to 2 go to device 0, nodes 3 and 4 to device 1, nodes 5 to 7 to device 2 and
  // nodes 8 and 9 to device 3.
  return node * tilecryptInternalFlags().gpuMemNumDevices / numNodes;
}

DefaultDeviceGuard::DefaultDeviceGuard(const HeContext& context)
  : he(const_cast<HeContext&>(context)), saved(context.getDefaultDevice())
{
}

DefaultDeviceGuard::~DefaultDeviceGuard()
{
  try {
    // Destructors are noexcept by default, so an exception escaping here would call
    // std::terminate; swallowing it keeps the guard from ending the program.
    he.setDefaultDevice(saved.first, saved.second, false);
  } catch (...) {
    // The saved device was accepted before; nothing sensible to report here.
  }
}

} // namespace tilecrypt
