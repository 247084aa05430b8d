// Running a layer: the wrappers, input checks, gradients and diagnostics.

#include "ai/nn/layers/he/HeLayer.h"

#include <iostream>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

std::string HeLayer::getMode() const
{
  // The mode string comes from the tensor circuit's config that owns this layer's node.
  return getTcNode().getTensorCircuit().config.mode;
}

bool HeLayer::isVerbose() const
{
  // Diagnostics need a nonzero verbosity and a context that is not debug-empty; isExtraVerbose
  // additionally requires verbosity to be exactly 4, not 4 or higher.
  return NeuralNetConfig::verbosity > 0 && !he.getTraits().getIsDebugEmpty();
}

bool HeLayer::isExtraVerbose() const
{
  return NeuralNetConfig::verbosity == 4 && !he.getTraits().getIsDebugEmpty();
}

// Brackets forward with prints of the node, inputs, weights and output; each print returns at once
// unless isVerbose is true.
void HeLayer::forwardWrapper(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  printNodeInfo("forward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  forward(inputs, output);
  printOutputInfo(output, false);
}

void HeLayer::backwardWrapper(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  printNodeInfo("backward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  printOutputInfo(outputGradient, true);
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  // Zero gradients are created only on the first backward call for a layer with weights; later
  // calls add to them until updateWeights calls resetGradients.
  if (gradients.empty() && !weightTensors.empty())
    resetGradients();
  backward(outputGradient, inputs, inputGradients);
  printWeightsGradientsInfo();
  if (isVerbose())
    printInputsInfo(std::vector<std::shared_ptr<const CTileTensor>>(
                      inputGradients.begin(), inputGradients.end()),
                    true);
  // Checking against expected gradients happens only when expectedWeightsGradients is filled in.
  if (expectedWeightsGradients.empty())
    return;
  const size_t numWeights = weightTensors.size();
  always_assert(gradients.size() == numWeights);
  // Absent weights (a layer without bias) have no gradient, layout or scale.
  for (size_t i = 0; i < numWeights; ++i) {
    if (gradients.at(i) == nullptr)
      continue;
    always_assert(i < weightLayouts.size());
    always_assert(i < weightScales.size());
    // Decodes each gradient through its weight's layout and scale and compares it with the
    // expected plain values at tolerance 0.1; details are printed when verbosity is above 1.
    TensorCircuitUtils::compareWithExpected(
      *gradients.at(i), weightLayouts.at(i), weightScales.at(i),
      expectedWeightsGradients.at(i), 0.1, NeuralNetConfig::verbosity > 1,
      "Neural network backward pass " + getTypeAndNameAsString() +
        " layer weight #" + std::to_string(i + 1) + " gradient");
  }
}

void HeLayer::backward(const CTileTensor&,
                       const std::vector<std::shared_ptr<const CTileTensor>>&,
                       std::vector<std::shared_ptr<CTileTensor>>&)
{
  validateInitWeights();
  // This base version only throws, after the init check; a layer that trains has to provide its
  // own backward.
  throw std::runtime_error("HeLayer::backward method not implemented");
}

void HeLayer::validateInputs(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  validateInit();
  validateNumInputs(static_cast<int>(inputs.size()),
                    static_cast<int>(inputTtShapes.size()));
  // When the context manages chain indices itself, an input's chain index is not compared with the
  // recorded one; only its shape is checked.
  const bool managed = he.getTraits().getAutomaticallyManagesChainIndices();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!managed && inputs[i]->getChainIndex() != inputChainIndexes.at(i))
      throw std::invalid_argument(
        "Mismatching chain index of input, expecting " +
        std::to_string(inputChainIndexes.at(i)) + ", got " +
        std::to_string(inputs[i]->getChainIndex()));
    validateInputShapeInForward(
      inputs[i]->getShape(), inputTtShapes.at(i),
      inputShapes.at(i).getModelSpecifiedFixedBatchSize());
  }
}

// All dimensions except the last, which is the batch dimension, must match exactly. The batch
// dimension must match exactly only when the model fixes the batch size. Otherwise only its tile
// size, duplication count and interleaving are compared, so a batch whose original size is 10 is
// accepted where 16 was recorded.
void HeLayer::validateInputShapeInForward(const TTShape& actual,
                                          const TTShape& expected,
                                          bool modelFixesBatchSize)
{
  if (actual.getNumDims() != expected.getNumDims())
    actual.reportError("Mismatching number of dimensions of input", expected);
  const int n = actual.getNumDims();
  const int compared = modelFixesBatchSize ? n : n - 1;
  for (int i = 0; i < compared; ++i)
    if (actual.getDim(i) != expected.getDim(i))
      actual.reportError("Input shape does not equal expected at dim " +
                           std::to_string(i),
                         expected);
  // The n == 0 check keeps getDim(n - 1) from being called with index -1.
  if (modelFixesBatchSize || n == 0)
    return;
  const TTDim& a = actual.getDim(n - 1);
  const TTDim& e = expected.getDim(n - 1);
  if (a.getTileSize() != e.getTileSize() ||
      a.getNumDuplicated() != e.getNumDuplicated() ||
      a.isInterleaved() != e.isInterleaved())
    actual.reportError("Input shape does not equal expected at batch dim "
                       "(last dim): expecting the same tile sizes, num "
                       "duplicated and interleaved",
                       expected);
}

// Returns -1 when the context has no explicit chain indices. Otherwise -1 means the top index.
// With top 10, -1 gives 10, 5 gives 5, and 11 or -2 throws.
int HeLayer::validateInputChainIndex(int chainIndex) const
{
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return -1;
  const int top = he.getTopChainIndex();
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " +
                                std::to_string(chainIndex) + " where max is " +
                                std::to_string(top));
  return chainIndex == -1 ? top : chainIndex;
}

void HeLayer::validateInputLayouts(const TcNode& layerSpec) const
{
  // The counts must agree before the per-input order check, because that check indexes
  // layerSpec.inputShapes with at().
  if (layerSpec.inputShapes.size() != inputLayouts.size())
    throw std::runtime_error(
      "Node " + getTypeAndNameAsString() + " has " +
      std::to_string(inputLayouts.size()) + " and " +
      std::to_string(layerSpec.inputShapes.size()) + " shapes");
  for (size_t i = 0; i < inputLayouts.size(); ++i)
    always_assert(inputLayouts.at(i).getOrigOrder() ==
                  layerSpec.inputShapes.at(i).getOrder());
}

void HeLayer::validateInputShapesInInit()
{
  validateInit();
  // Incomplete input shapes are handled before the shapes are checked against their layouts.
  handleIncompleteInputShapes();
  for (size_t i = 0; i < inputShapes.size(); ++i)
    validateInputShapeInInit(inputLayouts.at(i), inputTtShapes.at(i),
                             inputShapes[i]);
}

// Each original dimension must equal the product of the original sizes of the packed dimensions it
// maps to; for example, a plain size of 12 spread over packed sizes 3 and 4 passes. An unfixed
// batch dimension (index 0) must map to exactly one packed dimension that is not duplicated, and
// its size is not checked. Packed dimensions that no original dimension uses must have original
// size 1.
void HeLayer::validateInputShapeInInit(const TensorDimensionMapping& layout,
                                       const TTShape& shape,
                                       const NnDataShape& plainShape)
{
  always_assert(layout.getOrder() == shape.getNumDims());
  always_assert(layout.getOrigOrder() == plainShape.getOrder());
  std::vector<bool> used(shape.getNumDims(), false);
  for (int i = 0; i < layout.getOrigOrder(); ++i) {
    const std::vector<int> dims = layout.origToPackedDims(i);
    if (i == 0 && !plainShape.getModelSpecifiedFixedBatchSize()) {
      always_assert(dims.size() == 1);
      always_assert(shape.getDim(dims[0]).getNumDuplicated() == 1);
      used.at(dims[0]) = true;
      continue;
    }
    int packedSize = 1;
    for (int d : dims) {
      packedSize *= shape.getDim(d).getOriginalSize();
      used.at(d) = true;
    }
    always_assert(packedSize == plainShape.getDimSize(i));
  }
  for (int d = 0; d < shape.getNumDims(); ++d) {
    const TTDim& ttDim = shape.getDim(d);
    // Every packed dimension is either not duplicated or fully duplicated; partial duplication
    // fails the assert.
    always_assert(ttDim.getNumDuplicated() == 1 || ttDim.isFullyDuplicated());
    if (!used[d])
      always_assert(ttDim.getOriginalSize() == 1);
  }
}

// Gives each weight an encrypted all-zero gradient with the weight's tile shape. The encoder is
// built with lazy mode NONE, and gradients is resized to match weightTensors, so indexes stay
// aligned with weightNames, weightLayouts and weightScales.
void HeLayer::resetGradients()
{
  TTEncoder encoder(he, NONE);
  gradients.resize(weightTensors.size());
  for (size_t i = 0; i < weightTensors.size(); ++i) {
    // An absent weight (a layer without bias) has no gradient.
    if (weightTensors[i] == nullptr) {
      gradients[i] = nullptr;
      continue;
    }
    const TTShape& shape = weightTensors[i]->getShape();
    DoubleTensor zeros(shape.getOriginalSizes(false));
    gradients[i] = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*gradients[i], shape, zeros);
  }
}

// The update must be additively compatible with the stored gradient's shape, and the gradient at
// index must already exist, that is, resetGradients has run.
void HeLayer::updateGradient(int index, const CTileTensor& update)
{
  always_assert(update.getShape().isCompatible(gradients.at(index)->getShape(),
                                               ADDITIVE_ACTION_TYPE));
  gradients.at(index)->add(update);
}

// Per weight, the gradient is scaled by -learningRate and the weight is added into it, so for
// weight 2, gradient 0.5 and rate 0.1 it holds 1.95. It is then brought to the old weight's chain
// index and becomes the new weight tensor.
void HeLayer::updateWeights(double learningRate)
{
  if (gradients.empty())
    return;
  printNodeInfo("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < weightTensors.size(); ++i) {
    if (weightTensors[i] == nullptr)
      continue;
    CTileTensor& g = *gradients.at(i);
    g.multiplyScalar(-learningRate);
    const int c = weightTensors.at(i)->getChainIndex();
    weightTensors[i]->addTo(g);
    // Bootstrapping first when the sum has fallen below the weight's level lets setChainIndex put
    // the new weight back at the level that forward was planned for.
    if (g.getChainIndex() < c)
      g.bootstrap();
    g.setChainIndex(c);
    weightTensors[i] = gradients[i];
  }
  printWeightsGradientsInfo();
  printWeightsInfo();
  // gradients now shares its tensors with weightTensors, so fresh zero tensors are needed before
  // the next backward adds into them.
  resetGradients();
}

// ---- Diagnostics -------------------------------------------------------------

void HeLayer::printNodeInfo(const std::string& title) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl
            << "=== [" << title << "] Starting node " << graphNodeIndex << ": "
            << getTypeAndNameAsString() << std::endl;
}

void HeLayer::printInputsInfo(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  bool areGradients) const
{
  if (!isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (areGradients ? " gradients" : "")
            << ":" << std::endl;
  const TcNode& node = getTcNode();
  const std::vector<TensorDimensionMapping> layouts = getInputLayouts();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // With no input layers the source is shown as the network input; otherwise it is the graph
    // index of the feeding layer.
    const std::string source =
      inputLayers.empty() ? "NN Input"
                          : std::to_string(inputLayers.at(i)->graphNodeIndex);
    TileTensor::printTtInfo(inputs[i], "   From " + source, std::cout);
    // A scale of -1 stands for a node without input scale factors.
    const double scale = node.getInputScaleFactors().empty()
                           ? -1
                           : node.getInputScaleFactors().at(i);
    printTensorMetadata("       Mapping:", &layouts.at(i),
                        inputs[i]->getShape(), scale);
    if (isExtraVerbose())
      std::cout << TensorCircuitUtils::extractLogicalTensor(
                     *inputs[i], layouts.at(i),
                     node.getInputScaleFactors().at(i))
                << std::endl;
  }
}

void HeLayer::printOutputInfo(const CTileTensor& output, bool isGradient) const
{
  if (!isVerbose())
    return;
  const TcNode& node = getTcNode();
  output.printInfo(std::string("   Output") + (isGradient ? " gradient" : ""),
                   std::cout);
  printTensorMetadata("       Mapping:", &outputLayout, output.getShape(),
                      node.getOutputScaleFactor());
  if (isExtraVerbose())
    std::cout << TensorCircuitUtils::extractLogicalTensor(
                   output, getOutputLayout(), node.getOutputScaleFactor())
              << std::endl;
}

void HeLayer::printWeightsInfo() const
{
  // A null weight is still listed by name through printTtInfo, then skipped. A missing layout is
  // passed as nullptr and missing scales as -1.
  if (!isVerbose() || weightTensors.empty())
    return;
  std::cout << weightTensors.size() << " Weight tensors:" << std::endl;
  for (size_t i = 0; i < weightTensors.size(); ++i) {
    const auto& w = weightTensors.at(i);
    TileTensor::printTtInfo(w, "   " + weightNames.at(i), std::cout);
    if (w == nullptr)
      continue;
    printTensorMetadata("       Mapping:",
                        i < weightLayouts.size() ? &weightLayouts[i] : nullptr,
                        w->getShape(),
                        weightScales.empty() ? -1 : weightScales.at(i));
    if (isExtraVerbose())
      std::cout << TensorCircuitUtils::extractLogicalTensor(
                     *w, weightLayouts.at(i), weightScales.at(i))
                << std::endl;
  }
}

void HeLayer::printWeightsGradientsInfo() const
{
  if (!isVerbose() || gradients.empty())
    return;
  std::cout << gradients.size() << " Weight gradients:" << std::endl;
  for (size_t i = 0; i < gradients.size(); ++i) {
    TileTensor::printTtInfo(gradients[i],
                            "   " + weightNames.at(i) + " gradient", std::cout);
    if (gradients[i] == nullptr)
      continue;
    // A gradient shares its weight's layout and scale, and its shape is taken from the weight
    // tensor in the same slot.
    printTensorMetadata("       Mapping:",
                        i < weightLayouts.size() ? &weightLayouts[i] : nullptr,
                        weightTensors.at(i)->getShape(),
                        weightScales.empty() ? -1 : weightScales.at(i));
    if (isExtraVerbose())
      std::cout << TensorCircuitUtils::extractLogicalTensor(
                     *gradients[i], weightLayouts.at(i), weightScales.at(i))
                << std::endl;
  }
}

void HeLayer::printTensorMetadata(const std::string& title,
                                  const TensorDimensionMapping* mapping,
                                  const TTShape& shape,
                                  double scale) const
{
  // Forwards to the shared helper so that all layer prints use one format.
  TensorCircuitUtils::printTensorMetadata(title, mapping, shape, scale);
}

} // namespace tilecrypt
