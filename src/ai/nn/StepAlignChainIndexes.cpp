/*
 * Sets the chain index each tensor-circuit node's output will have. The constructor runs the
 * network's layers once, in topological order, on an empty context built from the real context's
 * traits and the base chain index. It records each node's output shape, chain index and layout,
 * then shifts all recorded chain indexes so that the input node sits at the base. setupClean must
 * run before alignChainIndexesToBase, which reads the indexes it records.
 */
#include "ai/nn/StepAlignChainIndexes.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

bool isVerbose() { return NeuralNetConfig::verbosity > 2; }

/// Chain index of the simulated input without automatic bootstrapping; the
/// simulation requirement leaves this many chain indexes above the real gap.
constexpr int SIMULATED_INPUT_CHAIN_INDEX = 100;

} // namespace

StepAlignChainIndexes::StepAlignChainIndexes(const HeContext& context,
                                             const NeuralNetContext& nnCtx,
                                             TensorCircuit& tc,
                                             const std::string& mode,
                                             int base)
  : he(context),
    nnContext(nnCtx),
    tensorCircuit(tc),
    modeName(mode),
    baseChainIndex(base)
{
  TimerSectionGuard guard("StepAlignChainIndexes");
  setupClean();
  alignChainIndexesToBase();
}

StepAlignChainIndexes::~StepAlignChainIndexes() = default;

std::shared_ptr<HeContext> StepAlignChainIndexes::initContext() const
{
  const bool autoBootstrap = he.getAutomaticBootstrapping();
  // The requirement is derived from the real context, the base chain index and its bootstrapping
  // setting; the empty context copies the real context's traits.
  const HeConfigRequirement req = SimulatorUtils::createConfigRequirement(
    he, baseChainIndex, autoBootstrap, autoBootstrap, -1);
  auto ctx = std::make_shared<EmptyContext>();
  ctx->imitateTraits(he.getTraits());
  ctx->init(req);
  return ctx;
}

void StepAlignChainIndexes::setupClean()
{
  if (isVerbose())
    std::cout << "Clean setup layers" << std::endl;
  // Declared in this order so that the layers and tensors are released
  // before the context, also when a layer throws.
  const std::shared_ptr<HeContext> ctx = initContext();
  const std::vector<std::shared_ptr<HeLayer>> layers =
    NeuralNet::constructLayers(*ctx, nnContext, tensorCircuit);
  std::vector<std::shared_ptr<CTileTensor>> outputs;
  // There is one output per node, indexed like the nodes, so inbound node indexes address their
  // producers' outputs directly.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    outputs.push_back(std::make_shared<CTileTensor>(*ctx));
  const Graph& g = tensorCircuit.getGraph();
  const int inputNode = tensorCircuit.getInputNodeIndex();
  const int leading = tensorCircuit.getLeadingFirstNodeIndex();
  for (int u : g.getTopologicalOrder()) {
    TcNode& node = tensorCircuit.getNode(u);
    const std::shared_ptr<HeLayer>& layer = layers.at(u);
    layer->init(node);
    layer->initGraphInfo(u, g, layers);
    // The input node's layer is initialised but not run; its output is filled with the simulated
    // input only when the leading first node comes up, just before that node reads it.
    if (u == inputNode)
      continue;
    if (u == leading)
      *outputs.at(inputNode) = *initNeuralNetInput(*ctx, layer);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    for (int in : g.getInboundNodes(u))
      inputs.push_back(outputs.at(in));
    CTileTensor& out = *outputs.at(u);
    layer->forwardWrapper(inputs, out);
    // The chain index stored here is the simulated one until alignChainIndexesToBase shifts it.
    node.outputMetadata.ttShape = out.getShape();
    node.outputMetadata.chainIndex = out.getChainIndex();
    node.outputMetadata.tensorDimensionMapping = layer->getOutputLayout();
  }
}

std::shared_ptr<CTileTensor> StepAlignChainIndexes::initNeuralNetInput(
  const HeContext& ctx,
  const std::shared_ptr<HeLayer>& layer) const
{
  const NeuralNet& nn = nnContext.getNeuralNet();
  // With bootstrapping the input starts at the network's own base; without it, the input starts at
  // the fixed high index so that the drop across the network can be measured.
  const int ci = ctx.getAutomaticBootstrapping() ? nn.getBaseChainIndex()
                                                 : SIMULATED_INPUT_CHAIN_INDEX;
  return NeuralNetBuilder::makeSimulatedInput(ctx, nn, *layer, ci);
}

void StepAlignChainIndexes::alignChainIndexesToBase()
{
  alignChainIndexesToBase(tensorCircuit, baseChainIndex);
}

void StepAlignChainIndexes::alignChainIndexesToBase(TensorCircuit& tensorCircuit,
                                                    int baseChainIndex)
{
  const int in =
    tensorCircuit.getNode(tensorCircuit.getInputNodeIndex())
      .outputMetadata.chainIndex;
  // offset is how far the simulated input sits above the base; for example, an input at 100 with
  // base 12 gives 88. With automatic bootstrapping the input must already sit at the base.
  const int offset = in - baseChainIndex;
  always_assert(offset >= 0);
  if (tensorCircuit.getHeContext().getAutomaticBootstrapping()) {
    always_assert(offset == 0);
    return;
  }
  const int last =
    tensorCircuit.getNode(tensorCircuit.getLastNodeIndex())
      .outputMetadata.chainIndex;
  // The last node must stay non-negative after the shift. With last 93 the shift gives 5 and
  // passes; with last 80 it gives -8 and throws, reporting 100 - 80 = 20 needed against 12
  // allowed.
  if (last - offset < 0)
    throw std::runtime_error(
      "Given NN expected to consume too much chain index: " +
      std::to_string(in - last) + " needed, " + std::to_string(baseChainIndex) +
      " allowed");
  // Every node moves by the same offset, so the input lands exactly on baseChainIndex and the
  // differences between nodes are kept.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    tensorCircuit.getNode(i).outputMetadata.chainIndex -= offset;
}

} // namespace tilecrypt
