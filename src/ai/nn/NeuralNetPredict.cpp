// Inference of the encrypted network, its debug comparisons and the
// decrypted plain network.

#include <iostream>
#include <optional>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NestedFailure.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

// Evaluates the encrypted network in topological order, starting from the one input tensor at the
// input node and returning the last layer's output. In debug setups each layer's output is also
// compared with recorded plain outputs, or with the plain debug model's layer run on the same
// decrypted inputs.
HeModel::CTensors NeuralNet::predictImpl(const CTensors& inputs) const
{
  TimerSectionGuard predictSection("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const Graph& graph = tensorCircuit.getGraph();
  const int numNodes = tensorCircuit.getNumNodes();
  std::vector<std::shared_ptr<CTileTensor>> nodeOutputs;
  // numConsumers[i] starts at node i's out-degree and drops by one as each consumer runs; at zero,
  // node i's output is freed.
  std::vector<int> numConsumers;
  for (int i = 0; i < numNodes; ++i) {
    nodeOutputs.push_back(std::make_shared<CTileTensor>(he));
    numConsumers.push_back(
      static_cast<int>(graph.getOutboundNodes(i).size()));
  }
  *nodeOutputs.at(inputLayerIndex) = *inputs[0];
  nodeOutputs.at(inputLayerIndex)->setChainIndex(getBaseChainIndex());

  // Per-layer timing is printed only when verbosity is at least 1, the context's debug traits are
  // not empty, and the internal flag asks for it.
  const bool printLayers = NeuralNetConfig::verbosity >= 1 &&
                           !he.getTraits().getIsDebugEmpty();
  const bool timeEach =
    printLayers && tilecryptInternalFlags().timeEachTcNodeSeparately;
  const bool spreading = isSpreadingOverGpus();
  // Restores the default device on every exit, a failing layer included.
  std::optional<DefaultDeviceGuard> deviceGuard;
  if (spreading)
    deviceGuard.emplace(he);

  for (int x : graph.getTopologicalOrder()) {
    // When spreading over GPUs, each node runs on the device gpuOfNode picks, and its inputs are
    // moved to that device first.
    if (spreading)
      const_cast<HeContext&>(he).setDefaultDevice(
        DEVICE_GPU, gpuOfNode(x, numNodes), false);
    TimerSectionGuard nodeSection("predictImpl node processing");
    if (x != inputLayerIndex) {
      const std::vector<int> inbound = graph.getInboundNodes(x);
      // Every node other than the input must have at least one input.
      always_assert(inbound.size() > 0);
      std::vector<std::shared_ptr<const CTileTensor>> layerInputs;
      for (int y : inbound) {
        if (spreading)
          nodeOutputs.at(y)->toDevice(he.getDefaultDevice().first,
                                      he.getDefaultDevice().second);
        layerInputs.push_back(nodeOutputs.at(y));
      }
      const HeLayer& layer = *layers.at(x);
      const std::string prefix = "Neural network forward pass of " +
                                 std::to_string(x) + " " +
                                 layer.getTypeAndNameAsString() +
                                 " layer failed";
      CTileTensor& out = *nodeOutputs.at(x);
      // Any error from the layer is rethrown under a prefix naming the node index, type and name.
      runWithNestedFailure(prefix, [&] {
        if (!timeEach) {
          layer.forwardWrapper(layerInputs, out);
          return;
        }
        const std::string name = "layer " + std::to_string(x);
        {
          TimerSectionGuard layerSection(name);
          layer.forwardWrapper(layerInputs, out);
        }
        TilecryptTimer::printMeasureSummary(name, std::cout, true, 1);
        MemoryUtils::printMemoryStatus("memory", std::cout);
      });
      // Recorded plain outputs are indexed by node, so entry x is this layer's expected output.
      if (!expectedForwardLayersOutputs.empty())
        TensorCircuitUtils::compareWithExpected(
          out, layer.getOutputLayout(),
          tensorCircuit.getNode(x).outputMetadata.scaleFactor,
          expectedForwardLayersOutputs.at(x), debugCompareTolerance,
          isNeuralNetVerbose(),
          "accumulated error between FHE and plain forward pass up to " +
            layer.getTypeAndNameAsString() + " layer output");
      if (plainModelForDebug != nullptr) {
        if (isVerbose())
          std::cout << "running plain layer on (decrypted) FHE input."
                    << std::endl;
        const DoubleTensor plainOut =
          forwardWithPlainLayer(layerInputs, inbound, x);
        TensorCircuitUtils::compareWithExpected(
          out, layer.getOutputLayout(),
          tensorCircuit.getNode(x).outputMetadata.scaleFactor, plainOut,
          debugCompareTolerance, isNeuralNetVerbose(),
          "error of running HeLayer compared to running PlainLayer on the "
          "same input");
      }
    }
    // Called after every node, so each producer's count drops once per consumer. A node with no
    // consumers, such as the last layer when nothing reads it, is never decremented and stays
    // alive for the return.
    clearRedundantCache(nodeOutputs, numConsumers, x);
  }
  return {nodeOutputs.at(lastLayerIndex)};
}

void NeuralNet::clearRedundantCache(
  std::vector<std::shared_ptr<CTileTensor>>& nodeOutputs,
  std::vector<int>& numConsumers,
  int node) const
{
  for (int inNode : tensorCircuit.getGraph().getInboundNodes(node)) {
    // A count already at zero would mean a consumer had been counted twice.
    always_assert(numConsumers[inNode] > 0);
    if (--numConsumers[inNode] == 0)
      nodeOutputs[inNode].reset();
  }
}

// Decodes each encrypted input into its logical plain tensor, using the producing layer's output
// layout and scale factor. It then runs the same node of the plain debug model on these tensors,
// so the HE layer and its plain counterpart see identical input.
DoubleTensor NeuralNet::forwardWithPlainLayer(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  const std::vector<int>& inputNodeIndices,
  int nodeIndex) const
{
  always_assert(plainModelForDebug != nullptr);
  always_assert(inputs.size() == inputNodeIndices.size());
  std::vector<DoubleTensor> plainInputs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TTShape& shape = inputs[i]->getShape();
    // A complex-packed input cannot be decoded here, so an error is reported instead.
    if (shape.getComplexPackedDim() != -1)
      shape.reportError("forwardWithPlainLayer() failed: Can not run plain "
                        "layer on a complex packed input",
                        -1);
    const int in = inputNodeIndices[i];
    plainInputs.push_back(TensorCircuitUtils::extractLogicalTensor(
      *inputs[i], layers.at(in)->getOutputLayout(),
      tensorCircuit.getNode(in).outputMetadata.scaleFactor));
  }
  return plainModelForDebug->getTensorCircuit()
    .getNode(nodeIndex)
    .tcComputeForwardPlainWrapper(plainInputs);
}

// Copies the circuit and lets each layer write its decrypted weights into the matching node. It
// then marks the copy as holding plain weights with confidential info no longer cleared, and
// builds a plain network from it using this network's hyperparameters and configuration.
std::shared_ptr<PlainModel> NeuralNet::decryptDecode() const
{
  validateInit();
  TensorCircuit plainCircuit = tensorCircuit;
  for (int n = 0; n < plainCircuit.getNumNodes(); ++n)
    layers.at(n)->decryptDecode(plainCircuit.getNode(n));
  plainCircuit.clearFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
  plainCircuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromCircuit(hyperParams, plainCircuit, neuralNetContext.config);
  return res;
}

} // namespace tilecrypt
