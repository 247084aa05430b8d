/*
 * Implements the concrete node kinds: operand adapters that cast the brought tiles to ciphertext
 * or plaintext types, unary kinds with one typed parameter, input and encoding kinds that build
 * tiles from raw values or a tensor repository, a barrier, a two-result real bootstrap and its
 * selector. It also registers every kind with the Saveable loader during static initialization.
 * Kinds that need the context or repository keep raw pointers set in prepareForCircuitRun, so they
 * may execute only after that call and only while those objects exist. Kinds without operands
 * override execute so that no operands are brought.
 */
#include "circuit/Nodes.h"

#include <stdexcept>

#include "circuit/Circuit.h"
#include "circuit/TensorRepository.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MTile.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace tilecrypt {
namespace circuit {

// ---------------------------------------------------------------------------
// Operand kinds

void UnaryNode::executeOp()
{
  std::vector<std::shared_ptr<Tile>>& in = getInputValues();
  always_assert(in.size() == 1);
  // A reference dynamic_cast throws std::bad_cast if the slot holds another tile type; slot 0 is
  // the working operand, changed in place.
  executeUnaryOp(dynamic_cast<CTile&>(*in[0]));
}

void BinaryCtxtNode::executeOp()
{
  std::vector<std::shared_ptr<Tile>>& in = getInputValues();
  always_assert(in.size() == 2);
  // The second operand is const because it may be shared with other consumers.
  executeBinaryOp(dynamic_cast<CTile&>(*in[0]),
                  dynamic_cast<const CTile&>(*in[1]));
}

void BinaryPtxtNode::executeOp()
{
  std::vector<std::shared_ptr<Tile>>& in = getInputValues();
  always_assert(in.size() == 2);
  executeBinaryOp(dynamic_cast<CTile&>(*in[0]),
                  dynamic_cast<const PTile&>(*in[1]));
}

// ---------------------------------------------------------------------------
// Parameters of the unary kinds

namespace {

// The writeParam overloads write in the same layout that the readParam overloads read; a Device is
// two int32 values.
void writeParam(std::ostream& out, int v) { BinIoUtils::writeInt32(out, v); }
void writeParam(std::ostream& out, double v) { BinIoUtils::writeDouble(out, v); }
void writeParam(std::ostream& out, const std::complex<double>& v)
{
  BinIoUtils::writeComplex(out, v);
}
void writeParam(std::ostream& out, const Device& v)
{
  BinIoUtils::writeInt32(out, v.first);
  BinIoUtils::writeInt32(out, v.second);
}

void readParam(std::istream& in, int& v) { v = BinIoUtils::readInt32(in); }
void readParam(std::istream& in, double& v) { v = BinIoUtils::readDouble(in); }
void readParam(std::istream& in, std::complex<double>& v)
{
  v = BinIoUtils::readComplex(in);
}
void readParam(std::istream& in, Device& v)
{
  v.first = static_cast<DeviceType>(
    BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU));
  v.second = BinIoUtils::readInt32(in);
}

void printParam(std::ostream& out, int v) { out << " " << v; }
void printParam(std::ostream& out, double v) { out << " " << v; }
// Complex parameters print nothing, so the gate list of a complex-scalar kind shows only its input
// ids.
void printParam(std::ostream& out, const std::complex<double>&) {}
void printParam(std::ostream& out, const Device& v)
{
  // Any type other than DEVICE_CPU prints as GPU; {DEVICE_GPU, 1} gives " GPU1".
  out << " " << (v.first != DEVICE_CPU ? "GPU" : "CPU") << v.second;
}

} // namespace

template <typename T>
void GenericUnaryNode<T>::printGateListParameters(std::ostream& out) const
{
  UnaryNode::printGateListParameters(out);
  printParam(out, param);
}

template <typename T>
void GenericUnaryNode<T>::saveParams(std::ostream& out) const
{
  writeParam(out, param);
}

template <typename T>
void GenericUnaryNode<T>::loadParams(std::istream& in)
{
  // Reads directly into the parameter of the node it is called on.
  readParam(in, param);
}

// The member definitions live in this file, so only these four parameter types are instantiated
// for other files to link against.
template class GenericUnaryNode<Device>;
template class GenericUnaryNode<int>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;

// ---------------------------------------------------------------------------
// Inputs

void InputCtxtNode::initOutput(std::shared_ptr<CTile> value)
{
  // The single result is set directly, with no operation run.
  setOutputs({std::move(value)});
}

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& vals)
    : Node(id), values(vals)
{
  // The values are copied and then compressed once, at construction.
  values.compress();
}

void InputPtxtNode::prepareForCircuitRun(const HeContext& he,
                                         const TensorRepository& repository)
{
  Node::prepareForCircuitRun(he, repository);
  context = &he;
}

// Encodes on the executing device at the chain index stored with the values; packed values are
// unpacked first, and an unknown type throws.
void InputPtxtNode::executeOp()
{
  Encoder enc(*context);
  const Device& dev = getExecutingDevice().value();
  enc.setDefaultDevice(dev.first, dev.second);
  auto p = std::make_shared<PTile>(*context);
  switch (values.getType()) {
  case LeveledRawValues::TYPE_COMPLEX:
    enc.encode(*p, values.getComplexVals(), values.getChainIndex());
    break;
  case LeveledRawValues::TYPE_REAL:
    enc.encode(*p, values.getDoubleVals(), values.getChainIndex());
    break;
  case LeveledRawValues::TYPE_PACKED_8DUP64:
    enc.encode(*p, values.unpack8dup64(), values.getChainIndex());
    break;
  default:
    throw std::runtime_error("Bad raw values type");
  }
  setOutputs({p});
}

// The node has no operands, so it skips bringing operands and the fetch timestamp and goes
// straight to the operation.
void InputPtxtNode::execute()
{
  executeOp();
  setReady();
}

void InputPtxtNode::saveParams(std::ostream& out) const { values.save(out); }

void InputPtxtNode::loadParams(std::istream& in) { values.load(in); }

void InputPtxtNode::assignParams(const Node& other)
{
  // The static_cast relies on other being of the same kind, as the staging clone made in loadImpl
  // is.
  values = static_cast<const InputPtxtNode&>(other).values;
}

// ---------------------------------------------------------------------------
// Message tiles and encoding

void ExtractMTileNode::prepareForCircuitRun(const HeContext& he,
                                            const TensorRepository& repo)
{
  Node::prepareForCircuitRun(he, repo);
  context = &he;
  repository = &repo;
}

// Real tensors are widened to complex with zero imaginary parts: {1.5, -2} becomes {(1.5,0),
// (-2,0)}.
std::vector<std::complex<double>> ExtractMTileNode::tileValues(
  const TensorRepository& repo,
  int tensorId,
  int tileIndex)
{
  std::vector<std::complex<double>> res;
  if (repo.isComplex(tensorId)) {
    repo.extractTileValues(res, tensorId, tileIndex);
  } else {
    std::vector<double> reals;
    repo.extractTileValues(reals, tensorId, tileIndex);
    res.assign(reals.begin(), reals.end());
  }
  return res;
}

void ExtractMTileNode::executeOp()
{
  auto m = std::make_shared<MTile>(*context);
  m->set(tileValues(*repository, tensorId, tileFlatIndex));
  setOutputs({m});
}

void ExtractMTileNode::execute()
{
  executeOp();
  setReady();
}

void ExtractMTileNode::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  out << " Tensor ID: " << tensorId << ", Tile flat index: " << tileFlatIndex;
}

// Returns an empty vector for a complex tensor; getRawValuesComplex covers both cases.
std::vector<double> ExtractMTileNode::getRawValues(Circuit& c) const
{
  std::vector<double> res;
  const TensorRepository& repo = *c.getTensorRepository();
  if (!repo.isComplex(tensorId))
    repo.extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(
  Circuit& c) const
{
  return tileValues(*c.getTensorRepository(), tensorId, tileFlatIndex);
}

// The values are hashed first and the chain index is mixed in after, so the same tile at two chain
// indices gives two signatures.
uint64_t ExtractMTileNode::getSignature(Circuit& c, int chainIndex) const
{
  const TensorRepository& repo = *c.getTensorRepository();
  uint64_t h;
  if (repo.isComplex(tensorId)) {
    std::vector<std::complex<double>> vals;
    repo.extractTileValues(vals, tensorId, tileFlatIndex);
    h = LeveledRawValues::getSignature(vals);
  } else {
    std::vector<double> vals;
    repo.extractTileValues(vals, tensorId, tileFlatIndex);
    h = LeveledRawValues::getSignature(vals);
  }
  LeveledRawValues::updateHash(h, static_cast<double>(chainIndex));
  return h;
}

void ExtractMTileNode::saveParams(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, tensorId);
  BinIoUtils::writeInt32(out, tileFlatIndex);
}

void ExtractMTileNode::loadParams(std::istream& in)
{
  tensorId = BinIoUtils::readInt32(in);
  tileFlatIndex = BinIoUtils::readInt32(in);
}

void ExtractMTileNode::assignParams(const Node& other)
{
  const auto& o = static_cast<const ExtractMTileNode&>(other);
  tensorId = o.tensorId;
  tileFlatIndex = o.tileFlatIndex;
}

EncodeNode::EncodeNode(const uint64_t& id,
                       const uint64_t& inputId,
                       int encodeChainIndex)
    : NonInputNode(id), encodeChainIndex(encodeChainIndex)
{
  // An encode node always has exactly one input id.
  addInputId(inputId);
}

void EncodeNode::prepareForCircuitRun(const HeContext& he,
                                      const TensorRepository& repository)
{
  Node::prepareForCircuitRun(he, repository);
  context = &he;
}

void EncodeNode::execute()
{
  always_assert(getInputs().size() == 1);
  Node& in = *getInputs()[0];
  if (in.getState() != READY)
    throw std::runtime_error("EncodeNode::execute - input node not ready.");
  std::vector<std::shared_ptr<Tile>>& vals = getInputValues();
  // The input's message tile is shared, not copied, and is moved to this worker only when no other
  // consumer still needs it where it is.
  vals.assign(1, in.getOutput());
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  if (in.getNumRemainingConsumers() == 1) {
    const Device& dev = getExecutingDevice().value();
    vals[0]->toDevice(dev.first, dev.second);
  }
  executeOp();
  // The input is released only after encoding, so its result is still alive while the encoder
  // reads it.
  vals[0].reset();
  in.reduceConsumer();
  setReady();
}

void EncodeNode::executeOp()
{
  std::vector<std::shared_ptr<Tile>>& vals = getInputValues();
  always_assert(vals.size() == 1);
  const MTile& m = dynamic_cast<const MTile&>(*vals[0]);
  Encoder enc(*context);
  const Device& dev = getExecutingDevice().value();
  enc.setDefaultDevice(dev.first, dev.second);
  auto p = std::make_shared<PTile>(*context);
  enc.encode(*p, m, encodeChainIndex);
  setOutputs({p});
}

void EncodeNode::saveParams(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, encodeChainIndex);
}

void EncodeNode::loadParams(std::istream& in)
{
  encodeChainIndex = BinIoUtils::readInt32(in);
}

void EncodeNode::assignParams(const Node& other)
{
  encodeChainIndex = static_cast<const EncodeNode&>(other).encodeChainIndex;
}

// ---------------------------------------------------------------------------
// Barrier, two-result bootstrap and selector

void BarrierNode::execute()
{
  // A barrier holds no operands and publishes no result; it only checks that each input is ready
  // and releases it.
  getInputValues().clear();
  for (size_t i = 0; i < getInputs().size(); ++i) {
    Node& in = *getInputs()[i];
    if (in.getState() != READY)
      throw std::runtime_error("BarrierNode::execute - input node not ready.");
    in.reduceConsumer();
  }
  setReady();
}

void BootstrapRealNode::prepareForCircuitRun(const HeContext& he,
                                             const TensorRepository& repository)
{
  Node::prepareForCircuitRun(he, repository);
  context = &he;
}

void BootstrapRealNode::execute()
{
  std::vector<std::shared_ptr<Tile>>& out = getOutputValues();
  out.resize(2);
  // Both operands are brought exclusively into the two result slots; bootstrapReal changes them in
  // place, and selector nodes later pick them by index.
  out[0] = bringExclusiveInputCopy(0);
  out[1] = bringExclusiveInputCopy(1);
  getTimestampsRef().finishedFetchingPhase = Timestamps::now();
  executeOp();
  setReady();
}

void BootstrapRealNode::executeOp()
{
  std::vector<std::shared_ptr<Tile>>& out = getOutputValues();
  CTile& a = dynamic_cast<CTile&>(*out.at(0));
  CTile& b = dynamic_cast<CTile&>(*out.at(1));
  context->getBootstrapEvaluator().bootstrapReal(a, b);
}

void SelectorNode::execute()
{
  // outputIndex is 0 or 1, as loadParams enforces, and picks one result of the single input.
  std::shared_ptr<Tile> v = bringInputFromOutputsVector(outputIndex);
  setOutputs({v});
  setReady();
}

void SelectorNode::saveParams(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, outputIndex);
}

void SelectorNode::loadParams(std::istream& in)
{
  outputIndex = BinIoUtils::readInt32Checked(in, 0, 1);
}

void SelectorNode::assignParams(const Node& other)
{
  outputIndex = static_cast<const SelectorNode&>(other).outputIndex;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

template <typename T, typename... Args>
void registerKind(std::vector<std::string>& names, Args... args)
{
  // A throwaway node with id 0 and placeholder arguments only supplies the class name; the factory
  // builds one with the same arguments, and loading then replaces its id and parameters.
  const std::string name = T(0, args...).getClassNameImpl();
  names.push_back(name);
  Saveable::internalRegisterSaveableNoContext(
    name, [args...](const SaveableHeader& header, std::istream& in) {
      auto node = std::make_shared<T>(0, args...);
      node->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(node);
    });
}

std::vector<std::string> registerAll()
{
  std::vector<std::string> n;
  registerKind<InputCtxtNode>(n);
  registerKind<InputPtxtNode>(n, LeveledRawValues());
  registerKind<ExtractMTileNode>(n, 0, 0);
  registerKind<EncodeNode>(n, uint64_t(0), 0);
  registerKind<BarrierNode>(n);
  registerKind<SubNode>(n);
  registerKind<SubRawNode>(n);
  registerKind<AddNode>(n);
  registerKind<AddRawNode>(n);
  registerKind<MulNode>(n);
  registerKind<MulRawNode>(n);
  registerKind<SubPlainNode>(n);
  registerKind<SubPlainRawNode>(n);
  registerKind<AddPlainNode>(n);
  registerKind<AddPlainRawNode>(n);
  registerKind<MulPlainNode>(n);
  registerKind<MulPlainRawNode>(n);
  registerKind<OutputNode>(n);
  registerKind<SquareNode>(n);
  registerKind<SquareRawNode>(n);
  registerKind<RelinNode>(n);
  registerKind<RescNode>(n);
  registerKind<RescRawNode>(n);
  registerKind<NegNode>(n);
  registerKind<ConjNode>(n);
  registerKind<ConjRawNode>(n);
  registerKind<BootstrapNode>(n);
  registerKind<ToDeviceNode>(n, Device(DEVICE_CPU, 0));
  registerKind<SetCINode>(n, 0);
  registerKind<BootstrapRealNode>(n);
  registerKind<RotateNode>(n, 0);
  registerKind<AddScalarIntNode>(n, 0);
  registerKind<AddScalarDoubleNode>(n, 0.0);
  registerKind<AddScalarComplexNode>(n, std::complex<double>(0, 0));
  registerKind<MultiplyScalarIntNode>(n, 0);
  registerKind<MultiplyScalarDoubleNode>(n, 0.0);
  registerKind<MultiplyScalarComplexNode>(n, std::complex<double>(0, 0));
  registerKind<MultiplyImaginaryUnitNode>(n);
  registerKind<NullifyImaginaryPartNode>(n);
  registerKind<SelectorNode>(n, 0);
  // startTime is reset once registration is done, still during static initialization.
  Node::Timestamps::startTime.store(Node::Timestamps::now());
  return n;
}

// Registration runs once, when this file's statics are initialized; the names keep registration
// order.
const std::vector<std::string> kindNames = registerAll();

} // namespace

const std::vector<std::string>& getNodeKindClassNames() { return kindNames; }

} // namespace circuit
} // namespace tilecrypt
