/*
 * Plans an encrypted network's layout and simulates it before the real layers exist. The
 * constructor validates the network. deduceInfo then runs the steps in a fixed order: it picks
 * per-feature scale propagation for each node, sets up an EmptyContext that copies the real
 * context's traits and configuration, and attaches the circuit to it. Next it builds throw-away
 * layers and computes the tile layout's interleaved external sizes, which may refuse the layout.
 * Finally it simulates each node in topological order, writing output metadata back into the
 * circuit. The flatten and interleaving decisions are static, so they can be called on a circuit
 * without a builder.
 */
#include "ai/nn/NeuralNetBuilder.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NestedFailure.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

bool isSliding(NodeType t)
{
  return t == CONV_2D_NODE || t == AVERAGE_POOLING_NODE;
}

int sizeOf(const NnDataShape& s, bool isHeight)
{
  return isHeight ? s.getHeight() : s.getWidth();
}

} // namespace

// The builder creates its own empty simulation context. The network is validated before anything
// else touches it.
NeuralNetBuilder::NeuralNetBuilder(const NeuralNet& net,
                                   TensorCircuit& tc,
                                   const TTShape& layout)
  : nn(net),
    tileLayout(layout),
    tensorCircuit(tc),
    simContext(std::make_shared<EmptyContext>())
{
  nn.validateInit();
}

bool NeuralNetBuilder::deduceInfo()
{
  // Propagation directions are set first, so each node's initScaleHandlingMembers runs after its
  // direction is known.
  calcPerFeatureScalesPropagations();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    tensorCircuit.getNode(i).initScaleHandlingMembers();
  const HeContext& he = nn.getHeContext();
  const bool autoBootstrap = he.getAutomaticBootstrapping();
  const HeConfigRequirement req = SimulatorUtils::createConfigRequirement(
    he, nn.getBaseChainIndex(), autoBootstrap, autoBootstrap, -1);
  // With automatic bootstrapping, the simulation starts at the network's base chain index. Without
  // it, the simulation starts at chain index 100.
  simChainIndex = autoBootstrap ? nn.getBaseChainIndex() : 100;
  simContext->imitateTraits(he.getTraits());
  simContext->init(req);
  simContext->followAbortBehaviour(he);
  // From here on the circuit points at the simulation context, and the layers below are built on
  // it.
  tensorCircuit.setHeContext(*simContext);
  simLayers = NeuralNet::constructLayers(*simContext, nn.getNeuralNetContext(),
                                         tensorCircuit);
  const std::optional<TTShape> layout = getTileLayoutWithRequiredExternalSizes();
  // A refused layout returns false before any simulation output is allocated.
  if (!layout.has_value())
    return false;
  tileLayout = *layout;
  simOutputs.clear();
  // One output slot is made per node, so simOutputs is indexed by node index.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    simOutputs.push_back(std::make_shared<CTileTensor>(*simContext));
  // Topological order makes sure every inbound output exists before a node's forward pass reads
  // it.
  for (int node : tensorCircuit.getGraph().getTopologicalOrder())
    runLayerSimulation(node);
  return true;
}

void NeuralNetBuilder::calcPerFeatureScalesPropagations()
{
  // In topological order, forward propagation is preferred, backward is the fallback, and
  // otherwise the node keeps no propagation and a note is printed.
  for (int node : tensorCircuit.getGraph().getTopologicalOrder()) {
    TcNode& n = tensorCircuit.getNode(node);
    if (!n.initiatesPerFeatureScales())
      n.perFeatureScalesPropagation = NO_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(node, true))
      n.perFeatureScalesPropagation = FORWARD_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(node, false))
      n.perFeatureScalesPropagation = BACKWARD_PROPAGATION;
    else {
      n.perFeatureScalesPropagation = NO_PROPAGATION;
      if (nn.isVerbose())
        std::cout << "NOTE: a layer that requires per-feature scales exists in "
                     "a location that does not allow scales propagation. This "
                     "will result in explicit multiplication that consumes "
                     "chain index."
                  << std::endl;
    }
  }
}

// A neighbour that absorbs the scales ends that path. A neighbour that only propagates them is
// followed recursively in the same direction. Any other neighbour refuses. Forward propagation
// needs every outbound path to succeed. Backward propagation needs exactly one inbound node. A
// node with no neighbours in the chosen direction returns false.
bool NeuralNetBuilder::isPerFeatureScalesPropagationPossible(int node,
                                                             bool forward) const
{
  const Graph& g = tensorCircuit.getGraph();
  const std::vector<int> neighbours =
    forward ? g.getOutboundNodes(node) : g.getInboundNodes(node);
  if (neighbours.empty())
    return false;
  if (!forward && neighbours.size() > 1)
    return false;
  for (int nb : neighbours) {
    const TcNode& n = tensorCircuit.getNode(nb);
    if (n.absorbsPerFeatureScales())
      continue;
    if (n.propagatesPerFeatureScales() &&
        isPerFeatureScalesPropagationPossible(nb, forward))
      continue;
    return false;
  }
  return true;
}

std::optional<TTShape> NeuralNetBuilder::getTileLayoutWithRequiredExternalSizes()
  const
{
  const std::string& mode = nn.getMode().name;
  // Without convolution or pooling nodes, or in image-to-column mode, the stored layout is
  // returned untouched.
  if (tensorCircuit.getNumNodes({CONV_2D_NODE, AVERAGE_POOLING_NODE}) == 0 ||
      mode == NeuralNetModes::convImageToCol)
    return tileLayout;
  TTShape layout = tileLayout;
  const bool flattening = NeuralNetModes::isConvInternalStrideFlattening(mode);
  // Non-flattening modes mark every dimension interleaved. Flattening marks only height and width,
  // below.
  if (!flattening)
    layout.setAllInterleaved();
  // Modes other than the external-size plan and internal stride need no external sizes and stop
  // here.
  if (!NeuralNetModes::isConvInterExtSizePlan(mode) &&
      !NeuralNetModes::isConvInternalStride(mode))
    return layout;
  const TensorDimensionMapping inputLayout = nn.getInputLayout();
  always_assert(inputLayout.getOrigOrder() == 4);
  const NnDataShape& s =
    tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  // The input's original height and width dimensions are mapped to their packed dimensions in the
  // tile layout.
  const int h = inputLayout.origToPackedDim(s.getHeightDim());
  const int w = inputLayout.origToPackedDim(s.getWidthDim());
  if (flattening) {
    layout.getDim(h).setInterleaved(true, 1);
    layout.getDim(w).setInterleaved(true, 1);
  }
  // Tile sizes come from the stored tileLayout, not the modified copy.
  const std::optional<int> extH =
    calculateRequiredExternalSize(mode, tileLayout.getDim(h).getTileSize(), true);
  const std::optional<int> extW = calculateRequiredExternalSize(
    mode, tileLayout.getDim(w).getTileSize(), false);
  if (!extH.has_value() || !extW.has_value())
    return std::nullopt;
  // The model's input keeps an interleaved external size only up to the
  // image's own size (HeModel caps it when it completes the input's shape):
  // a plan needing more cannot be encoded, so the layout is refused.
  if (*extH > s.getHeight() || *extW > s.getWidth()) {
    if (nn.isVerbose())
      std::cout << "NOTE: mode " << mode << " with tile layout "
                << tileLayout.tileLayoutToString()
                << " needs external sizes " << *extH << "x" << *extW
                << " above the input image " << s.getHeight() << "x"
                << s.getWidth() << "; layout refused" << std::endl;
    return std::nullopt;
  }
  layout.getDim(h).setInterleavedExternalSize(*extH);
  layout.getDim(w).setInterleavedExternalSize(*extW);
  return layout;
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSize(
  const std::string& mode,
  int tileSize,
  bool isHeight) const
{
  // The plan mode delegates. Otherwise the size is ceil(image size / tile size), rounded up to a
  // power of two. For example, height 20 with tile 4 gives 5, which becomes 8.
  if (NeuralNetModes::isConvInterExtSizePlan(mode))
    return calculateRequiredExternalSizePlan(tileSize, isHeight);
  const NnDataShape& s =
    tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  return static_cast<int>(MathUtils::roundUpToPowerOf2(
    MathUtils::integerDivisionCeil(sizeOf(s, isHeight), tileSize)));
}

// Walks the graph and tracks three values per node: the external size (ext), the current size
// (cur) and the product of strides so far (mult). base is the external size set at the leading
// node. The result is the last node's external size, or an earlier value when a sliding node needs
// no further change. It is nullopt when two inputs disagree.
std::optional<int> NeuralNetBuilder::calculateRequiredExternalSizePlan(
  int tileSize,
  bool isHeight) const
{
  const Graph& g = tensorCircuit.getGraph();
  const int n = tensorCircuit.getNumNodes();
  std::vector<int> ext(n, 0), cur(n, 0), mult(n, 0);
  int base = std::numeric_limits<int32_t>::max();
  const int inputNode = tensorCircuit.getInputNodeIndex();
  const int leading = tensorCircuit.getLeadingFirstNodeIndex();
  // The input node is skipped in order. Its values are filled in when the leading node is reached.
  for (int node : g.getTopologicalOrder()) {
    if (node == inputNode)
      continue;
    const TcNode& tn = tensorCircuit.getNode(node);
    int e, c, m;
    const auto* sliding = dynamic_cast<const Sliding2DNode*>(&tn);
    if (node == leading) {
      const int s = sizeOf(tn.inputShapes.at(0), isHeight);
      int x;
      // A sliding leading node sizes by ceil((s + pad) / tileSize), unless that exceeds s. For
      // example, s=32, pad=1, tile=4 gives 9. But s=3, pad=2, tile=1 gives 5 > 3, so it falls back
      // to 3.
      if (sliding != nullptr && isSliding(tn.getType())) {
        const int pad = isHeight ? sliding->padding.getMaxUpDown()
                                 : sliding->padding.getMaxLeftRight();
        x = static_cast<int>(
          std::ceil(static_cast<double>(s + pad) / tileSize));
        if (x > s)
          x = static_cast<int>(std::ceil(static_cast<double>(s) / tileSize));
      } else {
        x = static_cast<int>(std::ceil(static_cast<double>(s) / tileSize));
      }
      ext[inputNode] = cur[inputNode] = x;
      mult[inputNode] = 1;
      base = x;
      e = x;
      c = x;
      m = 1;
    } else {
      // A non-leading node inherits from its first inbound node. A second inbound node must carry
      // identical values. More than two inbound nodes fail the assertion.
      const std::vector<int> in = g.getInboundNodes(node);
      always_assert(!in.empty());
      e = ext[in[0]];
      c = cur[in[0]];
      m = mult[in[0]];
      if (in.size() > 1) {
        always_assert(in.size() == 2);
        if (ext[in[1]] != e || cur[in[1]] != c || mult[in[1]] != m)
          return std::nullopt;
      }
    }
    if (sliding != nullptr && isSliding(tn.getType())) {
      const int orig = sizeOf(tn.inputShapes.at(0), isHeight);
      const int out = sizeOf(tn.outputShape, isHeight);
      const int stride = isHeight ? sliding->strideRows : sliding->strideCols;
      const int originalSize = orig;
      const int currExternalSize = c;
      always_assert(originalSize >= currExternalSize);
      // If the current size already equals the image size, or the output is at most 1, that node's
      // external size is returned at once.
      if (c == orig || out <= 1)
        return e;
      // When cur divides by the stride, ext is kept and cur is divided. Otherwise ext is
      // recomputed from base so that it divides by mult. Example with base=9, cur=9, stride 2, out
      // 16: mult=2, ext=9+2-1=10, cur=min(16,5)=5. A second stride-2 node gives mult=4,
      // ext=9+4-1=12, cur=min(8,3)=3.
      m *= stride;
      int q;
      if (c % stride == 0) {
        q = c / stride;
      } else {
        e = base + m - (base % m);
        q = e / m;
      }
      c = std::min(out, q);
    }
    ext[node] = e;
    cur[node] = c;
    mult[node] = m;
  }
  // The answer is the external size that reached the circuit's last node.
  return ext[tensorCircuit.getLastNodeIndex()];
}

bool NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(
  const TensorCircuit& tc,
  const std::string& mode,
  int node)
{
  const TcNode& n = tc.getNode(node);
  if (n.getType() != FLATTEN_NODE)
    return false;
  const Graph& g = tc.getGraph();
  // In image-to-column mode, a flatten performs flattening unless its first inbound node is the
  // convolution.
  if (mode == NeuralNetModes::convImageToCol) {
    const std::vector<int> in = g.getInboundNodes(node);
    return in.empty() || tc.getNode(in[0]).getType() != CONV_2D_NODE;
  }
  // In other modes, a flatten skips flattening only when its input is 4-D and it has at least one
  // consumer, with every consumer a dense node.
  if (n.inputShapes.at(0).getOrder() != 4)
    return true;
  const std::vector<int> out = g.getOutboundNodes(node);
  if (out.empty())
    return true;
  for (int o : out)
    if (tc.getNode(o).getType() != FULLY_CONNECTED_NODE)
      return true;
  return false;
}

bool NeuralNetBuilder::shouldPerformTileFlatteningByFc(
  const TensorCircuit& tc,
  int node,
  const TensorDimensionMapping& inputMapping)
{
  // Applies only to a dense node whose input mapping goes from original order 4 to packed order 5,
  // with first unmapped packed dimension 0 or 3.
  if (tc.getNode(node).getType() != FULLY_CONNECTED_NODE ||
      inputMapping.getOrigOrder() != 4 || inputMapping.getOrder() != 5)
    return false;
  const int unmapped = inputMapping.getFirstUnmappedPackedDim();
  if (unmapped != 0 && unmapped != 3)
    return false;
  const Graph& g = tc.getGraph();
  int largest = 0;
  // Walks back from the last node through single-inbound links to this node. Every node on the way
  // must have output order at most 2. The walk returns false if any node has no inbound node or
  // more than one before reaching it.
  int cur = tc.getLastNodeIndex();
  while (true) {
    largest = std::max(largest, tc.getNode(cur).outputShape.getOrder());
    if (cur == node)
      break;
    const std::vector<int> in = g.getInboundNodes(cur);
    if (in.size() != 1)
      return false;
    cur = in[0];
  }
  return largest <= 2;
}

bool NeuralNetBuilder::shouldPerformFlatten(
  const TensorCircuit& tc,
  const std::string& mode,
  int node,
  const TensorDimensionMapping& inputMapping)
{
  // Either decision is enough for a node to flatten.
  return shouldPerformOrigTensorFlatteningByFlatten(tc, mode, node) ||
         shouldPerformTileFlatteningByFc(tc, node, inputMapping);
}

void NeuralNetBuilder::fillNodePerformFlatten(int node) const
{
  TcNode& n = tensorCircuit.getNode(node);
  // Only flatten and dense nodes carry the flag. Other nodes, including the input node, return
  // before the inbound assertion.
  if (n.getType() != FLATTEN_NODE && n.getType() != FULLY_CONNECTED_NODE)
    return;
  const std::vector<int> in = tensorCircuit.getGraph().getInboundNodes(node);
  always_assert(!in.empty());
  // Reads the first inbound node's output mapping, so that node must already be simulated.
  const TensorDimensionMapping& inputMapping =
    tensorCircuit.getNode(in[0]).outputMetadata.tensorDimensionMapping;
  const bool v =
    shouldPerformFlatten(tensorCircuit, nn.getMode().name, node, inputMapping);
  // The reference dynamic_cast to FcNode throws std::bad_cast if the node is neither kind.
  if (auto* f = dynamic_cast<FlattenNode*>(&n))
    f->performFlatten = v;
  else
    dynamic_cast<FcNode&>(n).performFlatten = v;
}

void NeuralNetBuilder::markInterleavedNodes(TensorCircuit& tc,
                                            const std::string& mode)
{
  // Image-to-column mode marks nothing interleaved.
  if (mode == NeuralNetModes::convImageToCol)
    return;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& n = tc.getNode(i);
    if (n.getType() == CONV_2D_NODE) {
      dynamic_cast<ConvolutionNode&>(n).interleaved = true;
    } else if (n.getType() == FLATTEN_NODE &&
               !shouldPerformOrigTensorFlatteningByFlatten(tc, mode, i)) {
      // A const alias, so the assertion uses the const getNode.
      const TensorCircuit& tensorCircuit = tc;
      for (int neighbor : tc.getGraph().getOutboundNodes(i)) {
        always_assert(tensorCircuit.getNode(neighbor).getType() ==
                      FULLY_CONNECTED_NODE);
        dynamic_cast<FcNode&>(tc.getNode(neighbor)).interleaved = true;
      }
    }
  }
}

std::shared_ptr<CTileTensor> NeuralNetBuilder::makeSimulatedInput(
  const HeContext& ctx,
  const NeuralNet& nn,
  const HeLayer& firstLayer,
  int chainIndex)
{
  const TTShape shape = firstLayer.getInputShapeForEncoding(0);
  std::vector<int> sizes = shape.getOriginalSizes(false);
  const std::optional<int> batchDim = nn.getMode().getInputsBatchDim();
  const std::optional<int> fixed = nn.getFixedBatchSizeRequirement();
  // The batch dimension is sized to the fixed batch size if set, else to its tile size. Without a
  // batch dimension, the fixed batch size must be exactly 1.
  if (batchDim.has_value()) {
    shape.validateDimExists(*batchDim);
    sizes.at(*batchDim) =
      fixed.has_value() ? *fixed : shape.getDim(*batchDim).getTileSize();
  } else {
    always_assert(nn.getFixedBatchSizeRequirement().has_value());
    always_assert(*nn.getFixedBatchSizeRequirement() == 1);
  }
  auto res = std::make_shared<CTileTensor>(ctx);
  TTEncoder(ctx, NONE).encodeEncrypt(*res, shape, DoubleTensor(sizes),
                                     chainIndex);
  return res;
}

void NeuralNetBuilder::initNnInput(const std::shared_ptr<HeLayer>& firstLayer)
{
  const int inputNode = tensorCircuit.getInputNodeIndex();
  // The input slot gets a new tensor, and the input node's tile shape is replaced by the encoded
  // shape.
  simOutputs.at(inputNode) =
    makeSimulatedInput(*simContext, nn, *firstLayer, simChainIndex);
  tensorCircuit.getNode(inputNode).outputMetadata.ttShape =
    simOutputs.at(inputNode)->getShape();
}

void NeuralNetBuilder::runLayerSimulation(int node)
{
  const Graph& g = tensorCircuit.getGraph();
  const std::vector<int> inbound = g.getInboundNodes(node);
  TcNode& n = tensorCircuit.getNode(node);
  // The input node runs no layer. Its metadata comes from the planned layout, the simulation chain
  // index, the network's input layout and scale 1.
  if (node == tensorCircuit.getInputNodeIndex()) {
    always_assert(inbound.empty());
    n.outputMetadata.ttShape = tileLayout;
    n.outputMetadata.chainIndex = simChainIndex;
    n.outputMetadata.tensorDimensionMapping = nn.getInputLayout();
    n.outputMetadata.scaleFactor = 1.0;
    fillNodePerformFlatten(node);
    return;
  }
  always_assert(!inbound.empty());
  // The perform-flatten flag is set before layer->init receives the node.
  fillNodePerformFlatten(node);
  const std::shared_ptr<HeLayer>& layer = simLayers.at(node);
  runWithNestedFailure("Neural network initialization of " +
                         layer->getTypeAndNameAsString() + " layer failed",
                       [&] {
                         layer->init(n);
                         layer->initGraphInfo(node, g, simLayers);
                       });
  // The input is encoded from the leading layer's encoding shape, so this must follow its init. It
  // must also precede the gathering below, because initNnInput replaces the input's shared
  // pointer.
  if (node == tensorCircuit.getLeadingFirstNodeIndex())
    initNnInput(layer);
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  for (int in : inbound)
    inputs.push_back(simOutputs.at(in));
  CTileTensor& out = *simOutputs.at(node);
  runWithNestedFailure("Neural network forward pass of " +
                         layer->getTypeAndNameAsString() + " layer failed",
                       [&] { layer->forwardWrapper(inputs, out); });
  n.outputMetadata.ttShape = out.getShape();
  n.outputMetadata.chainIndex = out.getChainIndex();
  n.outputMetadata.tensorDimensionMapping = layer->getOutputLayout();
  // The scale is read from the layer's own node, as set by its forward pass.
  n.outputMetadata.scaleFactor =
    layer->getTcNode().outputMetadata.scaleFactor;
  // An abort during the simulation is raised on the real context, then HeModelAbort is thrown.
  if (simContext->wasAbortFlagRaised()) {
    nn.getHeContext().raiseAbortFlag();
    throw HeModelAbort();
  }
}

} // namespace tilecrypt
