/*
 * Trains the plain network in place by mini-batch gradient descent. fitImpl splits samples and
 * labels into batches along the input batch dimension. For each batch it runs a forward pass that
 * keeps every node's output, turns the last node's output into the mean-squared-error gradient,
 * sends gradients back through the circuit in reverse topological order, and then has each node
 * update its weights. The steps must run in that order: the backward pass reads the forward
 * outputs, and the update reads the node state that the backward pass leaves behind. A failure
 * inside a node is rethrown with that node's type and name.
 */
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/nn/NestedFailure.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

void printTitle(bool verbose, const std::string& title)
{
  if (!verbose)
    return;
  std::cout << std::endl << std::endl;
  std::cout << "********** " << title << " **********" << std::endl;
  std::cout << std::endl << std::endl;
}

// Runs body under a message that names the step and the node, such as "Plain neural network
// backward pass of <type and name> layer failed", so an error deep inside a layer still says which
// node raised it.
template<typename F>
void wrapNodeStep(const std::string& prefix, const TcNode& node, F&& body)
{
  runWithNestedFailure(
    prefix + node.getTypeAndNameAsString() + " layer failed", body);
}

} // namespace

void NeuralNetPlain::fitImpl(const Tensors& inputs)
{
  validateInit();
  // inputs[0] holds the samples and inputs[1] the labels, and both are cut into batches together.
  if (inputs.size() != 2)
    throw std::invalid_argument(
      "NeuralNetPlain::fitImpl - expecting two DoubleTensors as inputs.");
  // Checked once, before any batch changes a weight.
  tensorCircuit.validateAllNodesLeadToOutput();
  const auto& hp = getHyperParams();
  // With no batch size given, each sample forms its own batch; with no batch dimension given,
  // dimension 0 is used.
  const int batchSize = hp.fitHyperParams.fitBatchSize.value_or(1);
  const int batchDim = getInputsBatchDim().value_or(0);
  const bool verbose = isVerbose();
  for (const Tensors& batch :
       BatchUtils::extractBatches(inputs, batchDim, batchSize)) {
    const DoubleTensor& samples = *batch.at(0);
    const DoubleTensor& labels = *batch.at(1);
    if (verbose) {
      std::cout << "Training pass" << std::endl;
      samples.debugPrint("samples", 0, std::cout);
      labels.debugPrint("labels", 0, std::cout);
    }
    // One slot per node, indexed by node number, which the forward pass fills.
    std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
    printTitle(verbose, "Starting plain forward pass");
    fitForwardPass(outputs, samples);
    // Each batch overwrites the saved outputs, so only the last batch's outputs remain.
    if (saveLayersOutputs)
      layersOutputs = outputs;
    DoubleTensor gradient;
    printTitle(verbose, "Computing plain loss gradient");
    fitComputeLossGradient(gradient, outputs, labels);
    printTitle(verbose, "Starting plain backpropagation");
    fitBackwardPass(outputs, gradient);
    printTitle(verbose, "Updating plain weights using gradients");
    fitUpdateWeights();
  }
}

void NeuralNetPlain::fitForwardPass(std::vector<DoubleTensor>& outputs,
                                    const DoubleTensor& samples) const
{
  TimerSection section("NeuralNetPlain::fitForwardPass");
  TcComputeForwardPlain(outputs).apply(
    tensorCircuit, {std::make_shared<const DoubleTensor>(samples)});
}

void NeuralNetPlain::fitComputeLossGradient(
  DoubleTensor& gradient,
  const std::vector<DoubleTensor>& outputs,
  const DoubleTensor& labels) const
{
  TimerSection section("NeuralNetPlain::fitComputeLossGradient");
  // n counts every label element, not only the samples, so the loss and its gradient are averaged
  // over all elements.
  const int n = labels.size();
  const int last = tensorCircuit.getLastNodeIndex();
  // A copy of the last node's output, so outputs stays intact for the backward pass.
  DoubleTensor res = outputs.at(last);
  res.elementSub(labels);
  if (isVerbose()) {
    DoubleTensor squared = res;
    squared.elementMultiply(res);
    double sum = 0;
    for (double v : squared.getFlattened(true))
      sum += v;
    std::cout << "Current loss: " << sum / n << std::endl;
  }
  // The derivative of (1/n)Σ(y−t)² is 2(y−t)/n; for example, with n=4, output 3 and label 1 the
  // entry becomes 2·2/4 = 1.
  res.multiplyScalar(2.0 / n);
  gradient = std::move(res);
}

void NeuralNetPlain::fitBackwardPass(const std::vector<DoubleTensor>& outputs,
                                     const DoubleTensor& lossGradient) const
{
  TimerSection section("NeuralNetPlain::fitBackwardPass");
  // Reversing the topological order visits a node only after every node that consumes its output,
  // so its summed gradient is complete when it is used; the loss gradient is placed at the first
  // node of the reversed order.
  std::vector<int> order = tensorCircuit.getGraph().getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  const int numNodes = tensorCircuit.getNumNodes();
  std::vector<DoubleTensor> gradients(numNodes);
  gradients.at(order.at(0)) = lossGradient;
  if (saveLayersOutputs) {
    layersInGradients.resize(numNodes);
    layersWeightsGradients.resize(numNodes);
  }
  for (int n : order) {
    // The input node has no layer to differentiate.
    if (n == inputIndex)
      continue;
    const TcNode& node = tensorCircuit.getNode(n);
    const std::vector<int> inbound = tensorCircuit.getGraph().getInboundNodes(n);
    std::vector<DoubleTensor> inputs;
    for (int k : inbound)
      inputs.push_back(outputs.at(k));
    std::vector<DoubleTensor> inGradients;
    wrapNodeStep("Plain neural network backward pass of ", node, [&] {
      // A tensor of size 0 marks a node that no gradient has reached.
      if (gradients.at(n).size() == 0)
        throw std::runtime_error("no gradient reached the node");
      inGradients = node.tcComputeBackwardPlainWrapper(gradients.at(n), inputs);
    });
    // Each input gradient is matched to one inbound node by position; a count mismatch would put
    // gradients on the wrong nodes.
    if (inGradients.size() != inbound.size())
      throw std::runtime_error(
        "Plain neural network backward pass of " +
        node.getTypeAndNameAsString() + " layer failed: " +
        std::to_string(inGradients.size()) + " input gradients for " +
        std::to_string(inbound.size()) + " inputs");
    if (saveLayersOutputs) {
      layersInGradients.at(n) = inGradients;
      layersWeightsGradients.at(n) = node.plainGradients;
    }
    // A node that feeds several consumers gets their gradients summed: the first one is copied and
    // later ones are added element by element.
    for (size_t k = 0; k < inbound.size(); ++k) {
      DoubleTensor& target = gradients.at(inbound[k]);
      if (target.size() > 0)
        target.elementAdd(inGradients.at(k));
      else
        target = inGradients.at(k);
    }
  }
}

void NeuralNetPlain::fitUpdateWeights()
{
  TimerSection section("NeuralNetPlain::fitUpdateWeights");
  const double learningRate = getHyperParams().fitHyperParams.learningRate;
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // Nodes are updated in index order, and the input node is skipped.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    if (i == inputIndex)
      continue;
    TcNode& node = tensorCircuit.getNode(i);
    wrapNodeStep("Plain neural network update weights of ", node, [&] {
      node.updatePlainWeights(learningRate);
    });
  }
}

} // namespace tilecrypt
