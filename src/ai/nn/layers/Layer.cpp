/*
 * Holds the state shared by every network layer: its index into the network context's tensor
 * circuit, its name, and two lifecycle flags, initialized and then weights initialized, which the
 * validate methods enforce in that order. save and load write and read these fields in one fixed
 * order and return the number of bytes they span.
 */
#include "ai/nn/layers/Layer.h"

#include <stdexcept>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

Layer::Layer(const NeuralNetContext& nnContext, int layerIndex)
  : nnContext(nnContext), layerIndex(layerIndex)
{}

Layer::~Layer() = default;

void Layer::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("Layer has not been initialized yet");
}

void Layer::markInitWeights()
{
  // Weights can only be marked once the layer itself is initialised.
  validateInit();
  weightsInitialized = true;
}

void Layer::validateInitWeights() const
{
  validateInit();
  if (!weightsInitialized)
    throw std::runtime_error("Layer weights have not been initialized yet");
}

const TcNode& Layer::getTcNode() const
{
  // The layer index is used as the node index in the circuit; a negative index fails the assertion
  // instead of indexing the circuit.
  always_assert(layerIndex >= 0);
  return nnContext.getTensorCircuit().getNode(layerIndex);
}

const TcNode& Layer::getTcNode()
{
  always_assert(layerIndex >= 0);
  return nnContext.getTensorCircuit().getNode(layerIndex);
}

std::string Layer::getTypeAsString() const
{
  return TcNode::convertTypeToString(type);
}

std::string Layer::getTypeAndNameAsString() const
{
  std::string res = getTypeAsString();
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

void Layer::validateNumInputs(int numInputs, int expectedNumInputs) const
{
  if (numInputs != expectedNumInputs)
    throw std::runtime_error("Neural Network " + getTypeAndNameAsString() +
                             " layer expects " +
                             std::to_string(expectedNumInputs) +
                             " input(s), " + std::to_string(numInputs) +
                             " given");
}

std::streamoff Layer::save(std::ostream& out) const
{
  validateInitWeights();
  // The result is the difference in stream position, counting exactly the bytes written here; the
  // write order must match load.
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, reservedFlag);
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, weightsInitialized);
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, layerIndex);
  return out.tellp() - start;
}

std::streamoff Layer::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const bool reserved = BinIoUtils::readBool(in);
  const bool init = BinIoUtils::readBool(in);
  const bool initWeights = BinIoUtils::readBool(in);
  // Fields are read into locals and assigned only after the stream and index checks pass, so a
  // truncated or corrupt record leaves the layer unchanged.
  std::string loadedName = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  const int index = BinIoUtils::readInt32(in);
  if (!in)
    throw std::runtime_error("Input stream is corrupt: layer is truncated");
  if (index < 0)
    throw std::runtime_error(
      "Input stream is corrupt: negative layer index " + std::to_string(index));
  reservedFlag = reserved;
  initialized = init;
  weightsInitialized = initWeights;
  name = std::move(loadedName);
  layerIndex = index;
  return in.tellg() - start;
}

} // namespace tilecrypt
