/*
 * Implements the shared behaviour of tensor-circuit nodes: building a node from its type code,
 * weight and gradient bookkeeping, scale-factor propagation, axis checks, verbose printing and the
 * binary saved form. Configuration, verbosity and the HE context are all reached through the
 * tensorCircuit pointer, so most helpers need it set. stepValidateAndInitPlainInfo copies each
 * producer's output shape into inputShapes, and the forward wrapper later checks real inputs
 * against those shapes before calling the subclass's tcComputeForwardPlain. Gradients are zeroed
 * lazily by the backward wrapper and accumulate until updatePlainWeights applies them and zeroes
 * them again.
 */
#include "ai/tc/nodes/TcNode.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TileTensor.h"

namespace tilecrypt {

namespace {

// Only builds the exception; callers throw it, which keeps the message prefix in one place.
std::runtime_error corrupt(const std::string& why)
{
  return std::runtime_error("Input stream is corrupt: tensor-circuit node: " +
                            why);
}

} // namespace

TcNode::TcNode() = default;

TcNode::TcNode(const std::vector<std::string>& weightNames)
  : weightNames(weightNames),
    plainWeightShapes(weightNames.size()),
    plainWeights(weightNames.size())
{
}

// plainWeights gets one default tensor per weight name, so each weight index stays valid for
// setPlainWeight even though no values are copied.
TcNode::TcNode(const TcNode& other)
  : SaveableBasic(other),
    name(other.name),
    tags(other.tags),
    inputShapes(other.inputShapes),
    outputShape(other.outputShape),
    outputMetadata(other.outputMetadata),
    inputScaleFactors(other.inputScaleFactors),
    perFeatureScalesPropagation(other.perFeatureScalesPropagation),
    inputPerFeatureScaleFactors(other.inputPerFeatureScaleFactors),
    outputPerFeatureScaleFactors(other.outputPerFeatureScaleFactors),
    weightNames(other.weightNames),
    plainWeightShapes(other.plainWeightShapes),
    plainWeights(other.weightNames.size()),
    index(other.index)
{
}

TcNode::~TcNode() = default;

std::shared_ptr<TcNode> TcNode::constructByType(const NodeType& type)
{
  const int code = static_cast<int>(type);
  // Codes below zero or above SLICE_NODE's are refused here with the numeric code, before the
  // switch is reached.
  if (code < 0 || code > SLICE_NODE)
    throw std::runtime_error("Unknown or unsupported node type " +
                             std::to_string(code));
  switch (type) {
  case INPUT_NODE:
    return std::make_shared<InputNode>();
  case ADD_BINARY_NODE:
    return std::make_shared<AddBinaryNode>();
  case ADD_UNARY_NODE:
    return std::make_shared<AddUnaryNode>();
  case SUB_BINARY_NODE:
    return std::make_shared<SubBinaryNode>();
  case SUB_UNARY_NODE:
    return std::make_shared<SubUnaryNode>();
  case MUL_BINARY_NODE:
    return std::make_shared<MulBinaryNode>();
  case MUL_UNARY_NODE:
    return std::make_shared<MulUnaryNode>();
  case MATMUL_BINARY_NODE:
    return std::make_shared<MatMulBinaryNode>();
  case MATMUL_UNARY_NODE:
    return std::make_shared<MatMulUnaryNode>();
  case CONCAT_NODE:
    return std::make_shared<ConcatNode>();
  case RESHAPE_NODE:
    return std::make_shared<ReshapeNode>();
  case FLATTEN_NODE:
    return std::make_shared<FlattenNode>();
  case TRANSPOSE_NODE:
    return std::make_shared<TransposeNode>();
  case SQUEEZE_NODE:
    return std::make_shared<SqueezeNode>();
  case UNSQUEEZE_NODE:
    return std::make_shared<UnsqueezeNode>();
  case REDUCE_SUM_NODE:
    return std::make_shared<ReduceSumNode>();
  case REDUCE_MEAN_NODE:
    return std::make_shared<ReduceMeanNode>();
  case POLY_NODE:
    return std::make_shared<PolyNode>();
  case POLY_APPROX_NODE:
    return std::make_shared<PolyApproxNode>();
  case CONV_2D_NODE:
    return std::make_shared<ConvolutionNode>();
  case AVERAGE_POOLING_NODE:
    return std::make_shared<AveragePoolingNode>();
  case BATCH_NORM_NODE:
    return std::make_shared<BatchNormNode>();
  case FULLY_CONNECTED_NODE:
    return std::make_shared<FcNode>();
  case SLICE_NODE:
    return std::make_shared<SliceNode>();
  default:
    // Code 1 has no kind.
    throw std::runtime_error("not supported yet");
  }
}

std::string TcNode::convertTypeToString(NodeType type)
{
  // Builds a throwaway node just to ask its name, so it throws for the same codes constructByType
  // refuses.
  return constructByType(type)->getTypeAsString();
}

std::string TcNode::getTypeAndNameAsString() const
{
  std::string res = getTypeAsString();
  // An unnamed node prints as "Slice"; one named s1 prints as "Slice (s1)".
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

void TcNode::setPlainWeightShape(int weightIndex, const std::vector<int>& shape)
{
  // at() throws std::out_of_range for an index past the weight count fixed by the constructor or
  // load.
  plainWeightShapes.at(weightIndex) = shape;
}

void TcNode::setPlainWeight(int weightIndex, const DoubleTensor& weight)
{
  plainWeights.at(weightIndex) = weight;
}

int TcNode::getWeightIndexByName(const std::string& weightName) const
{
  auto it = std::find(weightNames.begin(), weightNames.end(), weightName);
  if (it == weightNames.end())
    throw std::invalid_argument("Node " + getTypeAndNameAsString() +
                                " has no weight named '" + weightName + "'");
  // When names repeat, the first match's position is returned.
  return static_cast<int>(it - weightNames.begin());
}

void TcNode::updatePlainGradient(int weightIndex,
                                 const DoubleTensor& gradient) const
{
  // Adds to the running sum rather than replacing it, so resetPlainGradients must have sized the
  // vector first or at() throws. The vector is mutable, which lets a const backward pass record
  // gradients.
  plainGradients.at(weightIndex).elementAdd(gradient);
}

void TcNode::resetPlainGradients() const
{
  // Each gradient takes the current shape of its weight; a weight never set keeps a default
  // tensor, and its gradient gets that default shape.
  plainGradients.resize(plainWeights.size());
  for (size_t i = 0; i < plainWeights.size(); ++i) {
    DoubleTensor zeros(plainWeights[i].getShape());
    zeros.setVal(0);
    plainGradients[i] = std::move(zeros);
  }
}

const TensorCircuit& TcNode::getTensorCircuit() const
{
  if (tensorCircuit == nullptr)
    throw std::runtime_error("No tensor circuit object set");
  return *tensorCircuit;
}

const TensorCircuitConfig& TcNode::getConfig() const
{
  return tensorCircuit->config;
}

int TcNode::getVerbosity() const { return getTensorCircuit().config.verbosity; }

const HeContext& TcNode::getHeContext() const
{
  return getTensorCircuit().getHeContext();
}

const NeuralNetConfig& TcNode::getNeuralNetConfig() const
{
  return getTensorCircuit().getNeuralNetConfig();
}

bool TcNode::isVerbose() const
{
  // Both a positive verbosity and a non-empty debug setting in the HE context are needed before
  // anything prints.
  return getVerbosity() > 0 && !getHeContext().getTraits().getIsDebugEmpty();
}

bool TcNode::isFirstNode() const
{
  // True for the circuit's input node itself and for every node that input feeds directly.
  if (index == tensorCircuit->getInputNodeIndex())
    return true;
  const std::vector<int> fed = tensorCircuit->getNodesFedByInput();
  return std::find(fed.begin(), fed.end(), index) != fed.end();
}

bool TcNode::isEncryptedParameters() const
{
  return getTensorCircuit().config.isEncryptedMode;
}

int TcNode::getMinApplicableTileOrder() const { return outputShape.getOrder(); }

void TcNode::stepValidateAndInitPlainInfo()
{
  // A node with no producers, such as an input node, keeps the inputShapes it already has.
  if (inputNodes.empty())
    return;
  inputShapes.clear();
  // inputShapes follows inputNodes' order, and the forward wrapper relies on that order.
  for (const TcNode* input : inputNodes)
    inputShapes.push_back(input->outputShape);
}

void TcNode::stepInitRandomWeights(double minRandValue,
                                   double maxRandValue,
                                   double sparseRate)
{
  // Every weight gets a fresh random tensor of its declared shape, replacing any earlier value.
  for (size_t i = 0; i < plainWeightShapes.size(); ++i) {
    DoubleTensor weight(plainWeightShapes[i]);
    weight.initRandom(minRandValue, maxRandValue, sparseRate);
    setPlainWeight(static_cast<int>(i), weight);
  }
}

DoubleTensor TcNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  // Subclasses that compute must override this; the base only reports the missing override.
  throw std::runtime_error("not implemented");
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  throw std::runtime_error("not implemented");
}

void TcNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("not imeplemented");
}

void TcNode::initScaleHandlingMembers()
{
  // resize keeps existing entries and pads with 0.0. The loop then overwrites each entry with the
  // matching producer's output scale.
  inputScaleFactors.resize(inputNodes.size(), 0.0);
  for (size_t i = 0; i < inputNodes.size(); ++i)
    setInputScaleFactor(inputNodes[i]->outputMetadata.scaleFactor,
                        static_cast<int>(i));
}

void TcNode::updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                          bool isInput)
{
  throw std::runtime_error(
    "Setting per-feature scales is not supported for " + getTypeAsString() +
    " layer");
}

void TcNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  // When the output scale follows the input, the node must have exactly one input and the output
  // takes the same scale, so an input scale of 1024 gives an output scale of 1024.
  if (isOutputScaleIndependentOfInputScale())
    return;
  always_assert(inputNodes.size() == 1);
  always_assert(inputScaleFactors.size() == 1);
  outputMetadata.scaleFactor = scale;
}

void TcNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  // The reverse direction: for a scale-following node, the new output scale is pushed back to its
  // single input entry.
  if (isOutputScaleIndependentOfInputScale())
    return;
  always_assert(inputNodes.size() <= 1);
  always_assert(inputScaleFactors.size() == inputNodes.size());
  inputScaleFactors.at(0) = scale;
}

void TcNode::updatePlainWeights(double learningRate)
{
  // Without a prior backward pass there is nothing to apply, and the weights stay as they are.
  if (plainGradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < plainGradients.size(); ++i) {
    // Plain gradient descent, w = w - lr * g, which scales the gradient in place first. With w =
    // 1.0, g = 0.5 and lr = 0.1, w becomes 0.95.
    plainGradients.at(i).multiplyScalar(learningRate);
    plainWeights.at(i).elementSub(plainGradients.at(i));
  }
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("weight", plainWeights);
  // Zeroes the gradients so the next backward passes start a new sum.
  resetPlainGradients();
}

int TcNode::validateAxis(int axis) const
{
  const NnDataShape& shape = inputShapes.at(0);
  const int n = shape.getOrder();
  // Accepts [-n, n) and maps negatives from the end. With order 4, axis -1 becomes 3, and axis 0
  // is refused unless the model fixes the batch size. Axis 4 or -5 reports every input shape.
  if (axis >= -n && axis < n) {
    const int res = axis < 0 ? axis + n : axis;
    if (res != 0 || shape.getModelSpecifiedFixedBatchSize())
      return res;
    throw std::runtime_error(
      "Illegal axis for " + getTypeAsString() +
      ", operation cannot be applied along a batch dimension (0) unless a "
      "model-specified fixed batch size is effective.");
  }
  std::string msg = "Illegal axis " + std::to_string(axis) + " for " +
                    getTypeAsString() + " with input(s):";
  for (const NnDataShape& s : inputShapes)
    msg += "\n" + s.toString(VERBOSITY_REGULAR);
  throw std::runtime_error(msg);
}

void TcNode::printNodeStartSection(const std::string& title) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl;
  std::cout << "=== [" << title << "] " << getTypeAndNameAsString()
            << std::endl;
}

void TcNode::printPlainTensorsInfo(
  const std::string& label,
  const std::vector<DoubleTensor>& tensors) const
{
  if (!isVerbose())
    return;
  std::cout << tensors.size() << " " << label << "s:" << std::endl;
  for (size_t n = 0; n < tensors.size(); ++n) {
    std::cout << "   " << label << " #" << n << " shape: "
              << PrintUtils::toString(tensors[n].getShape(), false, true)
              << std::endl;
    // Tensor contents are printed only above verbosity 3; lower levels show shapes only.
    if (getVerbosity() > 3)
      std::cout << tensors[n] << std::endl;
  }
}

DoubleTensor TcNode::tcComputeForwardPlainWrapper(
  const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("forward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Actions:" << std::endl;
  // The count is checked first, so the per-input shape checks below never index past inputShapes.
  if (inputs.size() != inputShapes.size())
    throw std::invalid_argument(
      "Tensor circuit node " + getTypeAndNameAsString() + " expects " +
      std::to_string(inputShapes.size()) + " input(s), " +
      std::to_string(inputs.size()) + " given");
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i].assertShapeEquals(inputShapes.at(i).getDimSizes());
  DoubleTensor res = tcComputeForwardPlain(inputs);
  if (verbose) {
    std::cout << "   Output shape: "
              << PrintUtils::toString(res.getShape(), false, true)
              << std::endl;
    if (getVerbosity() > 3)
      std::cout << res << std::endl;
  }
  return res;
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlainWrapper(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("backward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose()) {
    std::cout << "   Output gradient shape: "
              << PrintUtils::toString(outputGradient.getShape(), false, true)
              << std::endl;
    if (getVerbosity() > 3)
      std::cout << outputGradient << std::endl;
    std::cout << "   Actions:" << std::endl;
  }
  // Gradients are zeroed lazily on the first backward pass after construction or an update. Later
  // passes add to them until updatePlainWeights runs.
  if (plainGradients.empty() && !plainWeights.empty())
    resetPlainGradients();
  std::vector<DoubleTensor> res = tcComputeBackwardPlain(outputGradient, inputs);
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("output", res);
  return res;
}

std::streamoff TcNode::save(std::ostream& out) const
{
  // The field order here is the file format; load reads the same sequence, with each list preceded
  // by its size.
  const std::streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeSizeT(out, inputShapes.size());
  for (const NnDataShape& s : inputShapes)
    s.save(out);
  outputShape.save(out);
  outputMetadata.save(out);
  BinIoUtils::writeDoubleVector(out, inputScaleFactors);
  BinIoUtils::writeInt32(out, perFeatureScalesPropagation);
  BinIoUtils::writeDoubleVector(out, inputPerFeatureScaleFactors);
  BinIoUtils::writeDoubleVector(out, outputPerFeatureScaleFactors);
  BinIoUtils::writeSizeT(out, tags.size());
  for (const std::string& tag : tags)
    BinIoUtils::writeString(out, tag);
  BinIoUtils::writeStringVector(out, weightNames);
  BinIoUtils::writeSizeT(out, plainWeightShapes.size());
  for (const std::vector<int>& shape : plainWeightShapes)
    BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeSizeT(out, plainWeights.size());
  for (const DoubleTensor& w : plainWeights)
    w.save(out);
  BinIoUtils::writeSizeT(out, heWeights.size());
  for (const auto& w : heWeights)
    w->save(out);
  BinIoUtils::writeSizeT(out, heWeightLayouts.size());
  for (const TensorDimensionMapping& m : heWeightLayouts)
    m.save(out);
  BinIoUtils::writeDoubleVector(out, heWeightScales);
  return out.tellp() - start;
}

std::streamoff TcNode::load(std::istream& in)
{
  // Everything is read into locals and committed only after every check passes, which is how a
  // failure leaves the node untouched.
  const std::streampos start = in.tellg();
  auto checkStream = [&in] {
    if (!in)
      throw corrupt("unexpected end of data");
  };
  std::string newName = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  std::vector<NnDataShape> newInputShapes(
    BinIoUtils::readSizeTChecked(in, MAX_SHAPES));
  // Checked after each count so a failed stream stops before the loops read elements from it.
  checkStream();
  for (NnDataShape& s : newInputShapes)
    s.load(in);
  NnDataShape newOutputShape;
  newOutputShape.load(in);
  HeTensorMetadata newMetadata;
  newMetadata.load(in);
  std::vector<double> newInputScales =
    BinIoUtils::readDoubleVector(in, MAX_VECTOR);
  const int propagation = BinIoUtils::readInt32(in);
  std::vector<double> newInputPerFeature =
    BinIoUtils::readDoubleVector(in, MAX_VECTOR);
  std::vector<double> newOutputPerFeature =
    BinIoUtils::readDoubleVector(in, MAX_VECTOR);
  const size_t numTags = BinIoUtils::readSizeTChecked(in, MAX_TAGS);
  checkStream();
  std::set<std::string> newTags;
  for (size_t i = 0; i < numTags; ++i)
    newTags.insert(BinIoUtils::readString(in, MAX_NAME_LENGTH));
  std::vector<std::string> newWeightNames =
    BinIoUtils::readStringVector(in, MAX_VECTOR, MAX_WEIGHT_NAME_LENGTH);
  std::vector<std::vector<int>> newShapes(
    BinIoUtils::readSizeTChecked(in, MAX_WEIGHTS));
  checkStream();
  for (std::vector<int>& shape : newShapes)
    shape = BinIoUtils::readDimIntVector(in, MAX_VECTOR);
  std::vector<DoubleTensor> newWeights(
    BinIoUtils::readSizeTChecked(in, MAX_WEIGHTS));
  checkStream();
  for (DoubleTensor& w : newWeights)
    w.load(in);
  const size_t numHe = BinIoUtils::readSizeTChecked(in, MAX_HE_WEIGHTS);
  checkStream();
  std::vector<std::shared_ptr<TileTensor>> newHeWeights;
  for (size_t i = 0; i < numHe; ++i) {
    // Reaching the HE context needs the circuit pointer set, so loading a node that has HE weights
    // throws when it is not. A node without HE weights never reaches this line.
    std::shared_ptr<Saveable> obj = Saveable::load(getHeContext(), in);
    auto tile = std::dynamic_pointer_cast<TileTensor>(obj);
    if (tile == nullptr)
      throw std::runtime_error(
        "Expected input to contain an object of type TileTensor. Instead "
        "found " +
        obj->getClassNameImpl());
    newHeWeights.push_back(std::move(tile));
  }
  std::vector<TensorDimensionMapping> newLayouts(
    BinIoUtils::readSizeTChecked(in, MAX_HE_WEIGHTS));
  checkStream();
  for (TensorDimensionMapping& m : newLayouts)
    m.load(in);
  std::vector<double> newHeScales = BinIoUtils::readDoubleVector(in, MAX_VECTOR);
  checkStream();

  // Values outside the FORWARD_PROPAGATION to NO_PROPAGATION range are refused before the cast to
  // the enum.
  if (propagation < FORWARD_PROPAGATION || propagation > NO_PROPAGATION)
    throw corrupt("unknown per-feature scale propagation " +
                  std::to_string(propagation));
  // A node whose confidential information was cleared keeps its weight
  // names and shapes but no weights.
  if (newWeightNames.size() != newShapes.size() ||
      (newWeightNames.size() != newWeights.size() && !newWeights.empty()))
    throw corrupt("weight names, shapes and weights differ in number");
  // Each HE weight needs its own layout and scale at the same index.
  if (newHeWeights.size() != newLayouts.size() ||
      newHeWeights.size() != newHeScales.size())
    throw corrupt("HE weights, their layouts and their scales differ in "
                  "number");

  // Commit point: from here on nothing can fail, so the node changes all at once.
  name = std::move(newName);
  inputShapes = std::move(newInputShapes);
  outputShape = std::move(newOutputShape);
  outputMetadata = std::move(newMetadata);
  inputScaleFactors = std::move(newInputScales);
  perFeatureScalesPropagation =
    static_cast<PerFeatureScalesPropagation>(propagation);
  inputPerFeatureScaleFactors = std::move(newInputPerFeature);
  outputPerFeatureScaleFactors = std::move(newOutputPerFeature);
  tags = std::move(newTags);
  weightNames = std::move(newWeightNames);
  plainWeightShapes = std::move(newShapes);
  plainWeights = std::move(newWeights);
  heWeights = std::move(newHeWeights);
  heWeightLayouts = std::move(newLayouts);
  heWeightScales = std::move(newHeScales);
  return in.tellg() - start;
}

} // namespace tilecrypt
