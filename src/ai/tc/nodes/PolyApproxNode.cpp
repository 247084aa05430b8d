/*
 * Holds a named non-polynomial function and the name of its approximation method, and evaluates
 * the cleartext counterpart element by element. Validation and every forward pass check that the
 * function is one of three known names and that the method is the one paired with it. The output
 * shape equals the input shape.
 */
#include "ai/tc/nodes/PolyApproxNode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/PlainPolyApprox.h"

namespace tilecrypt {

namespace {

// Function names are compared exactly, including case.
const std::string FUNCTION_INV_SQRT = "1/sqrt";
const std::string FUNCTION_RELU = "relu";
const std::string FUNCTION_GELU = "gelu";

} // namespace

PolyApproxNode::PolyApproxNode() = default;

PolyApproxNode::~PolyApproxNode() = default;

std::streamoff PolyApproxNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  // The fields are written in the same order that load reads them.
  BinIoUtils::writeString(out, function);
  BinIoUtils::writeString(out, approximationMethod);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeDouble(out, minInput);
  BinIoUtils::writeDouble(out, maxInput);
  return out.tellp() - start;
}

std::streamoff PolyApproxNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  // Each string read is bounded by MAX_NAME_LENGTH.
  function = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  approximationMethod = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  numIterations = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  minInput = BinIoUtils::readDouble(in);
  maxInput = BinIoUtils::readDouble(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> PolyApproxNode::cloneWithoutWeights() const
{
  return std::make_shared<PolyApproxNode>(*this);
}

void PolyApproxNode::checkFunctionAndMethod() const
{
  // Each function accepts exactly one method name; for example, "relu" with "goldschmidt" passes
  // the first check and throws at the second.
  std::string required;
  if (function == FUNCTION_INV_SQRT)
    required = "goldschmidt";
  else if (function == FUNCTION_RELU)
    required = "reluByRoots";
  else if (function == FUNCTION_GELU)
    required = "geluBySigmoid";
  else
    throw std::invalid_argument(
      "PolyApproxPlainLayer::forward() failed: Unsupported function " +
      function + " is specified in the TcNode object");
  if (approximationMethod != required)
    throw std::invalid_argument(
      "PolyApproxPlainLayer::forward() failed: Unsupported approximation "
      "method " +
      approximationMethod + " is specified in the TcNode object");
}

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  checkFunctionAndMethod();
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyApproxNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  checkFunctionAndMethod();
  // The range is made symmetric; for example, minInput -8 and maxInput 3 give 8, so the
  // approximation covers -8 to 8.
  const double r = std::max(std::abs(maxInput), std::abs(minInput));
  // The inverse square root uses numIterations and scale rather than the range. The final else
  // handles "gelu", since the check above has already refused every other name.
  if (function == FUNCTION_INV_SQRT)
    PlainPolyApprox::goldschmitInverseSqrt(res, numIterations, scale);
  else if (function == FUNCTION_RELU)
    PlainPolyApprox::reluBySign15(res, r);
  else
    PlainPolyApprox::geluBySigmoid(res, r);
  return res;
}

} // namespace tilecrypt
