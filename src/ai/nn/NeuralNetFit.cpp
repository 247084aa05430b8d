// Training of the encrypted network: forward pass keeping every output, the
// mean-squared-error gradient, backpropagation and the weight update.

#include <algorithm>
#include <iostream>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NestedFailure.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

// Lets the verbose title and loss printing be skipped when the context's traits report it as
// debug-empty.
bool isEmptyContext(const HeContext& he)
{
  return he.getTraits().getIsDebugEmpty();
}

} // namespace

// One training pass over a batch, where inputs[0] holds the samples and inputs[1] the labels. Each
// node gets its own output slot, filled in topological order by the forward pass. The last node's
// output then becomes the loss gradient in place, and the backward pass propagates it. Weights are
// not changed here; fitBatchEnd does that.
void NeuralNet::fitImpl(const CTensors& inputs)
{
  validateInit();
  always_assert(inputs.size() == 2);
  const CTileTensor& samples = *inputs[0];
  const CTileTensor& labels = *inputs[1];
  if (isVerbose()) {
    std::cout << "Training pass" << std::endl;
    samples.debugPrint("samples", VERBOSITY_LOW, std::cout);
    labels.debugPrint("labels", VERBOSITY_LOW, std::cout);
  }
  // One slot per node index; the forward pass replaces the input node's slot with a copy of the
  // samples.
  std::vector<std::shared_ptr<CTileTensor>> outputs;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    outputs.push_back(std::make_shared<CTileTensor>(getHeContext()));
  fitPrintTitle("Starting forward pass");
  fitForwardPass(outputs, samples);
  fitPrintTitle("Computing loss gradient");
  const std::shared_ptr<CTileTensor> lossGradient =
    fitComputeLossGradient(outputs, labels);
  fitPrintTitle("Starting backpropagation");
  fitBackwardPass(lossGradient, outputs);
}

void NeuralNet::fitBatchEnd()
{
  fitPrintTitle("Updating weights using gradients");
  fitUpdateWeights();
}

void NeuralNet::fitPrintTitle(const std::string& title) const
{
  if (!isVerbose() || isEmptyContext(getHeContext()))
    return;
  std::cout << std::endl << std::endl;
  std::cout << "********** " << title << " **********" << std::endl
            << std::endl;
}

// Forwards to compareWithExpected, adding the network's debug tolerance and verbosity; the layout
// and scale tell it how the result relates to the expected plain tensor.
void NeuralNet::compareInDebug(const CTileTensor& result,
                               const TensorDimensionMapping& layout,
                               double scale,
                               const DoubleTensor& expected,
                               const std::string& title) const
{
  TensorCircuitUtils::compareWithExpected(result, layout, scale, expected,
                                          debugCompareTolerance,
                                          isNeuralNetVerbose(), title);
}

// Topological order makes every inbound output ready before a node runs. Other nodes write into
// their preallocated slot. When expected forward outputs were supplied, each node's output is
// checked against its entry n.
void NeuralNet::fitForwardPass(std::vector<std::shared_ptr<CTileTensor>>& outputs,
                               const CTileTensor& samples) const
{
  TimerSectionGuard section("NeuralNet::fitForwardPass");
  const Graph& graph = tensorCircuit.getGraph();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int n : graph.getTopologicalOrder()) {
    const HeLayer& layer = *layers.at(n);
    if (n == inputIndex) {
      outputs.at(n) = std::make_shared<CTileTensor>(samples);
      // Matches the chain index that init asserts for the planned input node, so the first layer
      // sees the level it was planned for.
      outputs.at(n)->setChainIndex(getBaseChainIndex());
    } else {
      std::vector<std::shared_ptr<const CTileTensor>> in;
      for (int k : graph.getInboundNodes(n))
        in.push_back(outputs.at(k));
      CTileTensor& out = *outputs.at(n);
      // A failure is reported with the layer's type and name, so the message identifies the layer.
      runWithNestedFailure("Neural network forward pass of " +
                             layer.getTypeAndNameAsString() + " layer failed",
                           [&] { layer.forwardWrapper(in, out); });
    }
    if (!expectedForwardLayersOutputs.empty())
      compareInDebug(*outputs.at(n), layer.getOutputLayout(),
                     layer.getTcNode().getOutputScaleFactor(),
                     expectedForwardLayersOutputs.at(n),
                     "Neural network forward pass " +
                       layer.getTypeAndNameAsString() + " layer output");
  }
}

// Mean-squared-error gradient: (s·output − s·labels) · 2/N, with N the label element count. For
// example, labels of shape [8, 1] give N = 8 and a factor of 0.25. g is the last node's output
// tensor itself, so that forward output is overwritten.
std::shared_ptr<CTileTensor> NeuralNet::fitComputeLossGradient(
  const std::vector<std::shared_ptr<CTileTensor>>& outputs,
  const CTileTensor& labels) const
{
  TimerSectionGuard section("NeuralNet::fitComputeLossGradient");
  always_assert(getMode().hasInputsBatchDim());
  // The mean over every label element, as the plain training (and torch's
  // MSELoss) take it, not over the samples alone.
  int numElements = 1;
  for (int s : labels.getShape().getOriginalSizes())
    numElements *= s;
  const int last = tensorCircuit.getLastNodeIndex();
  // The labels are multiplied by the last node's output scale, so the subtraction happens at the
  // output's own scale.
  const double s = layers.at(last)->getTcNode().getOutputScaleFactor();
  std::shared_ptr<CTileTensor> g = outputs.at(last);
  CTileTensor t = labels;
  t.multiplyScalar(s);
  g->sub(t);
  if (isVerbose() && !isEmptyContext(getHeContext())) {
    // The loss is printed from a copy, so g keeps the plain difference for the gradient.
    CTileTensor c = *g;
    c.square();
    c.multiplyScalar(1.0 / (s * numElements));
    c.debugPrint("current loss", VERBOSITY_REGULAR, std::cout);
  }
  g->multiplyScalar(2.0 / numElements);
  g->duplicateOverDim(0);
  return g;
}

// Reverse topological order runs a node only after all its consumers have added their
// contributions to its output gradient. Each layer returns one input gradient per inbound node,
// and these are summed into the inbound nodes' slots. The input node is skipped, so no gradient is
// produced for the samples.
void NeuralNet::fitBackwardPass(
  const std::shared_ptr<CTileTensor>& lossGradient,
  const std::vector<std::shared_ptr<CTileTensor>>& outputs) const
{
  TimerSectionGuard section("NeuralNet::fitBackwardPass");
  const Graph& graph = tensorCircuit.getGraph();
  std::vector<int> order = graph.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  std::vector<std::shared_ptr<CTileTensor>> gradients(
    tensorCircuit.getNumNodes());
  // The first node of the reversed order takes the loss gradient; every other slot starts null and
  // is filled by its consumers.
  gradients.at(order.at(0)) = lossGradient;
  for (int n : order) {
    if (n == inputIndex)
      continue;
    HeLayer& layer = *layers.at(n);
    const std::vector<int> inbound = graph.getInboundNodes(n);
    std::vector<std::shared_ptr<const CTileTensor>> in;
    for (int k : inbound)
      in.push_back(outputs.at(k));
    std::vector<std::shared_ptr<CTileTensor>> inGradients;
    const std::shared_ptr<CTileTensor>& outGradient = gradients.at(n);
    // Refused at initialisation; kept as a check of that invariant.
    always_assert(outGradient != nullptr);
    runWithNestedFailure("Neural network backward pass of " +
                           layer.getTypeAndNameAsString() + " layer failed",
                         [&] {
                           layer.backwardWrapper(*outGradient, in,
                                                 inGradients);
                         });
    if (!expectedBackwardLayersInGradients.empty()) {
      const size_t numInGradient = inGradients.size();
      const std::vector<DoubleTensor>& expected =
        expectedBackwardLayersInGradients.at(n);
      always_assert(expected.size() == numInGradient);
      for (size_t i = 0; i < numInGradient; ++i)
        compareInDebug(*inGradients.at(i), layer.getInputLayouts().at(i),
                       layer.getTcNode().getInputScaleFactors().at(i),
                       expected.at(i),
                       "Neural network backward pass " +
                         layer.getTypeAndNameAsString() + " layer input #" +
                         std::to_string(i + 1) + " gradient");
    }
    // A node feeding several consumers gets the sum of their gradients. The first contribution is
    // copied, so that later add calls do not alter a consumer's own tensor.
    for (size_t k = 0; k < inbound.size(); ++k) {
      std::shared_ptr<CTileTensor>& target = gradients.at(inbound[k]);
      if (target != nullptr)
        target->add(*inGradients.at(k));
      else
        target = std::make_shared<CTileTensor>(*inGradients.at(k));
    }
  }
}

// Updates every non-input layer with the learning rate from the fit hyper-parameters. Called from
// fitBatchEnd.
void NeuralNet::fitUpdateWeights()
{
  TimerSectionGuard section("NeuralNet::fitUpdateWeights");
  const double learningRate = getFitHyperParams().learningRate;
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int n = 0; n < static_cast<int>(layers.size()); ++n) {
    if (n == inputIndex)
      continue;
    HeLayer& layer = *layers.at(n);
    runWithNestedFailure("Neural network update weights of " +
                           layer.getTypeAndNameAsString() + " layer failed",
                         [&] { layer.updateWeights(learningRate); });
  }
}

// v must have one entry per node; at() throws if it is shorter.
void NeuralNet::setExpectedBackwardLayersWeightsGradients(
  const std::vector<std::vector<DoubleTensor>>& v) const
{
  for (int n = 0; n < tensorCircuit.getNumNodes(); ++n)
    layers.at(n)->setExpectedWeightsGradients(v.at(n));
}

} // namespace tilecrypt
