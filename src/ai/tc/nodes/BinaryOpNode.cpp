/*
 * Scale bookkeeping and serialization shared by two-input nodes. save and load append
 * otherScaleMultiplier after the base node data. handleInputScaleFactors derives the output scale
 * from the two input scales: the product for multiplicative kinds, and for additive kinds the main
 * input's scale plus the ratio of main to other. Both setters end by calling it, so the output
 * scale always follows the latest input scales.
 */
#include "ai/tc/nodes/BinaryOpNode.h"

#include <cmath>

#include "ai/ModelMode.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

BinaryOpNode::~BinaryOpNode() = default;

std::streamoff BinaryOpNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDouble(out, otherScaleMultiplier);
  return out.tellp() - start;
}

std::streamoff BinaryOpNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  otherScaleMultiplier = BinIoUtils::readDouble(in);
  return in.tellg() - start;
}

int BinaryOpNode::getIndexOfOther() const
{
  // In transformer mode input 1 is always the other input, whatever the shapes.
  if (getTensorCircuit().config.mode == ModelMode::TRANSFORMER_MODE)
    return 1;
  const int32_t n0 = static_cast<int32_t>(inputShapes.at(0).getNumElements());
  const int32_t n1 = static_cast<int32_t>(inputShapes.at(1).getNumElements());
  // Example: 100 elements against 10 gives 1, 10 against 100 gives 0, and a tie gives 1.
  return n0 >= n1 ? 1 : 0;
}

void BinaryOpNode::handleInputScaleFactors()
{
  const double s0 = inputScaleFactors.at(0);
  const double s1 = inputScaleFactors.at(1);
  if (isMultiplicativeBinaryOp()) {
    outputMetadata.scaleFactor = s0 * s1;
    return;
  }
  const int o = getIndexOfOther();
  const double sm = o == 1 ? s0 : s1;
  const double so = o == 1 ? s1 : s0;
  // Example: main scale 4 and other scale 2 give a multiplier of 2 and an output scale of 4.
  otherScaleMultiplier = sm / so;
  outputMetadata.scaleFactor = sm;
}

void BinaryOpNode::setInputScaleFactor(double scaleFactor, int inputIndex)
{
  inputScaleFactors.at(inputIndex) = scaleFactor;
  handleInputScaleFactors();
}

void BinaryOpNode::setOutputScaleFactor(double requiredOutputScaleFactor)
{
  double c = requiredOutputScaleFactor / outputMetadata.scaleFactor;
  // For a product, scaling both inputs by sqrt(c) multiplies the output by c: going from 4 to a
  // required 16 gives c = 4, so each input scale is doubled.
  if (isMultiplicativeBinaryOp())
    c = std::sqrt(c);
  inputScaleFactors.at(0) *= c;
  inputScaleFactors.at(1) *= c;
  handleInputScaleFactors();
  // Needs outputMetadata.scaleFactor to be current on entry, since the correction c is computed
  // from it.
  always_assert(MathUtils::isEqual(requiredOutputScaleFactor,
                                   outputMetadata.scaleFactor, 1e-10));
}

} // namespace tilecrypt
