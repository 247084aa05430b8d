/*
 * Implements the recording ciphertext. Every operation checks that the operands name circuit nodes
 * and agree in size, builds a node of the matching type through makeNode, moves this ciphertext to
 * that node's fresh id and hands the node to the owning CircuitContext. Chain indices are tracked,
 * not computed: multiply, multiplyPlain, square, multiplyScalar(double), nullifyImaginaryPart and
 * both rescales drop one level through lowered; setChainIndex sets it; the rest keep it. The
 * values are carried only for size checks, saving and input nodes. load turns a saved ciphertext
 * into a new input node of the circuit.
 */
#include "circuit/CircuitCiphertext.h"

#include <stdexcept>
#include <string>

#include "circuit/CircuitContext.h"
#include "circuit/CircuitPlaintext.h"
#include "circuit/Nodes.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

using namespace circuit;

CircuitCiphertext::CircuitCiphertext(const CircuitContext& context)
    : AbstractCiphertext(context), circuitContext(&context)
{}

CircuitCiphertext::~CircuitCiphertext() = default;

uint64_t CircuitCiphertext::setNewId()
{
  // Ids come from the context's circuit, which every ciphertext and plaintext of that context
  // draws from.
  id = circuitContext->drawNodeId();
  idAssigned = true;
  return id;
}

// ---------------------------------------------------------------------------
// Checks

void CircuitCiphertext::validateHasId() const
{
  if (!idAssigned)
    throw std::runtime_error(
      "CircuitCiphertext: the ciphertext was never encrypted or loaded, so "
      "it stands for no node of the circuit");
}

void CircuitCiphertext::validateCompatibility(
  const CircuitCiphertext& other) const
{
  // The size check runs on every call. The chain-index check is skipped when the traits say
  // indices are managed automatically, which holds for the constructor's defaults but follows the
  // imitated context's traits after imitate.
  if (other.values.size() != values.size())
    throw std::invalid_argument("mismatching sizes");
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument(
      "CircuitCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(getChainIndex()) +
      ", other ciphertext: " + std::to_string(other.getChainIndex()));
}

void CircuitCiphertext::validateCompatibility(
  const CircuitPlaintext& other) const
{
  if (other.getValues().size() != values.size())
    throw std::invalid_argument("mismatching sizes");
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument(
      "CircuitCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(getChainIndex()) +
      ", other plaintext: " + std::to_string(other.getChainIndex()));
}

int CircuitCiphertext::lowered() const
{
  // Example: 5 gives 4, while 0 and the unset -1 are returned as they are.
  return chainIndex > 0 ? chainIndex - 1 : chainIndex;
}

// ---------------------------------------------------------------------------
// Recording

template <typename NodeT, typename... Args>
std::shared_ptr<NodeT> CircuitCiphertext::makeNode(
  const std::vector<uint64_t>& inputs,
  int requestedChainIndex,
  Args&&... args)
{
  // The input ids were copied into inputs before this call, so the node consumes the old ids even
  // though id is replaced below.
  const uint64_t newId = circuitContext->drawNodeId();
  auto node = std::make_shared<NodeT>(newId, std::forward<Args>(args)...);
  for (uint64_t in : inputs)
    node->addInputId(in);
  id = newId;
  // A negative request, such as -1 or lowered() on an unset index, keeps the current chain index.
  // Any value of 0 or more replaces it before the node copies it.
  if (requestedChainIndex >= 0)
    chainIndex = requestedChainIndex;
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  return node;
}

template <typename NodeT>
void CircuitCiphertext::binaryOp(const AbstractCiphertext& other,
                                 int requestedChainIndex)
{
  const CircuitCiphertext& o = dynamic_cast<const CircuitCiphertext&>(other);
  validateHasId();
  o.validateHasId();
  validateCompatibility(o);
  // The braced list reads id and o.id before makeNode runs. For x.add(x), both inputs are
  // therefore the same old id.
  circuitContext->logOperator(
    makeNode<NodeT>({id, o.id}, requestedChainIndex));
}

template <typename NodeT>
void CircuitCiphertext::binaryOp(const AbstractPlaintext& other,
                                 int requestedChainIndex)
{
  const CircuitPlaintext& p = dynamic_cast<const CircuitPlaintext&>(other);
  validateHasId();
  validateCompatibility(p);
  // The plaintext's id is the second input. logPlaintextOperator also records an input node for
  // the plaintext unless it was encoded in the circuit.
  circuitContext->logPlaintextOperator(
    makeNode<NodeT>({id, p.getId()}, requestedChainIndex), p);
}

template <typename NodeT>
void CircuitCiphertext::unaryOp(int requestedChainIndex)
{
  validateHasId();
  circuitContext->logOperator(makeNode<NodeT>({id}, requestedChainIndex));
}

template <typename NodeT, typename ParamT>
void CircuitCiphertext::unaryOpWithParam(ParamT param, int requestedChainIndex)
{
  validateHasId();
  circuitContext->logOperator(
    makeNode<NodeT>({id}, requestedChainIndex, param));
}

// Concatenates the literal into the timer name. The guard times the rest of the enclosing
// function.
#define TC_CIRCUIT_TIMED(name) TimerSectionGuard timer("CircuitCiphertext::" name)

void CircuitCiphertext::add(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("add");
  binaryOp<AddNode>(o, -1);
}

void CircuitCiphertext::addRaw(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("addRaw");
  binaryOp<AddRawNode>(o, -1);
}

void CircuitCiphertext::sub(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("sub");
  binaryOp<SubNode>(o, -1);
}

void CircuitCiphertext::subRaw(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("subRaw");
  binaryOp<SubRawNode>(o, -1);
}

void CircuitCiphertext::multiply(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("multiply");
  // Lowering is computed from this ciphertext before the node is made. Example: chain index 3
  // gives a MulNode at 2, while multiplyRaw stays at 3.
  binaryOp<MulNode>(o, lowered());
}

void CircuitCiphertext::multiplyRaw(const AbstractCiphertext& o)
{
  TC_CIRCUIT_TIMED("multiplyRaw");
  binaryOp<MulRawNode>(o, -1);
}

void CircuitCiphertext::addPlain(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("addPlain");
  binaryOp<AddPlainNode>(p, -1);
}

void CircuitCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("addPlainRaw");
  binaryOp<AddPlainRawNode>(p, -1);
}

void CircuitCiphertext::subPlain(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("subPlain");
  binaryOp<SubPlainNode>(p, -1);
}

void CircuitCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("subPlainRaw");
  binaryOp<SubPlainRawNode>(p, -1);
}

void CircuitCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("multiplyPlain");
  binaryOp<MulPlainNode>(p, lowered());
}

void CircuitCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  TC_CIRCUIT_TIMED("multiplyPlainRaw");
  binaryOp<MulPlainRawNode>(p, -1);
}

void CircuitCiphertext::square()
{
  TC_CIRCUIT_TIMED("square");
  unaryOp<SquareNode>(lowered());
}

void CircuitCiphertext::squareRaw()
{
  TC_CIRCUIT_TIMED("squareRaw");
  unaryOp<SquareRawNode>(-1);
}

void CircuitCiphertext::addScalar(int v)
{
  TC_CIRCUIT_TIMED("addScalar");
  // The int scalar overloads keep the chain index; only multiplyScalar(double) lowers it.
  unaryOpWithParam<AddScalarIntNode>(v, -1);
}

void CircuitCiphertext::addScalar(double v)
{
  TC_CIRCUIT_TIMED("addScalar");
  unaryOpWithParam<AddScalarDoubleNode>(v, -1);
}

void CircuitCiphertext::multiplyScalar(int v)
{
  TC_CIRCUIT_TIMED("multiplyScalar");
  unaryOpWithParam<MultiplyScalarIntNode>(v, -1);
}

void CircuitCiphertext::multiplyScalar(double v)
{
  TC_CIRCUIT_TIMED("multiplyScalar");
  unaryOpWithParam<MultiplyScalarDoubleNode>(v, lowered());
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  TC_CIRCUIT_TIMED("multiplyImaginaryUnit");
  unaryOp<MultiplyImaginaryUnitNode>(-1);
}

void CircuitCiphertext::nullifyImaginaryPart()
{
  TC_CIRCUIT_TIMED("nullifyImaginaryPart");
  unaryOp<NullifyImaginaryPartNode>(lowered());
}

void CircuitCiphertext::relinearize()
{
  TC_CIRCUIT_TIMED("relinearize");
  unaryOp<RelinNode>(-1);
}

void CircuitCiphertext::rescale()
{
  TC_CIRCUIT_TIMED("rescale");
  unaryOp<RescNode>(lowered());
}

void CircuitCiphertext::rescaleRaw()
{
  TC_CIRCUIT_TIMED("rescaleRaw");
  unaryOp<RescRawNode>(lowered());
}

void CircuitCiphertext::conjugate()
{
  TC_CIRCUIT_TIMED("conjugate");
  unaryOp<ConjNode>(-1);
}

void CircuitCiphertext::conjugateRaw()
{
  TC_CIRCUIT_TIMED("conjugateRaw");
  unaryOp<ConjRawNode>(-1);
}

void CircuitCiphertext::negate()
{
  TC_CIRCUIT_TIMED("negate");
  unaryOp<NegNode>(-1);
}

void CircuitCiphertext::rotate(int n)
{
  TC_CIRCUIT_TIMED("rotate");
  unaryOpWithParam<RotateNode>(n, -1);
}

void CircuitCiphertext::setChainIndex(int ci)
{
  TC_CIRCUIT_TIMED("setChainIndex");
  // ci serves as both the node's parameter and the requested index. A negative ci is recorded in
  // the node but leaves chainIndex unchanged, because makeNode applies only values of 0 or more.
  unaryOpWithParam<SetCINode>(ci, ci);
}

void CircuitCiphertext::toDevice(DeviceType type, int deviceId)
{
  TC_CIRCUIT_TIMED("toDevice");
  // makeNode stamps the node with the device held before this call; only afterwards does the
  // ciphertext move, so later nodes carry the new device.
  unaryOpWithParam<ToDeviceNode>(Device(type, deviceId), -1);
  device = Device(type, deviceId);
}

void CircuitCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TC_CIRCUIT_TIMED("innerSum");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  validateHasId();
  // The offset doubles on each pass. Example: rot1 1 and rot2 8 record rotations by 1, 2 and 4,
  // each on a clone of the running sum followed by an add. When rot1 is at least rot2, nothing is
  // recorded.
  for (int i = rot1; i < rot2; i *= 2) {
    std::shared_ptr<AbstractCiphertext> c = doClone();
    c->rotate(reverse ? -i : i);
    add(*c);
  }
}

void CircuitCiphertext::multiplyByChangingScale(double)
{
  TC_CIRCUIT_TIMED("multiplyByChangingScale");
  throw std::runtime_error("Not implemented");
}

// ---------------------------------------------------------------------------
// Accessors, copies and saved form

void CircuitCiphertext::setScale(double) {}

// Scale is not tracked: setScale ignores its argument and this always returns 1.0.
double CircuitCiphertext::getScale() const { return 1.0; }

std::pair<DeviceType, int> CircuitCiphertext::getCurrentDevice() const
{
  return device;
}

int CircuitCiphertext::getChainIndex() const { return chainIndex; }

int CircuitCiphertext::slotCount() const { return circuitContext->slotCount(); }

// Emptiness is judged by the values alone, not by whether the ciphertext names a node.
bool CircuitCiphertext::isEmpty() const { return values.empty(); }

std::shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  TC_CIRCUIT_TIMED("doClone");
  // The copy keeps id, idAssigned, values, chain index and device, so it names the same node until
  // an operation moves it on.
  return std::make_shared<CircuitCiphertext>(*this);
}

std::streamoff CircuitCiphertext::save(std::ostream& out) const
{
  TC_CIRCUIT_TIMED("save");
  const std::streampos start = out.tellp();
  // The saved form is the values, then the chain index, device type and device index as 32-bit
  // ints. The node id is not saved. The return value is the number of bytes written, measured from
  // the stream positions.
  BinIoUtils::writeComplexVector(out, values);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(device.first));
  BinIoUtils::writeInt32(out, device.second);
  return out.tellp() - start;
}

std::streamoff CircuitCiphertext::load(std::istream& in)
{
  TC_CIRCUIT_TIMED("load");
  const std::streampos start = in.tellg();
  // Every field is read into a local first, and members change only after all reads have returned.
  // The device type must lie between DEVICE_CPU and DEVICE_GPU, and the index must not be
  // negative.
  std::vector<std::complex<double>> v =
    BinIoUtils::readComplexVector(in, MAX_LOADED_VALUES);
  const int32_t ci = BinIoUtils::readInt32(in);
  const int32_t type = BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU);
  const int32_t index = BinIoUtils::readInt32Checked(in, 0, INT32_MAX);
  values = std::move(v);
  chainIndex = ci;
  device = Device(static_cast<DeviceType>(type), index);
  // Each load draws a fresh id, so loading the same bytes twice gives two distinct input nodes.
  setNewId();
  circuitContext->logInputNode(*this);
  return in.tellg() - start;
}

} // namespace tilecrypt
