/*
 * Inference-time batch normalization driven by four per-feature weight vectors. Validation checks
 * the axis and gives each weight the shape {n}, where n is the input size along that axis. The
 * plain forward pass flattens the weights and hands them to DoubleTensor::batchNorm. For scale
 * handling, each feature's multiplier scales/sqrt(vars+epsilon) becomes a per-feature scale
 * factor: it is pushed backward as is, or forward through MathUtils::getInverse, depending on
 * perFeatureScalesPropagation. Variances are checked every time they are used, because weights may
 * be set after validation.
 */
#include "ai/tc/nodes/BatchNormNode.h"

#include <cmath>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Works on a copy so the caller's tensor keeps its shape, reshapes it to one dimension, and reads
// the values in order.
std::vector<double> flatValues(const DoubleTensor& t)
{
  DoubleTensor c = t;
  c.reshapeLastOrder({static_cast<int>(c.size())}, false);
  std::vector<double> res(c.size());
  for (int i = 0; i < static_cast<int>(c.size()); ++i)
    res[i] = c.at(i);
  return res;
}

} // namespace

// The order of these names fixes weight indices 0 to 3, which tcComputeForwardPlain reads by
// position.
BatchNormNode::BatchNormNode() : TcNode({"means", "vars", "scales", "biases"})
{
}

BatchNormNode::~BatchNormNode() = default;

std::streamoff BatchNormNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  BinIoUtils::writeDouble(out, epsilon);
  return out.tellp() - start;
}

std::streamoff BatchNormNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  epsilon = BinIoUtils::readDouble(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> BatchNormNode::cloneWithoutWeights() const
{
  return std::make_shared<BatchNormNode>(*this);
}

int BatchNormNode::getNumFeatures() const
{
  // Example: input shape [8,16,32,32] with axis 1 gives 16 features, hence 64 parameters.
  return inputShapes.at(0).getDimSize(axis);
}

int BatchNormNode::getNumParameters() const { return 4 * getNumFeatures(); }

void BatchNormNode::checkVariances(const std::vector<double>& vars) const
{
  for (size_t f = 0; f < vars.size(); ++f)
    if (!(vars[f] + epsilon > 0))
      throw std::runtime_error(
        "Batch normalization " + getTypeAndNameAsString() + ": feature " +
        std::to_string(f) + " has variance plus epsilon " +
        std::to_string(vars[f] + epsilon) + ", which must be above 0");
}

void BatchNormNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // The axis must lie within the input's order. The batch axis 0 is allowed only when the model
  // fixes the batch size, since otherwise the feature count would not be fixed.
  if (axis < 0 || axis >= in.getOrder() ||
      (axis == 0 && !in.getModelSpecifiedFixedBatchSize()))
    throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                             " for batch normalization with input " +
                             in.toString(VERBOSITY_REGULAR));
  const int n = getNumFeatures();
  for (const std::string& w : {"means", "vars", "scales", "biases"})
    setPlainWeightShape(getWeightIndexByName(w), {n});
  outputShape = in;
  const int v = getWeightIndexByName("vars");
  // Shapes can be validated before any weights exist; the variances are checked only once they are
  // present.
  if (plainWeights.at(v).size() > 0)
    checkVariances(flatValues(plainWeights.at(v)));
}

void BatchNormNode::stepInitRandomWeights(double minRandValue,
                                          double maxRandValue,
                                          double sparseRate)
{
  TcNode::stepInitRandomWeights(minRandValue, maxRandValue, sparseRate);
  const int v = getWeightIndexByName("vars");
  DoubleTensor ones;
  // The random values are replaced by ones for the variances so that checkVariances does not
  // refuse them.
  ones.init(plainWeightShapes.at(v), 1.0);
  setPlainWeight(v, ones);
}

DoubleTensor BatchNormNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("BatchNormNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // The indices 0 to 3 match the constructor's name order: means, vars, scales, biases.
  const std::vector<double> means = flatValues(plainWeights.at(0));
  const std::vector<double> vars = flatValues(plainWeights.at(1));
  const std::vector<double> scales = flatValues(plainWeights.at(2));
  const std::vector<double> biases = flatValues(plainWeights.at(3));
  // Checked again here because the weights may have been replaced after validation.
  checkVariances(vars);
  res.batchNorm(axis, means, vars, scales, biases, epsilon);
  return res;
}

std::vector<double> BatchNormNode::calcPlainMultFactor() const
{
  const std::vector<double> vars =
    flatValues(plainWeights.at(getWeightIndexByName("vars")));
  const std::vector<double> scales =
    flatValues(plainWeights.at(getWeightIndexByName("scales")));
  const int n = getNumFeatures();
  // The sizes are checked explicitly because initScaleHandlingMembers reaches this code with
  // whatever weights are set.
  if (static_cast<int>(vars.size()) != n ||
      static_cast<int>(scales.size()) != n)
    throw std::runtime_error("Batch normalization " +
                             getTypeAndNameAsString() +
                             ": the plain weights vars and scales must hold " +
                             std::to_string(n) + " values each");
  checkVariances(vars);
  std::vector<double> res(n);
  for (int f = 0; f < n; ++f)
    res[f] = scales[f] / std::sqrt(vars[f] + epsilon);
  return res;
}

bool BatchNormNode::isEncryptedParameters() const
{
  const TensorCircuitConfig& c = getTensorCircuit().config;
  // The parameters stay encrypted only in encrypted mode, and only when the plain batch norm
  // option is off.
  return c.isEncryptedMode && !c.plainBatchNormInEncryptedNn;
}

bool BatchNormNode::initiatesPerFeatureScales() const
{
  const NnDataShape& in = inputShapes.at(0);
  // Per-feature scales start here only for an order-4 input normalized along its channel
  // dimension, and only when the parameters are plaintext.
  return in.getOrder() == 4 && axis == in.getChannelsDim() &&
         !isEncryptedParameters();
}

void BatchNormNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  const std::vector<double> m = calcPlainMultFactor();
  // Backward propagation puts the multipliers on the input; forward propagation puts their
  // getInverse on the output; any other setting clears both.
  switch (perFeatureScalesPropagation) {
  case BACKWARD_PROPAGATION:
    inputPerFeatureScaleFactors = m;
    outputPerFeatureScaleFactors.clear();
    break;
  case FORWARD_PROPAGATION:
    outputPerFeatureScaleFactors = MathUtils::getInverse(m);
    inputPerFeatureScaleFactors.clear();
    break;
  default:
    inputPerFeatureScaleFactors.clear();
    outputPerFeatureScaleFactors.clear();
  }
}

} // namespace tilecrypt
