/*
 * Implements the polynomial activation node: the cleartext forward and backward passes,
 * serialization that includes encrypted coefficient tiles, and the scale bookkeeping that lets the
 * polynomial absorb its input and output scale factors. In normalized mode the output scale is
 * tied to the input scale through the degree and the magnitude of the leading coefficient.
 * Otherwise the two scales are independent, and the coefficients are rescaled to bridge them. The
 * normalized scale setters call computeNormFactor, which records the sign of the leading
 * coefficient, before computeActualCoeffs, which reads that sign.
 */
#include "ai/tc/nodes/PolyNode.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/MathUtils.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

const std::string PolyNode::polyActivation = "poly";
const std::string PolyNode::squareActivation = "square";

namespace {

// Formats with printf-style "%f", which gives six decimals; for example, 0.5 becomes "0.500000".
std::string formatF(double v)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

} // namespace

PolyNode::PolyNode() = default;

PolyNode::~PolyNode() = default;

std::streamoff PolyNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeString(out, activationType);
  BinIoUtils::writeDoubleVector(out, coeffs);
  BinIoUtils::writeDoubleVector(out, actualCoeffs);
  BinIoUtils::writeBool(out, leadingCoeffNegative);
  // The tile count is written before the tiles so that load knows how many to read; load caps this
  // count at MAX_ENCRYPTED_COEFFS.
  BinIoUtils::writeSizeT(out, encryptedCoeffs.size());
  for (const CTile& c : encryptedCoeffs)
    c.save(out);
  return out.tellp() - start;
}

std::streamoff PolyNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  // The list is cleared first so that loading into a reused node does not append to its old tiles.
  encryptedCoeffs.clear();
  activationType = BinIoUtils::readString(in, MAX_TYPE_LENGTH);
  coeffs = BinIoUtils::readDoubleVector(in, MAX_COEFFS);
  actualCoeffs = BinIoUtils::readDoubleVector(in, MAX_COEFFS);
  leadingCoeffNegative = BinIoUtils::readBool(in);
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_ENCRYPTED_COEFFS);
  for (size_t i = 0; i < n; ++i) {
    // Each tile is built on the node's HE context before its data is read.
    CTile c(getHeContext());
    c.load(in);
    encryptedCoeffs.push_back(c);
  }
  return in.tellg() - start;
}

std::shared_ptr<TcNode> PolyNode::cloneWithoutWeights() const
{
  return std::make_shared<PolyNode>(*this);
}

void PolyNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  if (activationType != squareActivation && activationType != polyActivation)
    throw std::runtime_error("Unsupported activation type: " + activationType +
                             " in " + getTypeAndNameAsString());
  if (activationType == polyActivation && coeffs.empty())
    throw std::runtime_error(getTypeAndNameAsString() +
                             ": a polynomial activation needs at least one "
                             "coefficient");
  outputShape = inputShapes.at(0);
}

void PolyNode::stepClearConfidentialInfo()
{
  // The rescaled cleartext coefficients are dropped only when parameters are encrypted; coeffs
  // itself is kept.
  if (isEncryptedParameters())
    actualCoeffs.clear();
}

DoubleTensor PolyNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  if (activationType == squareActivation)
    res.elementMultiply(inputs.at(0));
  else if (activationType == polyActivation)
    res.elementPolyEval(coeffs);
  else
    throw std::runtime_error("Unsupported activation type: " + activationType);
  return res;
}

std::vector<DoubleTensor> PolyNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  for (const DoubleTensor& x : inputs) {
    DoubleTensor d = x;
    if (activationType == squareActivation) {
      // The derivative of x squared is 2x, so the copy of x is doubled.
      d.multiplyScalar(2);
    } else if (activationType == polyActivation) {
      std::vector<double> deriv;
      // The derivative coefficients are (k+1) times coeffs[k+1]; for example, [c0, c1, c2, c3]
      // gives [c1, 2c2, 3c3]. A constant polynomial gives an empty list, so the gradient is set to
      // zero.
      for (size_t k = 0; k + 1 < coeffs.size(); ++k)
        deriv.push_back((k + 1) * coeffs[k + 1]);
      if (deriv.empty())
        d.setVal(0);
      else
        d.elementPolyEval(deriv);
    } else {
      throw std::runtime_error("Unsupported activation type: " +
                               activationType);
    }
    // Chain rule: the local derivative is multiplied by the incoming gradient element by element.
    d.elementMultiply(outputGradient);
    res.push_back(std::move(d));
  }
  return res;
}

void PolyNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("PolyNode::stepRunHe not implemented");
}

bool PolyNode::isNegate() const
{
  // True only for the coefficients exactly [0, -1].
  return coeffs.size() == 2 && coeffs[0] == 0 && coeffs[1] == -1;
}

// The checks run in this order. The square is always normalized. Encrypted parameters are never
// normalized. Negation always is. Otherwise, when the internal flag allows it, the configuration's
// request decides, and without a request a polynomial is normalized only if it has at most five
// coefficients. Without the flag, nothing else is normalized.
bool PolyNode::isNormalizedPolyMode() const
{
  if (activationType == squareActivation)
    return true;
  always_assert(activationType == polyActivation);
  const std::optional<bool> requested =
    getNeuralNetConfig().getNormalizePolyActivation();
  if (isEncryptedParameters()) {
    if (requested.has_value() && *requested)
      std::cout << "WARNING: ignoring the request to normalize polynomial "
                   "activation coefficients in encrypted mode."
                << std::endl;
    return false;
  }
  if (isNegate())
    return true;
  if (tilecryptInternalFlags().allowPolyNormalization) {
    if (requested.has_value())
      return *requested;
    return coeffs.size() <= 5;
  }
  if (requested.has_value() && *requested)
    std::cout << "WARNING: ignoring the request to normalize polynomial, "
                 "disabled by the configuration."
              << std::endl;
  return false;
}

bool PolyNode::isOutputScaleIndependentOfInputScale() const
{
  return !isNormalizedPolyMode();
}

int PolyNode::getDegree() const
{
  if (activationType == squareActivation)
    return 2;
  // A "poly" node carries at least one coefficient (validation refuses
  // none); a lone constant is taken as degree 0.
  return coeffs.empty() ? 0 : static_cast<int>(coeffs.size()) - 1;
}

double PolyNode::computeNormFactor()
{
  if (!isNormalizedPolyMode() || activationType == squareActivation)
    return 1;
  if (coeffs.empty())
    throw std::runtime_error(getTypeAndNameAsString() +
                             ": a polynomial activation needs at least one "
                             "coefficient");
  // The magnitude of the leading coefficient becomes the divisor of the output scale in
  // setInputScaleFactor, so a value within 1e-10 of zero is refused.
  const double a = coeffs.back();
  if (MathUtils::isEqual(a, 0, 1e-10))
    throw std::runtime_error(
      "Encountered polynomial activation of degree " +
      std::to_string(getDegree()) +
      " where the coefficient of the highest power has a value of " +
      formatF(a) +
      " which equals zero or is very close to zero. This is not allowed "
      "unless normalization of coefficients is turned off. Please turn it off "
      "using NeuralNetConfig::setNormalizePolyActivation(false) applied on "
      "the NeuralNetConfig object of the plain neural network.");
  // The sign is recorded here and read by computeActualCoeffs.
  leadingCoeffNegative = a < 0;
  return std::abs(a);
}

void PolyNode::computeActualCoeffs()
{
  if (activationType != polyActivation)
    return;
  // actualCoeffs[i] = t * coeffs[i] / sIn^i, so evaluating them at the scaled input sIn*x yields
  // t*p(x). For example, coeffs [1, 2] with sIn 2 and t 3 give [3, 3], and 3 + 3(2x) = 3(1 + 2x).
  const double sIn = inputScaleFactors.at(0);
  double t = getOutputScaleFactor();
  if (leadingCoeffNegative)
    t = -t;
  actualCoeffs = coeffs;
  for (size_t i = 0; i < actualCoeffs.size(); ++i)
    actualCoeffs[i] = (t / std::pow(sIn, static_cast<double>(i))) * coeffs[i];
}

void PolyNode::setInputScaleFactor(double newScaleFactor, int index)
{
  always_assert(index == 0);
  // Scale factors must be positive.
  always_assert(newScaleFactor > 0);
  inputScaleFactors.at(0) = newScaleFactor;
  if (isOutputScaleIndependentOfInputScale()) {
    computeActualCoeffs();
    return;
  }
  // In normalized mode the output scale is sIn^d / |a|; for example, degree 2, sIn 4 and a = -0.5
  // give 16 / 0.5 = 32. A large degree can overflow pow, which throws.
  const int d = getDegree();
  const double x = std::pow(newScaleFactor, d);
  if (std::isinf(x) || std::isnan(x))
    throw std::runtime_error("Reached an output scale factor of infinity or "
                             "nan. Current output scale factor=" +
                             formatF(x) + " maxDegree=" + std::to_string(d));
  outputMetadata.scaleFactor = x / computeNormFactor();
  computeActualCoeffs();
}

void PolyNode::setOutputScaleFactor(double newScaleFactor)
{
  always_assert(newScaleFactor > 0);
  outputMetadata.scaleFactor = newScaleFactor;
  if (isNormalizedPolyMode()) {
    const int d = getDegree();
    // This inverts the input-scale rule: sIn = (|a| * sOut)^(1/d). For example, |a| 0.5 and sOut
    // 32 give sqrt(16) = 4. For the square the factor is 1, so sIn is the square root of sOut.
    const double x =
      std::pow(computeNormFactor() * newScaleFactor, 1.0 / d);
    if (std::isinf(x) || std::isnan(x))
      throw std::runtime_error("Reached an input scale factor of infinity or "
                               "nan. Current input scale factor=" +
                               formatF(x) + " maxDegree=" + std::to_string(d));
    inputScaleFactors.at(0) = x;
  }
  computeActualCoeffs();
}

void PolyNode::initScaleHandlingMembers()
{
  // The base sets the scale members first; the actual coefficients are then derived from them.
  TcNode::initScaleHandlingMembers();
  computeActualCoeffs();
}

EvalType PolyNode::getPolyEvalType() const
{
  // An evaluation type from the configuration wins. Otherwise up to five coefficients use
  // MIN_DEPTH, and more use NUMERICAL_STABILITY.
  const std::optional<EvalType> t =
    getNeuralNetConfig().getPolyActivationEvalType();
  if (t.has_value())
    return *t;
  return coeffs.size() <= 5 ? MIN_DEPTH : NUMERICAL_STABILITY;
}

bool PolyNode::getRequiresCompress(const TTShape& shape) const
{
  // Compression is needed only with automatic bootstrapping, for a true polynomial that is not
  // negation and has more than five coefficients, and when TTRemapOps says the shape requires it.
  return getHeContext().getAutomaticBootstrapping() &&
         activationType == polyActivation && !isNegate() &&
         coeffs.size() > 5 && TTRemapOps::requiresCompress(shape);
}

bool PolyNode::isEncryptedParameters() const
{
  // Parameters count as encrypted in encrypted mode unless the configuration keeps the activation
  // coefficients in plain form.
  const TensorCircuitConfig& c = getTensorCircuit().config;
  return c.isEncryptedMode && !c.plainPolyActivationCoeffsInEncryptedNn;
}

} // namespace tilecrypt
